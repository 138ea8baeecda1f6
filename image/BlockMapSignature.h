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

// The GnuPG home every check uses; empty (the default) is GnuPG's own
// (GNUPGHOME, else ~/.gnupg). A process that checks maps for another user
// names a folder of its own that holds that user's public keys.
void SetSignatureKeyringHome(const std::string& home);

// The public keys of the keyring GnuPG uses by default, exported to `fd`
// (binary OpenPGP), for a process that checks maps on this user's behalf.
bool ExportPublicKeys(int fd, std::string& error);

// The public keys read from `fd` (as ExportPublicKeys writes them) imported
// into the keyring in `home`; the keys are only keys, nothing is trusted
// beyond what a check of a signature asks.
bool ImportPublicKeys(const std::string& home, int fd, std::string& error);

}  // namespace tarnwick
