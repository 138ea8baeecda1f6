// The stream decoders against the command-line tools, in seeded rounds:
// random data split at random points into members (gzip members, bzip2
// streams, xz streams with stream padding between them, zstd frames with
// skippable frames between them), each compressed on its own by the
// format's library; now and then cut short, cut inside the last member's
// first bytes, damaged in the last member or followed by bytes that start
// none. The file is read in pieces of random sizes (with and without its
// descriptor) and decoded in reads of random lengths. Whatever the tool
// makes of the file the decoder makes too: the same bytes where the tool
// succeeds, a failure where it fails. A fixed number of rounds on small
// inputs, so that it runs with the suite; TARNWICK_FUZZ_ROUNDS and
// TARNWICK_FUZZ_SEED run more, or others.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "image/ByteStream.h"
#include "image/CompressedImage.h"
#include "tests/support/Commands.h"

namespace tarnwick::test {
namespace {

using Bytes = std::vector<uint8_t>;

size_t Uniform(std::mt19937& random, size_t low, size_t high) {
    return std::uniform_int_distribution<size_t>(low, high)(random);
}

template <typename T>
const T& Pick(std::mt19937& random, const std::vector<T>& from) {
    return from[Uniform(random, 0, from.size() - 1)];
}

// A file read in pieces of random sizes up to `largest`, its descriptor
// shown or not (a download shows none).
class PieceStream final : public ByteStream {
public:
    PieceStream(int fd, bool showDescriptor, size_t largest, unsigned seed)
        : fd_(fd), show_(showDescriptor), largest_(largest), random_(seed) {}
    ~PieceStream() override { ::close(fd_); }

    StreamRead Read(uint8_t* buffer, size_t length) override {
        StreamRead read;
        const size_t want = Uniform(random_, 1, std::min(length, largest_));
        ssize_t got;
        while ((got = ::read(fd_, buffer, want)) < 0 && errno == EINTR) {
        }
        if (got < 0) {
            read.failure = StreamFailure::Read;
            read.error = std::strerror(errno);
            return read;
        }
        read.bytes = static_cast<size_t>(got);
        read.end = got == 0;
        return read;
    }
    std::optional<uint64_t> Size() const override {
        struct stat info {};
        return ::fstat(fd_, &info) == 0 ? std::optional<uint64_t>(info.st_size) : std::nullopt;
    }
    int Descriptor() const override { return show_ ? fd_ : -1; }

private:
    int fd_;
    bool show_;
    size_t largest_;
    std::mt19937 random_;
};

// Data that compresses in places: runs of random bytes, of one byte, and
// of a small alphabet.
Bytes MixedData(std::mt19937& random, size_t size) {
    Bytes data;
    data.reserve(size);
    while (data.size() < size) {
        const size_t run = std::min(size - data.size(), Uniform(random, 1, 8192));
        const size_t style = Uniform(random, 0, 2);
        const auto one = static_cast<uint8_t>(random());
        for (size_t i = 0; i < run; ++i)
            data.push_back(style == 0 ? static_cast<uint8_t>(random()) : style == 1 ? one : 'a' + random() % 4);
    }
    return data;
}

Bytes Gzip(std::mt19937& random, const Bytes& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, static_cast<int>(Uniform(random, 0, 9)), Z_DEFLATED, 16 + MAX_WBITS, 8,
                           Uniform(random, 0, 1) ? Z_DEFAULT_STRATEGY : Z_FILTERED),
              Z_OK);
    gz_header header{};
    std::string name = "member" + std::to_string(random() % 1000);
    if (Uniform(random, 0, 1)) {
        header.name = reinterpret_cast<Bytef*>(name.data());
        deflateSetHeader(&z, &header);
    }
    Bytes out(deflateBound(&z, data.size()) + 64);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

Bytes Bzip2(std::mt19937& random, const Bytes& data) {
    Bytes out(data.size() + data.size() / 100 + 700);
    auto length = static_cast<unsigned>(out.size());
    char none = 0;  // the library refuses a null source, also of no bytes
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                                       data.empty() ? &none : reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())),
                                       static_cast<unsigned>(data.size()), static_cast<int>(Uniform(random, 1, 9)), 0, 0),
              BZ_OK);
    out.resize(length);
    return out;
}

