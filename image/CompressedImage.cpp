#include "image/CompressedImage.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "common/Text.h"
#include "image/ImageOpen.h"
#include "platform/linux/Descriptor.h"

namespace tarnwick {

namespace {

constexpr size_t InputLength = 1 << 20;

bool StartsWith(const uint8_t* first, size_t length, std::initializer_list<uint8_t> magic) {
    return length >= magic.size() && std::equal(magic.begin(), magic.end(), first);
}

// The compressed side of the stream decoders: the input read in large
// pieces from its start, its consumption counted.
class StreamDecoder : public ImageDecoder {
public:
    explicit StreamDecoder(std::unique_ptr<ByteStream> input) : input_(std::move(input)), buffer_(InputLength) {}

    std::string FinishInput() override {
        if (!readError_.empty()) return readError_;
        do Consume(available_);
        while (Refill());
        return readError_;
    }

protected:
    // What follows a member (a gzip member, a bzip2 stream) that has ended.
    enum class After {
        Member,  // another one begins: its first bytes are in hand
        End,     // nothing, or bytes that start none, which are ignored
        Cut,     // the input ends inside the first bytes of another
        Failed,  // the input could not be read (readError_)
    };
    // Reads on until `length` bytes are in hand (or the input's real end)
    // before `begins` (whether the bytes given could start a member, as far
    // as they go) decides: the end of a read piece is never taken for the
    // end of the input.
    After Following(size_t length, bool (*begins)(const uint8_t*, size_t)) {
        while (available_ < length)
            if (!Refill()) break;
        if (!readError_.empty()) return After::Failed;
        if (available_ >= length) return begins(next_, length) ? After::Member : After::End;
        return available_ > 0 && begins(next_, available_) ? After::Cut : After::End;
    }

    // Why the input stopped before the data's end: its own failure, or
    // the data cut short.
    std::string CutReason() const {
        return !readError_.empty() ? readError_ : "unexpected end of the compressed data";
    }

    // The input's file, for a look at the whole of it; -1 for a download.
    int Descriptor() const { return input_->Descriptor(); }

    // More input, behind the bytes of the last piece not yet used; false
    // at the input's end or on a failure (readError_ then holds the reason).
    bool Refill() {
        if (!readError_.empty() || ended_) return false;
        if (available_ > 0 && next_ != buffer_.data()) std::memmove(buffer_.data(), next_, available_);
        next_ = buffer_.data();
        if (available_ == buffer_.size()) return true;
        const StreamRead read = input_->Read(buffer_.data() + available_, buffer_.size() - available_);
        if (read.failure != StreamFailure::None) {
            readError_ = read.error;
            inputFailure_ = read.failure;
            available_ = 0;
            return false;
        }
        available_ += read.bytes;
        ended_ = read.end || read.bytes == 0;
        return read.bytes > 0;
    }
    // Marks `used` bytes of the current piece consumed.
    void Consume(size_t used) {
        next_ += used;
        available_ -= used;
        compressedRead_ += used;
    }

    std::unique_ptr<ByteStream> input_;
    std::vector<uint8_t> buffer_;
    const uint8_t* next_ = nullptr;
    size_t available_ = 0;
    bool ended_ = false;  // the input said no byte comes after these
    std::string readError_;
};

// A raw image read through a stream: its bytes as they come.
class IdentityDecoder final : public StreamDecoder {
public:
    explicit IdentityDecoder(std::unique_ptr<ByteStream> input) : StreamDecoder(std::move(input)) {
        statedSize_ = input_->Size();
    }
    bool Ok() const { return true; }

