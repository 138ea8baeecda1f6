// What the user chose for a run, in one type from the front end to the
// worker.
#pragma once

#include <memory>
#include <string>

#include "common/ProcessState.h"

namespace tarnwick {

struct HandedImage;     // jobs/write/ImageInput.h
class AddressFetcher;  // jobs/write/ImageInput.h

// What the user chose for a run, as the window's controls or the command
// line give them: carried down once, from the front end through the job's
// set-up into each drive's record, where the worker reads it.
struct JobOptions {
    std::string imagePath;       // as entered; a create numbers it per drive
    bool verify = true;          // "Post Image Verification"
    bool extend = false;         // "Extend Partition (NTFS Only)"
    bool bootOnly = false;       // "Boot Sector(s) Only"
    bool useBlockMap = true;     // "Use block map when found" (Write)
    bool requireSignedBmap = false;  // "Only signed block maps" (Write): an unsigned map refuses the run
    bool plainImage = false;     // "Plain image (no header)" (Create): the drive's bytes alone
    bool checkCapacity = false;  // "Check real capacity first" (Write, Zero, Reformat)
    std::string sha256{};        // "SHA-256" (Write): the image file's digest, hex; empty: none given
    ActionType action = ActionType::Write;
    // (Write) An address the front end fetched itself, with its user's
    // rights: the image's bytes and the map beside it, handed over. Null:
    // this process fetches the address.
    std::shared_ptr<HandedImage> handed{};
    // (Write) How this process fetches an address itself; null: it does not
    // (the helper).
    std::shared_ptr<AddressFetcher> fetcher{};
};

}  // namespace tarnwick