// One xz stream; now and then of several blocks, for the threaded decoder.
Bytes Xz(std::mt19937& random, const Bytes& data) {
    static const std::vector<lzma_check> checks = {LZMA_CHECK_CRC32, LZMA_CHECK_CRC64, LZMA_CHECK_SHA256,
                                                   LZMA_CHECK_NONE};
    lzma_mt options{};
    options.threads = 2;
    options.block_size = Uniform(random, 0, 1) ? 0 : Uniform(random, 4096, 32768);
    options.preset = static_cast<uint32_t>(Uniform(random, 0, 3));
    options.check = Pick(random, checks);
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder_mt(&strm, &options), LZMA_OK);
    Bytes out(lzma_stream_buffer_bound(data.size()) + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

// One zstd frame, its content size stated or not, with a checksum or not.
Bytes Zstd(std::mt19937& random, const Bytes& data) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, static_cast<int>(Uniform(random, 1, 9)));
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, static_cast<int>(Uniform(random, 0, 1)));
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, static_cast<int>(Uniform(random, 0, 1)));
    Bytes out(ZSTD_compressBound(data.size()));
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    // Streamed, so that a frame states no size unless asked to.
    EXPECT_EQ(ZSTD_compressStream2(context, &output, &input, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

// Between members, or after the last, where the format allows it: xz's
// stream padding (a multiple of four zero bytes), zstd's skippable frames;
// zero bytes after the last gzip member.
Bytes Between(std::mt19937& random, Compression kind, bool last) {
    Bytes bytes;
    if (kind == Compression::Xz) bytes.assign(4 * Uniform(random, 0, 3), 0);
    if (kind == Compression::Gzip && last) bytes.assign(Uniform(random, 0, 1) * Uniform(random, 1, 5), 0);
    if (kind == Compression::Zstd && Uniform(random, 0, 2) == 0) {
        const auto size = static_cast<uint32_t>(Uniform(random, 0, 40));
        const uint32_t words[] = {0x184D2A50u + static_cast<uint32_t>(Uniform(random, 0, 15)), size};
        for (uint32_t word : words)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
        for (uint32_t i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(random()));
    }
    return bytes;
}

struct Format {
    Compression kind;
    const char* tool;
    Bytes (*compress)(std::mt19937&, const Bytes&);
    size_t headerBytes;  // of a member, left whole where the last member is damaged
    bool warningIsSuccess;  // gzip's status 2: bytes after the last member ignored
};

const std::vector<Format>& Formats() {
    static const std::vector<Format> formats = {
        {Compression::Gzip, "gzip", Gzip, 10, true},
        {Compression::Bzip2, "bzip2", Bzip2, 4, false},
        {Compression::Xz, "xz", Xz, 0, false},
        // Past the largest frame header: a damaged window size is not tried.
        {Compression::Zstd, "zstd", Zstd, 18, false},
    };
    return formats;
}

struct Outcome {
    bool ok = false;
    Bytes bytes;
    std::string reason;
};

Outcome Reference(const Format& format, const std::string& file, const std::string& out) {
    const CommandResult run = Run({"sh", "-c", std::string("exec ") + format.tool + " -dc -- \"$1\" > \"$2\"", "sh",
                                   file, out});
    Outcome outcome;
    outcome.ok = run.exitCode == 0 || (format.warningIsSuccess && run.exitCode == 2);
    const std::string text = ReadTextFile(out);
    outcome.bytes.assign(text.begin(), text.end());
    outcome.reason = run.output;
    return outcome;
}

Outcome Decoded(const Format& format, const std::string& file, bool showDescriptor, size_t largestPiece,
                size_t largestRead, std::mt19937& random, std::optional<uint64_t>& stated) {
    Outcome outcome;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return outcome.reason = "cannot open the file", outcome;
    std::string error;
    auto decoder = OpenStreamDecoder(std::make_unique<PieceStream>(fd, showDescriptor, largestPiece, random()),
                                     format.kind, error);
    if (!decoder) return outcome.reason = error, outcome;
    stated = decoder->StatedSize();
    Bytes buffer;
    for (;;) {
        const size_t length = Uniform(random, 1, largestRead);
        buffer.resize(length);
        const DecodeResult read = decoder->Read(buffer.data(), length);
        outcome.bytes.insert(outcome.bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(read.bytes));
        if (!read.error.empty()) return outcome.reason = read.error, outcome;
        if (read.end) break;
        if (read.bytes < length) return outcome.reason = "a short read before the end", outcome;
    }
    outcome.reason = decoder->FinishInput();
    outcome.ok = outcome.reason.empty();
    return outcome;
}

unsigned FromEnvironment(const char* name, unsigned otherwise) {
    const char* text = std::getenv(name);
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : otherwise;
}

// One round's file: its members, what lies between them and after, and
// now and then a cut, a damage or stray bytes; `what` tells it.
struct Round {
    const Format* format = nullptr;
    Bytes file;
    std::ostringstream what;
};

void MakeRound(std::mt19937& random, const Format& format, Round& round) {
    round.format = &format;
    const Bytes data = MixedData(random, Uniform(random, 0, 1) ? Uniform(random, 0, 600) : Uniform(random, 0, 96 << 10));
    // Cut points, sorted: empty members come too.
    std::vector<size_t> cuts(Uniform(random, 0, 4));
    for (size_t& cut : cuts) cut = Uniform(random, 0, data.size());
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(data.size());
    Bytes& file = round.file;
    size_t lastStart = 0, lastEnd = 0, from = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
        if (i > 0) {
            const Bytes between = Between(random, format.kind, false);
            file.insert(file.end(), between.begin(), between.end());
        }
        const Bytes member = format.compress(random, Bytes(data.begin() + static_cast<long>(from),
                                                            data.begin() + static_cast<long>(cuts[i])));
        from = cuts[i];
        lastStart = file.size();
        file.insert(file.end(), member.begin(), member.end());
        lastEnd = file.size();
    }
    const Bytes after = Between(random, format.kind, true);
    file.insert(file.end(), after.begin(), after.end());

    std::ostringstream& what = round.what;
    what << format.tool << ", " << cuts.size() << " member(s), " << data.size() << " bytes in " << file.size();
    switch (Uniform(random, 0, 9)) {
        case 0:
            file.resize(Uniform(random, 1, file.size() - 1));
            what << ", cut at " << file.size();
            break;
        case 1:
            file.resize(std::min(file.size() - 1, lastStart + Uniform(random, 1, 3)));
            what << ", cut in the last member's start at " << file.size();
            break;
        case 2:
        case 3:
            if (lastEnd > lastStart + format.headerBytes) {
                const size_t at = Uniform(random, lastStart + format.headerBytes, lastEnd - 1);
                file[at] ^= static_cast<uint8_t>(Uniform(random, 1, 255));
                what << ", damaged at " << at;
            }
            break;
        case 4: {
            // Bytes that start no member of any of the kinds.
            const size_t length = Uniform(random, 2, 16);
            for (size_t i = 0; i < length; ++i) file.push_back(static_cast<uint8_t>('a' + random() % 26));
            what << ", " << length << " bytes of text after";
            break;
        }
        default: break;
    }
}

TEST(DecoderFuzz, EveryDecoderAgreesWithItsToolOverRandomMembersAndPieces) {
    for (const Format& format : Formats())
        if (!HaveTool(format.tool)) GTEST_SKIP() << "needs " << format.tool;
    const unsigned rounds = FromEnvironment("TARNWICK_FUZZ_ROUNDS", 240);
    const unsigned firstSeed = FromEnvironment("TARNWICK_FUZZ_SEED", 1);
    const std::vector<size_t> pieces = {1, 2, 3, 5, 17, 512, 4096, 65536, 1 << 20};
    const std::vector<size_t> reads = {1, 7, 4096, 1 << 20};
    TempDir dir;
    for (unsigned seed = firstSeed; seed < firstSeed + rounds; ++seed) {
        std::mt19937 random(seed);
        Round round;
        MakeRound(random, Formats()[seed % Formats().size()], round);
        const Format& format = *round.format;
        const std::string path = dir / "packed";
        {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, round.file.data(), round.file.size()), static_cast<ssize_t>(round.file.size()));
            ::close(fd);
        }
        const bool showDescriptor = Uniform(random, 0, 1);
        const size_t largestPiece = Pick(random, pieces);
        const size_t largestRead = Pick(random, reads);
        const std::string what = "seed " + std::to_string(seed) + ", " + round.what.str() + "; pieces up to " +
                                 std::to_string(largestPiece) + (showDescriptor ? " with" : " without") +
                                 " the descriptor, reads up to " + std::to_string(largestRead);

        const Outcome reference = Reference(format, path, dir / "reference");
        std::optional<uint64_t> stated;
        const Outcome decoded = Decoded(format, path, showDescriptor, largestPiece, largestRead, random, stated);
        ASSERT_EQ(decoded.ok, reference.ok) << what << "\n  tool: " << reference.reason
                                            << "\n  decoder: " << decoded.reason;
        if (!reference.ok) continue;
        ASSERT_EQ(decoded.bytes.size(), reference.bytes.size()) << what;
        ASSERT_TRUE(decoded.bytes == reference.bytes) << what;
        if (stated) {
            ASSERT_EQ(*stated, reference.bytes.size()) << what;
        }
    }
}

}  // namespace
}  // namespace tarnwick::test