    DecodeResult Read(uint8_t* buffer, size_t length) override {
        DecodeResult result;
        while (result.bytes < length && !done_) {
            if (available_ == 0 && !Refill()) {
                if (!readError_.empty()) {
                    result.error = readError_;
                    return result;
                }
                done_ = true;
                break;
            }
            const size_t take = std::min(available_, length - result.bytes);
            std::memcpy(buffer + result.bytes, next_, take);
            Consume(take);
            result.bytes += take;
        }
        result.end = done_;
        return result;
    }

private:
    bool done_ = false;
};

// Whether `length` bytes could be the start of a gzip member.
bool GzipBegins(const uint8_t* bytes, size_t length) {
    static constexpr uint8_t magic[] = {0x1f, 0x8b};
    return std::equal(bytes, bytes + std::min(length, sizeof magic), magic);
}

// Whether `length` bytes could be the start of a bzip2 stream: "BZh" and
// the block size, a digit from 1 to 9.
bool Bzip2Begins(const uint8_t* bytes, size_t length) {
    return std::equal(bytes, bytes + std::min<size_t>(length, 3), "BZh") &&
           (length < 4 || (bytes[3] >= '1' && bytes[3] <= '9'));
}

// gzip, also of several members one after the other (as parallel
// compressors write them). Bytes after the last member that start no new
// one are ignored, as gzip itself does.
class GzipDecoder final : public StreamDecoder {
public:
    explicit GzipDecoder(std::unique_ptr<ByteStream> input) : StreamDecoder(std::move(input)) { ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
    ~GzipDecoder() override { if (ok_) inflateEnd(&z_); }
    bool Ok() const { return ok_; }

    DecodeResult Read(uint8_t* buffer, size_t length) override {
        DecodeResult result;
        while (result.bytes < length && !done_) {
            if (available_ == 0 && !Refill()) {
                result.error = CutReason();
                return result;
            }
            z_.next_in = const_cast<Bytef*>(next_);
            z_.avail_in = static_cast<uInt>(available_);
            z_.next_out = buffer + result.bytes;
            z_.avail_out = static_cast<uInt>(length - result.bytes);
            const int ret = inflate(&z_, Z_NO_FLUSH);
            Consume(available_ - z_.avail_in);
            result.bytes = length - z_.avail_out;
            if (ret == Z_STREAM_END) {
                const After after = Following(2, GzipBegins);
                if (after == After::Member) {
                    inflateReset(&z_);
                } else if (after == After::End) {
                    done_ = true;
                } else {
                    result.error = CutReason();
                    return result;
                }
            } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
                result.error = z_.msg ? z_.msg : "inflate error " + std::to_string(ret);
                return result;
            }
        }
        result.end = done_;
        return result;
    }

private:
    z_stream z_{};
    bool ok_ = false;
    bool done_ = false;
};

// bzip2, also of several streams one after the other.
class Bzip2Decoder final : public StreamDecoder {
public:
    explicit Bzip2Decoder(std::unique_ptr<ByteStream> input) : StreamDecoder(std::move(input)) { ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK; }
    ~Bzip2Decoder() override { if (ok_) BZ2_bzDecompressEnd(&bz_); }
    bool Ok() const { return ok_; }

