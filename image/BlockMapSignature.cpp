/*
 * Tells whether a block map carries an OpenPGP signature and whether that signature holds, and
 * moves public keys between a keyring and a descriptor. A check first decides where the signature
 * lies, in the text itself or in a file beside it, then has GPGME verify it and walks the
 * signatures found. Each GPGME operation here gets a context of its own from NewContext and keeps
 * its objects in a Check, so early returns release them. The keyring folder is the one setting
 * shared between calls, guarded by homeMutex; set it before the checks that should use it.
 */
#include "image/BlockMapSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gpgme.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/Text.h"
#include "platform/linux/Descriptor.h"
#include "platform/linux/UserFiles.h"

namespace tarnwick {

namespace {

// A signature is a few kilobytes; anything far larger is none.
constexpr off_t MaxSignatureBytes = 1 << 20;

constexpr char ClearSignedStart[] = "-----BEGIN PGP SIGNED MESSAGE-----";

bool Fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

// The bytes of a regular file at `path`; false when there is none to read.
bool ReadSmallFile(const std::string& path, std::string& bytes) {
    // Looked at by path first, then again through the descriptor, because the path may name
    // something else by the time it is opened. O_NONBLOCK keeps the open from waiting on a pipe
    // that has no writer.
    struct stat info {};
    if (!platform::UserStat(path, info) || !S_ISREG(info.st_mode)) return false;
    const platform::UniqueFd fd(platform::UserOpen(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return false;
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > MaxSignatureBytes) return false;
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd.Get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    // Trims the buffer to what was read, so a file that shrank after the fstat leaves no zero
    // bytes at the end.
    bytes.resize(done);
    return true;
}

bool ClearSigned(const std::string& text) {
    // Leading blank space is allowed before the marker. The `- 1` leaves out the array's closing
    // NUL: 34 characters are compared, and a shorter text is simply unequal.
    const size_t start = text.find_first_not_of(" \t\r\n");
    return start != std::string::npos && text.compare(start, sizeof ClearSignedStart - 1, ClearSignedStart) == 0;
}

// The long key ID: the last 16 digits of a fingerprint (or the ID itself).
std::string KeyId(const char* fpr) {
    const std::string text = fpr ? fpr : "";
    // A 40-digit fingerprint is cut from position 24; a text of 16 digits or fewer comes back
    // whole, and null gives an empty ID.
    return text.size() > 16 ? text.substr(text.size() - 16) : text;
}

// The GPGME objects of one check, released on every way out.
struct Check {
    gpgme_ctx_t context = nullptr;
    gpgme_data_t signature = nullptr;
    gpgme_data_t signedText = nullptr;
    gpgme_data_t plain = nullptr;
    ~Check() {
        if (signature) gpgme_data_release(signature);
        if (signedText) gpgme_data_release(signedText);
        if (plain) gpgme_data_release(plain);
        if (context) gpgme_release(context);
    }
};

std::string Reason(gpgme_error_t error) { return Printable(gpgme_strerror(error)); }

std::mutex homeMutex;
// The reference is to the shared string itself, so hold homeMutex for as long as it is used.
std::string& KeyringHome() {
    static std::string home;
    return home;
}

// A GPGME context for OpenPGP in the keyring checks use (or `home`).
gpgme_error_t NewContext(gpgme_ctx_t& context, const std::string* home = nullptr) {
    static std::once_flag started;
    // GPGME wants gpgme_check_version called before its other functions; the once flag keeps that
    // true when several threads make their first context together.
    std::call_once(started, [] { gpgme_check_version(nullptr); });
    std::string folder;
    if (home) {
        folder = *home;
    } else {
        std::lock_guard<std::mutex> lock(homeMutex);
        // Copied under the lock, so the engine setup below works on a string that
        // SetSignatureKeyringHome cannot change meanwhile.
        folder = KeyringHome();
    }
    // When a later step fails, `context` is already set; the caller's Check releases it.
    gpgme_error_t status = gpgme_new(&context);
    if (status == GPG_ERR_NO_ERROR) status = gpgme_set_protocol(context, GPGME_PROTOCOL_OpenPGP);
    if (status == GPG_ERR_NO_ERROR && !folder.empty())
        status = gpgme_ctx_set_engine_info(context, GPGME_PROTOCOL_OpenPGP, nullptr, folder.c_str());
    return status;
}

// Who holds the key of a good signature, "NAME <email> (KEYID)".
std::string Signer(gpgme_ctx_t context, const gpgme_signature_t signature) {
    const std::string id = KeyId(signature->fpr);
    gpgme_key_t key = nullptr;
    std::string who;
    // A failed lookup is no error here: the signature has already passed, and only the name is
    // missing from the text.
    if (gpgme_get_key(context, signature->fpr, &key, 0) == GPG_ERR_NO_ERROR && key) {
        if (key->uids) {
            who = Printable(key->uids->name ? key->uids->name : "");
            // The space goes in only after a name: a key with just an email gives "<EMAIL>
            // (KEYID)".
            if (key->uids->email && *key->uids->email) who += (who.empty() ? "<" : " <") + Printable(key->uids->email) + ">";
        }
        gpgme_key_unref(key);
    }
    if (who.empty()) who = "an unnamed key";
    return who + " (" + id + ")";
}

}  // namespace

bool CheckBlockMapSignature(const std::string& path, std::string& text, std::string& signer, std::string& error) {
    signer.clear();
    const bool clear = ClearSigned(text);
    std::string detached;
    std::string detachedPath;
    if (!clear) {
        // True with an empty `signer` is how a caller learns that the map is unsigned.
        if (path.empty()) return true;  // no file beside which one could lie: unsigned
        // The order matters: when both files can be read, .asc is used and .sig is not opened.
        for (const char* suffix : {".asc", ".sig"}) {
            if (ReadSmallFile(path + suffix, detached)) {
                detachedPath = path + suffix;
                break;
            }
        }
        if (detachedPath.empty()) return true;  // unsigned
    }
    // Every error below starts with this text, which keeps the beginning the header promises.
    const std::string what = clear ? std::string("its signature") : "its signature " + Printable(FileNamePart(detachedPath));

    Check check;
    gpgme_error_t status = NewContext(check.context);
    if (status != GPG_ERR_NO_ERROR) return Fail(error, what + " cannot be checked (" + Reason(status) + ")");
    if (clear) {
        // The last argument, 0, makes GPGME use the string's memory without a copy, so `text` must
        // stay unchanged until the verification is done.
        status = gpgme_data_new_from_mem(&check.signature, text.data(), text.size(), 0);
        if (status == GPG_ERR_NO_ERROR) status = gpgme_data_new(&check.plain);
        // A clear-signed map holds text and signature together: no separate signed text is passed,
        // and GPGME writes the text it verified to `plain`.
        if (status == GPG_ERR_NO_ERROR) status = gpgme_op_verify(check.context, check.signature, nullptr, check.plain);
    } else {
        status = gpgme_data_new_from_mem(&check.signature, detached.data(), detached.size(), 0);
        if (status == GPG_ERR_NO_ERROR) status = gpgme_data_new_from_mem(&check.signedText, text.data(), text.size(), 0);
        if (status == GPG_ERR_NO_ERROR)
            status = gpgme_op_verify(check.context, check.signature, check.signedText, nullptr);
    }
    // This covers a verification that could not run; a bad signature is reported by the status of
    // its own entry, looked at below.
    if (status != GPG_ERR_NO_ERROR) return Fail(error, what + " cannot be checked (" + Reason(status) + ")");

    const gpgme_verify_result_t result = gpgme_op_verify_result(check.context);
    if (!result || !result->signatures) return Fail(error, what + " holds no signature that can be read");
    // One signature that fails refuses the map, even beside good ones. With several good ones,
    // `signer` names the first.
    for (gpgme_signature_t signature = result->signatures; signature; signature = signature->next) {
        const std::string id = KeyId(signature->fpr);
        // A GPGME error value also carries the part that raised it, so the code is taken out
        // before it is compared.
        switch (gpgme_err_code(signature->status)) {
            case GPG_ERR_NO_ERROR: break;
            case GPG_ERR_BAD_SIGNATURE:
                return Fail(error, what + " by key " + id + " is bad: the map is not what was signed");
            case GPG_ERR_NO_PUBKEY:
                return Fail(error, what + " is by key " + id + ", which is not in the keyring");
            default:
                return Fail(error, what + " by key " + id + " is not good (" + Reason(signature->status) + ")");
        }
        if (signature->summary & GPGME_SIGSUM_RED)
            return Fail(error, what + " by key " + id + " is not good (its key is revoked or expired)");
        if (signer.empty()) signer = Signer(check.context, signature);
    }
    // Replaces the map with exactly the text that was verified, so marker lines, the signature
    // block and anything outside the signed part never reach the map's reader.
    if (clear) {
        size_t length = 0;
        char* bytes = gpgme_data_release_and_get_mem(check.plain, &length);
        // The call above has already released the data object; without this, Check's destructor
        // would release it a second time.
        check.plain = nullptr;
        if (!bytes) return Fail(error, what + " is good, but the signed text could not be had");
        text.assign(bytes, length);
        gpgme_free(bytes);
    }
    return true;
}

void SetSignatureKeyringHome(const std::string& home) {
    std::lock_guard<std::mutex> lock(homeMutex);
    KeyringHome() = home;
}

// NewContext is called without a home, so a folder set by SetSignatureKeyringHome is the one
// exported. The null pattern selects all public keys, and `fd` stays open for the caller to close.
bool ExportPublicKeys(int fd, std::string& error) {
    Check check;
    gpgme_error_t status = NewContext(check.context);
    if (status == GPG_ERR_NO_ERROR) status = gpgme_data_new_from_fd(&check.plain, fd);
    if (status == GPG_ERR_NO_ERROR) status = gpgme_op_export(check.context, nullptr, 0, check.plain);
    if (status != GPG_ERR_NO_ERROR) return Fail(error, "the keyring's public keys cannot be exported (" + Reason(status) + ")");
    return true;
}

bool ImportPublicKeys(const std::string& home, int fd, std::string& error) {
    Check check;
    // The folder is passed directly, so an import neither reads nor changes the home that checks
    // use.
    gpgme_error_t status = NewContext(check.context, &home);
    if (status == GPG_ERR_NO_ERROR) status = gpgme_data_new_from_fd(&check.plain, fd);
    if (status == GPG_ERR_NO_ERROR) status = gpgme_op_import(check.context, check.plain);
    if (status != GPG_ERR_NO_ERROR) return Fail(error, "the user's public keys cannot be imported (" + Reason(status) + ")");
    return true;
}

}  // namespace tarnwick
