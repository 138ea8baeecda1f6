// OpenPGP signatures of block maps, checked with GPGME against the user's
// keyring (GNUPGHOME where it is set): a clear-signed map, or a detached
// signature beside the map (MAP.asc, else MAP.sig). A map with neither is
// unsigned; whether that will do is the caller's to say.
#pragma once

#include <string>

namespace tarnwick {

// Checks the signature of the map at `path`, whose bytes are `text`. A
// clear-signed map's `text` becomes the text that was signed. `signer` is
// "NAME <email> (KEYID)" of a good signature, empty for a map without one.
// False with `error` beginning "its signature" when a signature is there
// but bad, made by a key the keyring does not hold, or cannot be checked.
bool CheckBlockMapSignature(const std::string& path, std::string& text, std::string& signer, std::string& error);

}  // namespace tarnwick