    DecodeResult Read(uint8_t* buffer, size_t length) override {
        DecodeResult result;
        while (result.bytes < length && !done_) {
            if (available_ == 0 && !Refill()) {
                result.error = CutReason();
                return result;
            }
            bz_.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(next_));
            bz_.avail_in = static_cast<unsigned>(available_);
            bz_.next_out = reinterpret_cast<char*>(buffer + result.bytes);
            bz_.avail_out = static_cast<unsigned>(length - result.bytes);
            const int ret = BZ2_bzDecompress(&bz_);
            Consume(available_ - bz_.avail_in);
            result.bytes = length - bz_.avail_out;
            if (ret == BZ_STREAM_END) {
                BZ2_bzDecompressEnd(&bz_);
                ok_ = false;
                const After after = Following(4, Bzip2Begins);
                if (after == After::End) {
                    done_ = true;
                } else if (after != After::Member) {
                    result.error = CutReason();
                    return result;
                } else {
                    bz_ = bz_stream{};
                    ok_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
                    if (!ok_) {
                        result.error = "bzip2 decoder could not restart";
                        return result;
                    }
                }
            } else if (ret != BZ_OK) {
                result.error = ret == BZ_DATA_ERROR || ret == BZ_DATA_ERROR_MAGIC ? "bzip2 data error"
                                                                                  : "bzip2 error " + std::to_string(ret);
                return result;
            }
        }
        result.end = done_;
        return result;
    }

private:
    bz_stream bz_{};
    bool ok_ = false;
    bool done_ = false;
};

const char* LzmaReason(lzma_ret ret) {
    switch (ret) {
        case LZMA_MEM_ERROR: return "out of memory";
        case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
        case LZMA_FORMAT_ERROR: return "not in the xz format";
        case LZMA_OPTIONS_ERROR: return "unsupported xz options";
        case LZMA_DATA_ERROR: return "xz data corrupt";
        case LZMA_BUF_ERROR: return "unexpected end of the compressed data";
        default: return "xz decoder error";
    }
}

// Whether a check type of xz lets the decoder verify the data: none does
// not, nor do the reserved ones, which the library skips over unverified.
bool VerifiableCheck(lzma_check check) { return check != LZMA_CHECK_NONE && lzma_check_is_supported(check); }

struct XzIndexFacts {
    uint64_t size = 0;
    uint64_t blocks = 0;
    bool unchecked = false;  // some stream's check type is not verifiable
};

// The xz index at the file's end: the image's size, the number of blocks
// and the check types of every stream, read with the library's file-info
// decoder (which seeks).
bool ReadXzIndex(int fd, XzIndexFacts& facts, std::string& reason) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    if (lzma_file_info_decoder(&strm, &index, UINT64_MAX, static_cast<uint64_t>(info.st_size)) != LZMA_OK) return false;
    std::vector<uint8_t> input(64 * 1024);
    uint64_t position = 0;
    lzma_ret ret = LZMA_OK;
    for (;;) {
        if (strm.avail_in == 0) {
            const ssize_t got = ::pread(fd, input.data(), input.size(), static_cast<off_t>(position));
            if (got < 0) {
                ret = LZMA_PROG_ERROR;
                break;
            }
            position += static_cast<uint64_t>(got);
            strm.next_in = input.data();
            strm.avail_in = static_cast<size_t>(got);
        }
        ret = lzma_code(&strm, strm.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        if (ret == LZMA_SEEK_NEEDED) {
            position = strm.seek_pos;
            strm.avail_in = 0;
            continue;
        }
        if (ret != LZMA_OK) break;
    }
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END || index == nullptr) {
        reason = LzmaReason(ret);
        return false;
    }
    facts.size = lzma_index_uncompressed_size(index);
    facts.blocks = lzma_index_block_count(index);
    const uint32_t checks = lzma_index_checks(index);
    for (uint32_t check = 0; check <= LZMA_CHECK_ID_MAX; ++check)
        if ((checks & (1u << check)) && !VerifiableCheck(static_cast<lzma_check>(check))) facts.unchecked = true;
    lzma_index_end(index, nullptr);
    return true;
}

// xz with the library's multi-threaded decoder: blocks of a file written in
// several blocks are decoded side by side; a file of one block is decoded
// on one thread.
class XzDecoder final : public StreamDecoder {
public:
    explicit XzDecoder(std::unique_ptr<ByteStream> input) : StreamDecoder(std::move(input)) {
        XzIndexFacts index;
        std::string reason;
        const int fd = Descriptor();
        if (fd < 0) {
            // A download is read once, from its start: no index to look at.
            description_ = "read as it arrives, ";
        } else if (ReadXzIndex(fd, index, reason)) {
            statedSize_ = index.size;
            unchecked_ = index.unchecked;
        } else {
            description_ = "xz index unreadable (" + reason + "), ";
        }
        const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        lzma_mt options{};
        // The library tells a stream without a verifiable check as its
        // header is read, for a file whose index could not be read.
        options.flags = LZMA_CONCATENATED | LZMA_TELL_NO_CHECK | LZMA_TELL_UNSUPPORTED_CHECK;
        const uint64_t blocks = index.blocks;
        // Without an index, the library learns of the blocks as it meets them.
        options.threads = static_cast<uint32_t>(fd < 0 ? cores : blocks > 1 ? std::min<uint64_t>(cores, blocks) : 1);
        options.memlimit_threading = std::max<uint64_t>(lzma_physmem() / 4, 64u << 20);
        options.memlimit_stop = UINT64_MAX;
        ok_ = lzma_stream_decoder_mt(&strm_, &options) == LZMA_OK;
        if (fd >= 0)
            description_ += Format(ShortTextCapacity, "%llu block(s), decoding with %u thread(s)",
                                   static_cast<unsigned long long>(blocks), options.threads);
        else
            description_ += Format(ShortTextCapacity, "decoding with up to %u thread(s)", options.threads);
    }
    ~XzDecoder() override { lzma_end(&strm_); }
    bool Ok() const { return ok_; }

