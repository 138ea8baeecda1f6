#include "jobs/write/WriteJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "common/ProcessState.h"
#include "common/Text.h"
#include "image/BlockMap.h"
#include "image/BlockMapCheck.h"
#include "image/DecodedCompare.h"
#include "image/DecodedImage.h"
#include "image/DriveCompare.h"
#include "image/ImageDataPass.h"
#include "image/ImageHeader.h"
#include "image/ImageSource.h"
#include "image/Verification.h"
#include "jobs/frame/BlockTransfer.h"
#include "jobs/frame/JobFrame.h"
#include "jobs/frame/RunWait.h"
#include "jobs/write/ImageCopy.h"
#include "jobs/write/ImageInput.h"
#include "jobs/write/PartitionExtension.h"
#include "log/Log.h"
#include "platform/linux/BlockDevice.h"

namespace tarnwick {

namespace {

constexpr uint64_t HeaderBytes = 512;

const char* Name(const DriveRecord& drive) { return ShownName(drive); }

// What a run gives each of its drives besides the record and its options:
// the block map, when one is used, and what the verifications by comparison
// take once for the run: the one pass over an image file, or a decoded
// image's own checks.
struct RunExtras {
    std::shared_ptr<const BlockMap> map;
    std::string mapPath;
    std::shared_ptr<ImageDataPass> pass;
    std::shared_ptr<DecodedImageChecks> decodedChecks;
};

// The image a map describes must fit the drive whole, whatever the image's
// kind: a compressed image's size is known only at its end, so the map's
// ImageSize is what is checked, before the drive is opened.
bool MapFitsDrive(DriveRecord& drive, const RunExtras& extras) {
    if (extras.map->imageSize <= drive.diskSize) return true;
    LogText(LogNormal, Format(MessageCapacity,
                              "Error: Block map %s refused: its ImageSize %llu is larger than drive %s (Disk %u) (%llu "
                              "bytes). Nothing was written to the drive.",
                              Printable(extras.mapPath).c_str(), static_cast<unsigned long long>(extras.map->imageSize),
                              Name(drive), drive.diskNumber, static_cast<unsigned long long>(drive.diskSize)));
    drive.SetStatus(DriveStatus::Failed, "Block map larger than drive.");
    return false;
}

// The copy, from the zero block to the end of the first-block copy, and the
// flush. True when the whole image is on the drive. `source` is the decoded
// image of a compressed file, null for an image read from its file.
bool WriteDrive(DriveRecord& drive, DecodedSource* source, const RunExtras& extras) {
    platform::PageBuffer buffer(BlockSize);
    if (!buffer) {
        LogSystemError(errno, drive.devicePath);
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.", static_cast<int>(BlockSize));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return false;
    }
    bool complete = false;
    if (source) {
        DecodedBlocks blocks(*source, extras.map.get(), extras.mapPath);
        complete = CopyImage(drive, blocks, extras.map.get(), ImagePieces::UnknownSize, buffer.Data());
    } else {
        FileBlocks blocks(buffer.Data(), drive.imageHasHeader ? HeaderBytes : 0);
        complete = CopyImage(drive, blocks, extras.map.get(), drive.imageSize, buffer.Data());
    }
    // Everything written reaches the medium before the drive is called
    // written; the drive's time ends there.
    const bool flushed = FlushDrive(drive, [&](int error) {
        LogSystemError(error, drive.devicePath);
        WriteFailed(drive, error);
    });
    return flushed && complete;
}

bool VerifyWrittenDrive(DriveRecord& drive, DecodedSource* source, const RunExtras& extras) {
    if (extras.map && !extras.map->rangeChecksums)
        return VerifyBlockMapAgainstImage(drive, *extras.map, extras.mapPath) != 0;
    if (extras.pass) {
        // The drive compared byte for byte with the image file, whose own
        // checks the run takes once.
        FileImageBlocks image(drive.imageHandle, drive.imageHasHeader ? HeaderBytes : 0);
        if (!image.Ok()) {
            VerifyOutOfMemory(drive, ENOMEM);
            return false;
        }
        if (extras.map) return VerifyBlockMapByComparison(drive, image, *extras.map, extras.mapPath, *extras.pass) != 0;
        return VerifyDriveByComparison(drive, image, *extras.pass, &drive.verifiedMd5, &drive.verifiedSha1) != 0;
    }
    if (source && extras.decodedChecks) {
        // The drive compared byte for byte with the decoded image, read
        // again from the ring or the spill file; its digests the decoder's.
        int result = 0;
        int goneError = 0;
        {
            DecodedImageBlocks image(*source->image, source->reader);
            if (!image.Ok()) {
                VerifyOutOfMemory(drive, ENOMEM);
                return false;
            }
            result = extras.map
                         ? VerifyBlockMapByComparison(drive, image, *extras.map, extras.mapPath, *extras.decodedChecks)
                         : VerifyDriveByComparison(drive, image, *extras.decodedChecks, &drive.verifiedMd5,
                                                   &drive.verifiedSha1);
            goneError = image.GoneError();
        }
        if (result >= 0) return result != 0;
        // Blocks the run could not keep: the drive is verified as before,
        // by its own digests (or its map's checksums).
        if (goneError != 0) LogWrite(LogDebug, "Reading the decoded image again: %s.", std::strerror(goneError));
        LogWrite(LogNormal,
                 "The decoded image is no longer kept whole: Drive %s (Disk %u) is verified by the checksums of what "
                 "it holds.",
                 Name(drive), drive.diskNumber);
    }
    if (extras.map) return VerifyBlockMap(drive, *extras.map, extras.mapPath) != 0;
    if (!source) return VerifyImage(drive, &drive.verifiedMd5, &drive.verifiedSha1) != 0;
    ImageDigests digests;
    if (!source->image->Digests(digests.md5Text, digests.sha1Text, digests.byteSum)) {
        LogWrite(LogNormal, "Error: Insufficient memory - failed to allocate block size of %d.", static_cast<int>(BlockSize));
        drive.SetStatus(DriveStatus::Failed, "Memory Allocate Error.");
        return false;
    }
    return VerifyDriveAgainst(drive, digests, &drive.verifiedMd5, &drive.verifiedSha1) != 0;
}

bool ExtendWrittenDrive(DriveRecord& drive) { return ExtendPartition(drive) != 0; }

}  // namespace

uint64_t CurrentImageOffset(const DriveRecord& drive) {
    return drive.imageBytes.load() + (drive.imageHasHeader ? HeaderBytes : 0);
}

namespace {

int RunWorker(DriveRecord& drive, DecodedSource* source, const RunExtras& extras) {
    const bool extend = drive.options.extend;
    if (!WaitForRun(drive, "Write to %s (Disk %u) aborted by user.")) return 0;

    LogWrite(LogNormal, "Write image called on %s (Disk %u)", Name(drive), drive.diskNumber);
    drive.SetStatus(DriveStatus::Working, "");
    // The image's own checks run beside the copies from the first drive on.
    if (extras.pass && drive.verifyAfter) extras.pass->Begin();

    // A decoded image is read by its run's decoder, never by the drives.
    if (!source) drive.imageHandle = OpenImageFile(drive.imagePath);
    if (!source && drive.imageHandle < 0) {
        LogSystemError(errno, drive.imagePath);
        LogWrite(LogNormal, "Error: Failed to open image file %s for read access.", drive.imagePath.c_str());
        drive.SetStatus(DriveStatus::Failed, "Failed to open image file.");
        return 0;
    }

    bool written = false;
    if (!extras.map || MapFitsDrive(drive, extras)) {
        DriveTake take;
        take.openFailedLine = Format(MessageCapacity, "Error: Failed to open %s (%s) for write access.", Name(drive),
                                     drive.devicePath.c_str());
        take.takeoverFailedStatus = "Failed to Lock & Dismount Volume.";
        take.aborted = [](DriveRecord& aborted) { AbortedByUser(aborted); };
        take.checkCapacity = drive.options.checkCapacity;
        WithDrive(drive, take, [&] {
            written = WriteDrive(drive, source, extras);
            if (source) source->Leave();
            if (written && drive.verifyAfter) {
                LogWrite(LogNormal, "Verifying image on Drive %s (Disk %u).", Name(drive), drive.diskNumber);
                drive.SetStatus(DriveStatus::Verifying, "");
                if (!VerifyWrittenDrive(drive, source, extras)) {
                    // An abort is the user's, whatever step it came in: the
                    // drive was not found wrong.
                    if (drive.status.load() == DriveStatus::Aborted)
                        drive.SetStatus(DriveStatus::Aborted, "User abort");
                    else
                        drive.SetStatus(DriveStatus::Failed, "Verify Failed");
                    written = false;
                }
            }
        });
    }
    if (source) source->Leave();
    platform::CloseDevice(drive.imageHandle);
    if (!written) return 0;

    if (extend) {
        LogWrite(LogNormal, "Attempting to Extend Partition on Drive %s (Disk %u)", Name(drive), drive.diskNumber);
        drive.SetStatus(DriveStatus::Extending, "");
        if (!ExtendWrittenDrive(drive)) return 0;
    }
    drive.SetStatus(DriveStatus::Done, "");
    return 1;
}

}  // namespace

int WriteWorker(DriveRecord& drive) { return RunWorker(drive, nullptr, RunExtras{}); }

namespace {

// The block map beside the image, read and checked, when there is one and
// it is to be used. False (logged and shown) when a map is there but fails a
// check. `dataSize` is the image's data size where it is known (a header
// left out; decompressed), else nullopt.
bool LoadBlockMap(const std::string& imagePath, const HandedImage* handed, AddressFetcher* fetcher,
                  std::optional<uint64_t> dataSize,
                  bool requireSigned, RunExtras& extras, const ShowErrorBox& showError) {
    auto map = std::make_shared<BlockMap>();
    std::string error;
    std::string mapPath;
    bool ok = true;
    if (handed) {
        if (handed->mapText.empty()) return true;
        mapPath = handed->mapName;
        ok = ReadBlockMapText({}, handed->mapText, *map, error);
    } else if (IsImageUrl(imagePath)) {
        if (!fetcher) return true;
        const RemoteMap found = FetchBlockMapBeside(*fetcher, imagePath, *map, mapPath, error);
        if (found == RemoteMap::Missing) return true;
        ok = found == RemoteMap::Found;
    } else {
        std::vector<std::string> notRegular;
        mapPath = FindBlockMap(imagePath, &notRegular);
        for (const std::string& name : notRegular)
            LogWrite(LogNormal, "Block map %s is not a regular file: not used.", Printable(name).c_str());
        if (mapPath.empty()) return true;
        ok = ReadBlockMap(mapPath, *map, error);
    }
    if (ok && dataSize) ok = CheckBlockMapSize(*map, *dataSize, error);
    if (ok && requireSigned && map->signer.empty()) {
        error = "it carries no signature, and only signed block maps are used";
        ok = false;
    }
    if (!ok) {
        const std::string text =
            Format(MessageCapacity, "Error: Block map %s refused: %s. Nothing was written.", Printable(mapPath).c_str(),
                   error.c_str());
        LogText(LogNormal, text);
        if (showError) showError(text);
        return false;
    }
    if (!map->signer.empty()) LogWrite(LogNormal, "Block map signed by %s.", map->signer.c_str());
    LogWrite(LogNormal, "Using block map %s: %llu of %llu blocks mapped.", Printable(mapPath).c_str(),
             static_cast<unsigned long long>(map->mappedBlocksCount), static_cast<unsigned long long>(map->blocksCount));
    // Another tool's map is checked as it stands: its ranges alone.
    if (map->unmappedFreeSpace)
        LogWrite(LogNormal, "Block map %s leaves out only free space of the drive's file systems: those blocks need no check.",
                 Printable(mapPath).c_str());
    if (!map->rangeChecksums)
        LogWrite(LogNormal, "Block map %s carries no range checksums: the drive is verified against the image itself.",
                 Printable(mapPath).c_str());
    extras.map = std::move(map);
    extras.mapPath = mapPath;
    return true;
}


// The identities a kept image goes by: its file's, and its map's where a
// map beside it is to be used. False for an address, which is never kept.
bool KeyOf(const JobOptions& options, WriteImageKeep::Key& key) {
    const std::string& path = options.imagePath;
    if (IsImageUrl(path) || !IdentityOfPath(path, key.image)) return false;
    key.mapFile = {};
    if (options.useBlockMap) {
        const std::string mapPath = FindBlockMap(path);
        if (!mapPath.empty() && !IdentityOfPath(mapPath, key.mapFile)) return false;
    }
    return true;
}

// The image of a run looked at and made ready for its drives: opened (a
// decoder set up where it is one stream), its header told, its map read,
// and what verification takes once for the run. False (RunState
// StartFailed, the drives' status set) when nothing may be written.
bool PrepareImage(DriveTable& table, const JobOptions& options, ImageInput& input, RunExtras& extras,
                  const ShowErrorBox& showError) {
    const bool verify = options.verify;
    const std::string& path = options.imagePath;
    std::string shown, driveStatus;
    if (!OpenImageInput(options, input, shown, driveStatus)) {
        if (!shown.empty() && showError) showError(shown);
        for (DriveRecord& drive : table.records)
            if (!driveStatus.empty() && drive.selected && drive.InUse()) drive.SetStatus(DriveStatus::Failed, driveStatus);
        runState = RunState::StartFailed;
        return false;
    }
    ImageFacts& image = input.facts;
    const std::shared_ptr<DecodedImage>& decoded = input.decoded;
    if (decoded) {
        image.hasHeader = decoded->HasHeader();
        image.header = decoded->Header();
        // Unknown, the size is no reason to ask; the drives go by the
        // compressed bytes until the image's end tells it.
        image.dataSize = decoded->StatedDataSize().value_or(0);
    }
    const bool sizeKnown = !decoded || decoded->StatedDataSize().has_value();
    if (options.useBlockMap &&
        !LoadBlockMap(path, options.handed.get(), options.fetcher.get(), sizeKnown ? std::optional<uint64_t>(image.dataSize) : std::nullopt,
                      options.requireSignedBmap, extras, showError)) {
        for (DriveRecord& drive : table.records)
            if (drive.selected && drive.InUse()) drive.SetStatus(DriveStatus::Failed, "Block map refused.");
        runState = RunState::StartFailed;
        return false;
    }
    if (image.hasHeader && !sizeKnown) {
        LogWrite(LogDebug, "   Tarnwick image.");
    } else if (image.hasHeader) {
        LogWrite(LogDebug, "   Tarnwick image. Actual image size (w/o header) is %lld bytes.",
                 static_cast<long long>(image.dataSize));
    } else {
        LogWrite(LogDebug, "   Image file was not created with Tarnwick.");
    }

    // Verified by comparison, a file image is read once more for the whole
    // run (its digests, or its map's ranges), never once per drive. A map of
    // a kind of checksum this side cannot take is checked as before, and one
    // without range checksums against the image itself.
    if (verify && !decoded &&
        (!extras.map || (extras.map->rangeChecksums && RangeDigest::Known(extras.map->checksumType))))
        extras.pass = std::make_shared<ImageDataPass>(path, image.hasHeader ? HeaderBytes : 0, image.dataSize, extras.map,
                                                      image.hasHeader && IsByteSumImage(image.header));
    // A decoded image is compared with its blocks kept for reading again,
    // its digests the decoder's (a map's ranges hashed once from it).
    if (verify && decoded &&
        (!extras.map || (extras.map->rangeChecksums && RangeDigest::Known(extras.map->checksumType))))
        extras.decodedChecks = std::make_shared<DecodedImageChecks>(decoded, extras.map);
    return true;
}

}  // namespace

// What is kept of an image between runs: the image made ready, and the
// keeper reader that holds its decoder on while no drive reads.
struct WriteImageKeep::State {
    Key key;
    ImageInput input;
    RunExtras extras;
    int keeper = -1;
    ~State() {
        if (input.decoded && keeper >= 0) input.decoded->Leave(keeper);
    }
};

WriteImageKeep::WriteImageKeep() = default;
WriteImageKeep::~WriteImageKeep() = default;

void StartWriteJob(DriveTable& table, const JobOptions& options, const AskYesNo& ask, const ShowErrorBox& showError,
                   WriteImageKeep* keep) {
    const bool verify = options.verify;
    const std::string& path = options.imagePath;

    // A kept image serves this run while its files are as they were and a
    // drive that comes now can still read every block of it.
    WriteImageKeep::Key key;
    const bool keyed = keep && KeyOf(options, key);
    int lateReader = -1;
    if (keep && keep->state_ && (!keyed || !(key == keep->state_->key))) keep->state_.reset();
    if (keep && keep->state_ && keep->state_->input.decoded) {
        lateReader = keep->state_->input.decoded->AddLateReader();
        if (lateReader < 0) keep->state_.reset();
    }
    if (keep && keep->state_ && keep->state_->extras.pass && !keep->state_->extras.pass->Usable()) keep->state_.reset();
    const bool reused = keep && keep->state_;

    ImageInput input;
    RunExtras extras;
    if (reused) {
        input = keep->state_->input;
        extras = keep->state_->extras;
        LogWrite(LogDebug, "Image %s is unchanged: it is not read again for its checks.", Printable(path).c_str());
    } else if (!PrepareImage(table, options, input, extras, showError)) {
        return;
    }
    const ImageFacts& image = input.facts;
    std::shared_ptr<DecodedImage> decoded = input.decoded;
    // A SHA-256 is known only at the stream's end: every drive reads to it.
    const bool readToEnd = !input.expectedSha256.empty();
    const bool sizeKnown = !decoded || decoded->StatedDataSize().has_value();

    static const WorkerTexts texts{"Error - Cound not create write thread for %s (Disk %u).", ShortTextCapacity,
                                   "Could not create Write thread", "Created %u Write Threads. Imaging Starting Soon...",
                                   "Error: No Write Threads Created. Aborting..."};
    WorkerStart workers(texts, showError);
    bool anyVerify = false;
    for (DriveRecord& drive : table.records) {
        if (!drive.selected || !drive.InUse()) continue;
        drive.verifyAfter = verify;
        // With a map, a drive smaller than its image is refused, not asked about.
        if (!extras.map && drive.diskSize < image.dataSize) {
            std::string warning = Format(
                MessageCapacity, "Warning: Destination Drive %s (Disk %u) (%llu bytes) is smaller than the image file (%lld bytes).",
                Name(drive), drive.diskNumber, static_cast<unsigned long long>(drive.diskSize),
                static_cast<long long>(image.dataSize));
            LogText(LogNormal, warning);
            std::string question = warning + "\r\n";
            if (verify) question += "Note: Drive verifcation will not be preformed.\r\n";
            question = CutToFit(question + "\r\nContinue? (Y/N)", MessageCapacity);
            if (!ask || !ask(question)) {
                drive.SetStatus(DriveStatus::Aborted, "User aborted.");
                continue;
            }
            LogWrite(LogNormal, "Continuing on Drive %s (Disk %u).%s", Name(drive), drive.diskNumber,
                     verify ? " No drive verifcation will be performed at conclusion of imaging." : "");
            drive.verifyAfter = false;
        }
        // A file read by the drives is the file opened; a stream's texts
        // name the image as it was given.
        drive.imagePath = decoded || input.file.empty() ? path : input.file;
        drive.imageSize = extras.map ? extras.map->MappedBytes() : sizeKnown ? image.dataSize : image.fileSize;
        drive.imageHasHeader = image.hasHeader;
        drive.imageHeader = image.header;
        drive.options = options;
        drive.sourceNote = input.progressNote;
        int reader = -1;
        if (decoded && reused) {
            reader = lateReader >= 0 ? std::exchange(lateReader, -1) : decoded->AddLateReader();
            if (reader < 0) {
                drive.SetStatus(DriveStatus::Failed, "Could not create Write thread");
                continue;
            }
        } else if (decoded) {
            reader = decoded->AddReader();
        }
        const bool started = workers.Start(drive, [&drive, decoded, reader, extras, readToEnd] {
            if (decoded) {
                DecodedSource source{decoded, reader};
                source.readToEnd = readToEnd;
                RunWorker(drive, &source, extras);
                source.Leave();
            } else {
                RunWorker(drive, nullptr, extras);
            }
        });
        if (!started && decoded) decoded->Leave(reader);
        if (started && drive.verifyAfter) anyVerify = true;
    }
    if (lateReader >= 0) decoded->Leave(lateReader);
    if (reused || workers.Started() == 0) {
        workers.Finish();
        return;
    }
    // Kept, a decoded image is kept whole for the drives that come later,
    // its digests taken for all of them.
    const bool kept = keyed;
    const bool digests = kept ? verify : anyVerify;
    // With a map the drives are verified by its checksums, not the image's.
    if (decoded && (anyVerify || (kept && verify)) && extras.decodedChecks) {
        extras.decodedChecks->TakeReader();
        decoded->KeepForRereading();
    }
    if (kept) {
        auto state = std::make_unique<WriteImageKeep::State>();
        state->key = key;
        state->input = input;
        state->extras = extras;
        if (decoded) {
            decoded->KeepForRereading();
            state->keeper = decoded->AddKeeper();
        }
        keep->state_ = std::move(state);
    }
    if (decoded) decoded->Start(digests && !extras.map);
    workers.Finish();
}

}  // namespace tarnwick
