// Digest texts, the byte sum and the threaded digests of a block stream.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image/Checksums.h"
#include "image/DigestPipeline.h"

namespace tarnwick::test {
namespace {

// The text is checked through both the return value and the string passed in, whose earlier
// content must be replaced rather than appended to.
TEST(Checksums, DigestTextIsUpperCaseHexInDigestOrderCutToCapacity) {
    const uint8_t digest[] = {0x00, 0x0F, 0xA0, 0xFF, 0x5c};
    std::string text = "old";
    EXPECT_EQ(DigestToHex(text, 256, digest, sizeof digest), "000FA0FF5C");
    EXPECT_EQ(text, "000FA0FF5C");
    // Capacity 6 leaves room for five characters, so the cut can fall inside a byte: A0
    // contributes only its A.
    EXPECT_EQ(DigestToHex(text, 6, digest, sizeof digest), "000FA");
    EXPECT_EQ(DigestToHex(text, 256, digest, 0), "");
}

TEST(Checksums, ByteSumAddsEveryByteAsUnsigned) {
    const uint8_t two[] = {0xFF, 0x01};
    // 0xFF must count as 255, giving 255 + 1 = 256; read as signed it would be -1 and the sum 0.
    EXPECT_EQ(AddByteSum(0, two, 2), 256u);
    // Past the 64-bit end it wraps.
    EXPECT_EQ(AddByteSum(~0ull, two, 2), 255u);

    // Lengths around the whole chunks of the vector loop, against a plain sum.
    std::mt19937 random(7);
    // The full length is 257 chunks of 4096 bytes plus 3, so a tail remains after the last whole
    // chunk.
    std::vector<uint8_t> data((1 << 20) + 4099);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    for (size_t length : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, data.size()}) {
        uint64_t plain = 0;
        for (size_t i = 0; i < length; ++i) plain += data[i];
        EXPECT_EQ(AddByteSum(0, data.data(), length), plain) << length;
    }
    // The largest sum this length can have, 267386880, shows up any narrow intermediate counter
    // that overflows.
    std::vector<uint8_t> full(1 << 20, 0xFF);
    EXPECT_EQ(AddByteSum(0, full.data(), full.size()), 255ull << 20);
}

TEST(Checksums, PipelineDigestsBlocksInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> blocks;
        const char* md5;
        const char* sha1;
    };
    const std::string million(1000000, 'a');
    std::vector<std::string> millionInBlocks;
    // substr shortens the last piece: 15 blocks of 65536 bytes, then one of 16960.
    for (size_t at = 0; at < million.size(); at += 65536) millionInBlocks.push_back(million.substr(at, 65536));
    const Case cases[] = {
        {"nothing", {}, "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc in three blocks", {"a", "", "bc"}, "900150983CD24FB0D6963F7D28E17F72",
         "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        // Many more blocks than buffers: the ring is reused in order.
        {"a million a", millionInBlocks, "7707D6AE4E027C70EEA2A935C2296F21",
         "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F"},
    };
    for (const Case& c : cases) {
        // The extra byte makes room for the offset of one at which a full 65536-byte block is
        // placed below.
        DigestPipeline pipeline(65536 + 1);
        ASSERT_TRUE(pipeline.Ok());
        uint64_t expectedSum = 0;
        for (const std::string& block : c.blocks) {
            uint8_t* buffer = pipeline.NextBuffer();
            std::memcpy(buffer + 1, block.data(), block.size());  // data need not start the buffer
            pipeline.Submit(buffer + 1, block.size());
            // unsigned char keeps bytes from 0x80 up positive, as AddByteSum counts them.
            for (unsigned char byte : block) expectedSum += byte;
        }
        std::string md5, sha1;
        // Starting at 1 proves that Finish stores the sum even when no block was submitted and it
        // is 0.
        uint64_t byteSum = 1;
        pipeline.Finish(md5, sha1, byteSum);
        EXPECT_EQ(md5, c.md5) << c.name;
        EXPECT_EQ(sha1, c.sha1) << c.name;
        EXPECT_EQ(byteSum, expectedSum) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::test