    DecodeResult Read(uint8_t* buffer, size_t length) override {
        DecodeResult result;
        strm_.next_out = buffer;
        strm_.avail_out = length;
        while (strm_.avail_out > 0 && !done_) {
            lzma_action action = LZMA_RUN;
            if (available_ == 0 && !atEnd_) {
                if (!Refill()) {
                    if (!readError_.empty()) {
                        result.bytes = length - strm_.avail_out;
                        result.error = readError_;
                        return result;
                    }
                    atEnd_ = true;
                }
            }
            if (atEnd_) action = LZMA_FINISH;
            strm_.next_in = next_;
            strm_.avail_in = available_;
            const lzma_ret ret = lzma_code(&strm_, action);
            Consume(available_ - strm_.avail_in);
            if (ret == LZMA_STREAM_END) {
                done_ = true;
            } else if (ret == LZMA_NO_CHECK || ret == LZMA_UNSUPPORTED_CHECK) {
                unchecked_ = true;  // told once per stream; decoding goes on
            } else if (ret != LZMA_OK) {
                result.bytes = length - strm_.avail_out;
                result.error = LzmaReason(ret);
                return result;
            }
        }
        result.bytes = length - strm_.avail_out;
        result.end = done_;
        return result;
    }

private:
    lzma_stream strm_ = LZMA_STREAM_INIT;
    bool ok_ = false;
    bool atEnd_ = false;
    bool done_ = false;
};

// The sum of the content sizes in the frame headers of every frame, when
// every frame states it. Only the headers are read, each with a pread of
// its own (the file is never mapped): a frame's header gives its content
// size, its blocks' 3-byte headers lead to its end and the next frame;
// skippable frames add nothing. Read ahead is held off meanwhile, so that
// a few bytes read bring no more of the file in than their page.
std::optional<uint64_t> ZstdContentSize(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    auto readAt = [fd, size](uint8_t* into, size_t length, uint64_t offset) {
        if (offset > size || length > size - offset) return false;
        for (size_t done = 0; done < length;) {
            const ssize_t got = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    };
    auto le32 = [](const uint8_t* b) {
        return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
               static_cast<uint32_t>(b[3]) << 24;
    };
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    std::optional<uint64_t> total = 0;
    uint64_t offset = 0;
    while (total && offset < size) {
        uint8_t header[18] = {};  // the longest frame header
        const size_t got = static_cast<size_t>(std::min<uint64_t>(sizeof header, size - offset));
        if (got < 8 || !readAt(header, got, offset)) {
            total.reset();
            break;
        }
        const uint32_t magic = le32(header);
        if ((magic & 0xFFFFFFF0u) == ZSTD_MAGIC_SKIPPABLE_START) {
            offset += 8 + static_cast<uint64_t>(le32(header + 4));
            continue;
        }
        const unsigned long long content = ZSTD_getFrameContentSize(header, got);
        const uint8_t descriptor = header[4];
        if (magic != ZSTD_MAGICNUMBER || content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
            (descriptor & 0x08) != 0) {
            total.reset();
            break;
        }
        const bool singleSegment = (descriptor & 0x20) != 0;
        constexpr unsigned DictionaryIdBytes[] = {0, 1, 2, 4};
        constexpr unsigned ContentSizeBytes[] = {0, 2, 4, 8};
        const unsigned sizeFlag = descriptor >> 6;
        offset += 5 + (singleSegment ? 0 : 1) + DictionaryIdBytes[descriptor & 3] +
                  (sizeFlag == 0 && singleSegment ? 1 : ContentSizeBytes[sizeFlag]);
        for (bool last = false; !last;) {
            uint8_t block[3];
            if (!readAt(block, 3, offset)) {
                total.reset();
                break;
            }
            const uint32_t bits = block[0] | static_cast<uint32_t>(block[1]) << 8 | static_cast<uint32_t>(block[2]) << 16;
            last = (bits & 1) != 0;
            const uint32_t type = (bits >> 1) & 3;
            if (type == 3) {
                total.reset();
                break;
            }
            // An RLE block holds its one byte, whatever size it stands for.
            offset += 3 + (type == 1 ? 1 : bits >> 3);
        }
        if (!total) break;
        if (descriptor & 0x04) offset += 4;  // the content checksum
        if (offset > size || content > UINT64_MAX - *total) {
            total.reset();
            break;
        }
        *total += content;
    }
    if (total && offset != size) total.reset();  // a frame cut short
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return total;
}

// zstd, of one frame or several.
class ZstdDecoder final : public StreamDecoder {
public:
    explicit ZstdDecoder(std::unique_ptr<ByteStream> input)
        : StreamDecoder(std::move(input)), stream_(ZSTD_createDStream()) {
        if (Descriptor() >= 0) statedSize_ = ZstdContentSize(Descriptor());
        // Frames written with a long window (--long) decode too.
        if (stream_) ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 31);
    }
    ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
    bool Ok() const { return stream_ != nullptr; }

    DecodeResult Read(uint8_t* buffer, size_t length) override {
        DecodeResult result;
        ZSTD_outBuffer out{buffer, length, 0};
        while (out.pos < out.size && !done_) {
            if (available_ == 0 && !Refill()) {
                result.bytes = out.pos;
                if (!readError_.empty()) {
                    result.error = readError_;
                } else if (frameOpen_) {
                    // The last frame may still hold decoded bytes: drained
                    // before the end is called a truncation.
                    ZSTD_inBuffer none{nullptr, 0, 0};
                    const size_t before = out.pos;
                    const size_t ret = ZSTD_decompressStream(stream_, &out, &none);
                    result.bytes = out.pos;
                    if (!ZSTD_isError(ret) && (out.pos > before || ret == 0)) {
                        frameOpen_ = ret != 0;
                        continue;
                    }
                    result.error = ZSTD_isError(ret) ? ZSTD_getErrorName(ret) : "unexpected end of the compressed data";
                } else {
                    done_ = true;
                    break;
                }
                return result;
            }
            ZSTD_inBuffer in{next_, available_, 0};
            const size_t ret = ZSTD_decompressStream(stream_, &out, &in);
            Consume(in.pos);
            if (ZSTD_isError(ret)) {
                result.bytes = out.pos;
                result.error = ZSTD_getErrorName(ret);
                return result;
            }
            frameOpen_ = ret != 0;
        }
        result.bytes = out.pos;
        result.end = done_;
        return result;
    }

private:
    ZSTD_DStream* stream_;
    bool frameOpen_ = false;
    bool done_ = false;
};

bool IsDirectoryName(const char* name) {
    const size_t length = name ? std::strlen(name) : 0;
    return length > 0 && name[length - 1] == '/';
}

// What libzip reads an archive through: the open file, by pread at an
// offset of the source's own. The file's offset, which every copy of a
// handed descriptor shares, is never used or moved.
struct ZipFileSource {
    platform::UniqueFd fd;
    zip_uint64_t size;
    zip_uint64_t offset = 0;
    zip_error_t error{};
};

zip_int64_t ZipFileSourceCall(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* source = static_cast<ZipFileSource*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN: source->offset = 0; return 0;
        case ZIP_SOURCE_READ: {
            length = std::min(length, source->size - std::min(source->offset, source->size));
            zip_uint64_t done = 0;
            while (done < length) {
                const ssize_t got = ::pread(source->fd.Get(), static_cast<uint8_t*>(data) + done, length - done,
                                            static_cast<off_t>(source->offset + done));
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) {
                    zip_error_set(&source->error, ZIP_ER_READ, errno);
                    return -1;
                }
                if (got == 0) break;
                done += static_cast<zip_uint64_t>(got);
            }
            source->offset += done;
            return static_cast<zip_int64_t>(done);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            if (length < sizeof(zip_stat_t)) {
                zip_error_set(&source->error, ZIP_ER_INVAL, 0);
                return -1;
            }
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = source->size;
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&source->error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&source->error);
            delete source;
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t at =
                zip_source_seek_compute_offset(source->offset, source->size, data, length, &source->error);
            if (at < 0) return -1;
            source->offset = static_cast<zip_uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(source->offset);
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default: zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// The zip archive in the open file `fd` (owned from here on); null with
// `error` set when it cannot be read as one.
zip_t* OpenZipArchive(int fd, zip_error_t& error) {
    platform::UniqueFd owned(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        zip_error_set(&error, ZIP_ER_OPEN, errno);
        return nullptr;
    }
    auto* state = new ZipFileSource{std::move(owned), static_cast<zip_uint64_t>(info.st_size)};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(ZipFileSourceCall, state, &error);
    if (!source) {
        zip_error_fini(&state->error);
        delete state;
        return nullptr;
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) zip_source_free(source);
    return archive;
}

// The one file in a zip archive; its size from the central directory.
class ZipDecoder final : public ImageDecoder {
public:
    ZipDecoder(int fd, std::string& error) {
        zip_error_t reason;
        zip_error_init(&reason);
        archive_ = OpenZipArchive(fd, reason);
        if (!archive_) error = zip_error_strerror(&reason);
        zip_error_fini(&reason);
        if (!archive_) return;
        const zip_int64_t entries = zip_get_num_entries(archive_, 0);
        zip_int64_t found = -1;
        int files = 0;
        for (zip_int64_t i = 0; i < entries; ++i) {
            if (IsDirectoryName(zip_get_name(archive_, static_cast<zip_uint64_t>(i), 0))) continue;
            ++files;
            found = i;
        }
        if (files != 1) {
            error = "the zip archive holds " + std::to_string(files) + " files, not one";
            return;
        }
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_, static_cast<zip_uint64_t>(found), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
            statedSize_ = stat.size;
            compressedSize_ = (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0;
        }
        file_ = zip_fopen_index(archive_, static_cast<zip_uint64_t>(found), 0);
        if (!file_) {
            error = zip_strerror(archive_);
            return;
        }
        description_ = std::string("member ") + Printable(stat.name ? stat.name : "?");
    }
    ~ZipDecoder() override {
        if (file_) zip_fclose(file_);
        if (archive_) zip_discard(archive_);
    }
    bool Ok() const { return file_ != nullptr; }

    DecodeResult Read(uint8_t* buffer, size_t length) override {
        DecodeResult result;
        while (result.bytes < length) {
            const zip_int64_t got = zip_fread(file_, buffer + result.bytes, length - result.bytes);
            if (got < 0) {
                result.error = zip_file_strerror(file_);
                return result;
            }
            if (got == 0) {
                result.end = true;
                break;
            }
            result.bytes += static_cast<size_t>(got);
            decoded_ += static_cast<uint64_t>(got);
        }
        // The archive reads on its own; its consumption is estimated from
        // the member's sizes.
        if (statedSize_ && *statedSize_ > 0)
            compressedRead_ = static_cast<uint64_t>(static_cast<double>(compressedSize_) * decoded_ / *statedSize_);
        return result;
    }

private:
    zip_t* archive_ = nullptr;
    zip_file_t* file_ = nullptr;
    uint64_t compressedSize_ = 0;
    uint64_t decoded_ = 0;
};

template <typename Decoder>
std::unique_ptr<ImageDecoder> Started(std::unique_ptr<Decoder> decoder, const char* name, std::string& error) {
    if (decoder->Ok()) return decoder;
    error = std::string("the ") + name + " decoder could not start";
    return nullptr;
}

}  // namespace

const char* CompressionName(Compression kind) {
    switch (kind) {
        case Compression::Gzip: return "gzip";
        case Compression::Xz: return "xz";
        case Compression::Zstd: return "zstd";
        case Compression::Bzip2: return "bzip2";
        case Compression::Zip: return "zip";
        case Compression::None: break;
    }
    return "none";
}

Compression DetectCompression(const uint8_t* first, size_t length) {
    if (StartsWith(first, length, {0x1f, 0x8b, 0x08})) return Compression::Gzip;
    if (StartsWith(first, length, {0xfd, '7', 'z', 'X', 'Z', 0x00})) return Compression::Xz;
    if (StartsWith(first, length, {0x28, 0xb5, 0x2f, 0xfd})) return Compression::Zstd;
    if (StartsWith(first, length, {'B', 'Z', 'h'}) && length >= 4 && first[3] >= '1' && first[3] <= '9')
        return Compression::Bzip2;
    if (StartsWith(first, length, {'P', 'K', 0x03, 0x04})) return Compression::Zip;
    return Compression::None;
}

std::unique_ptr<ImageDecoder> OpenImageDecoder(int fd, Compression kind, std::string& error) {
    if (kind == Compression::None) {
        ::close(fd);
        error = "not a compressed file";
        return nullptr;
    }
    return OpenStreamDecoder(FileStream(fd), kind, error);
}

std::unique_ptr<ImageDecoder> OpenStreamDecoder(std::unique_ptr<ByteStream> input, Compression kind,
                                                std::string& error) {
    switch (kind) {
        case Compression::None: return std::make_unique<IdentityDecoder>(std::move(input));
        case Compression::Gzip: return Started(std::make_unique<GzipDecoder>(std::move(input)), "gzip", error);
        case Compression::Xz: return Started(std::make_unique<XzDecoder>(std::move(input)), "xz", error);
        case Compression::Zstd: return Started(std::make_unique<ZstdDecoder>(std::move(input)), "zstd", error);
        case Compression::Bzip2: return Started(std::make_unique<Bzip2Decoder>(std::move(input)), "bzip2", error);
        case Compression::Zip: break;
    }
    const int descriptor = input->Descriptor();
    if (descriptor < 0) {
        error = "a zip archive must be read from its end: it cannot be decoded as it arrives";
        return nullptr;
    }
    // The archive's reader takes a copy of the descriptor; the stream lets
    // go of its own.
    const int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    input.reset();
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    auto decoder = std::make_unique<ZipDecoder>(fd, error);
    if (decoder->Ok()) return decoder;
    if (error.empty()) error = "the zip archive could not be read";
    return nullptr;
}

ZipDirectory ReadZipDirectory(const std::string& path) {
    ZipDirectory directory;
    zip_error_t reason;
    zip_error_init(&reason);
    const int fd = OpenImageFile(path);
    if (fd < 0) zip_error_set(&reason, ZIP_ER_OPEN, errno);
    zip_t* archive = fd >= 0 ? OpenZipArchive(fd, reason) : nullptr;
    if (!archive) {
        directory.reason = zip_error_strerror(&reason);
        // A failure of the system (open, read, seek, memory) says nothing
        // of the archive; anything else is the archive's own.
        directory.damaged = zip_error_system_type(&reason) != ZIP_ET_SYS && zip_error_code_zip(&reason) != ZIP_ER_MEMORY;
        zip_error_fini(&reason);
        return directory;
    }
    zip_error_fini(&reason);
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    directory.files = 0;
    for (zip_int64_t i = 0; i < entries; ++i)
        if (!IsDirectoryName(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0))) ++directory.files;
    zip_discard(archive);
    return directory;
}

}  // namespace tarnwick
