// The image header byte for byte, its recognition and the version rule.
#include <gtest/gtest.h>

#include <cstring>

#include "image/ImageHeader.h"

namespace tarnwick::test {
namespace {

// Header bytes are laid out by hand at fixed offsets and compared with what the image header
// functions encode, decode, set and recognise, so an error shared by encoder and decoder still
// shows. The expected arrays start zeroed, and comparing them whole also covers the terminators
// and the unused bytes between fields. The helper here writes only the low byte of each UTF-16
// unit and no terminator, so it needs zeroed bytes beneath it or a caller that clears the high
// bytes itself. The last two tests change single bytes and version numbers to find where
// recognition and the byte sum rule stop.
void PutUtf16(ImageHeaderBytes& bytes, size_t offset, const char* text) {
    for (size_t i = 0; text[i]; ++i) bytes[offset + 2 * i] = static_cast<uint8_t>(text[i]);
}

TEST(ImageHeader, EncodesEveryFieldAtItsOffsetLittleEndianAndUtf16) {
    ImageHeader fields;
    // All four bytes differ, so a swapped order cannot pass: little-endian puts 04 03 02 01 at
    // offset 32. The size and the sum are chosen the same way.
    fields.versionMajor = 0x01020304;
    fields.versionMinor = 3;
    fields.versionBuild = 1002;
    fields.dataSize = 0x1122334455667788ull;
    fields.byteSum = 0x0102030405060708ull;
    fields.md5Text = "0123456789ABCDEF0123456789ABCDEF";
    fields.sha1Text = "00112233445566778899AABBCCDDEEFF00112233";

    ImageHeaderBytes expected{};
    PutUtf16(expected, 0, "Tarnwick");
    // 1002 is 0x03EA, so the build is stored as EA 03 00 00.
    const uint8_t major[] = {0x04, 0x03, 0x02, 0x01}, minor[] = {3, 0, 0, 0}, build[] = {0xEA, 0x03, 0, 0};
    std::memcpy(&expected[32], major, 4);
    std::memcpy(&expected[36], minor, 4);
    std::memcpy(&expected[40], build, 4);
    const uint8_t size[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, sum[] = {8, 7, 6, 5, 4, 3, 2, 1};
    // The build ends at byte 43 and the size starts at 48; the four bytes between stay zero in the
    // expected header.
    std::memcpy(&expected[48], size, 8);
    std::memcpy(&expected[56], sum, 8);
    // 32 characters take 64 bytes, 64 to 127, and a two-byte terminator follows at 128. That is
    // why the SHA-1 text starts at 130.
    PutUtf16(expected, 64, fields.md5Text.c_str());
    PutUtf16(expected, 130, fields.sha1Text.c_str());

    const ImageHeaderBytes bytes = EncodeImageHeader(fields);
    EXPECT_EQ(bytes, expected);

    const ImageHeader decoded = DecodeImageHeader(bytes);
    // The name comes back without the zeros that fill the rest of its field up to byte 32.
    EXPECT_EQ(decoded.magic, u"Tarnwick");
    EXPECT_EQ(decoded.versionMajor, fields.versionMajor);
    EXPECT_EQ(decoded.versionMinor, 3u);
    EXPECT_EQ(decoded.versionBuild, 1002u);
    EXPECT_EQ(decoded.dataSize, fields.dataSize);
    EXPECT_EQ(decoded.byteSum, fields.byteSum);
    EXPECT_EQ(decoded.md5Text, fields.md5Text);
    EXPECT_EQ(decoded.sha1Text, fields.sha1Text);
}

TEST(ImageHeader, NewHeaderHoldsNameAndVersionOnly) {
    ImageHeaderBytes expected{};
    PutUtf16(expected, 0, "Tarnwick");
    // Version 1.3.1002. Size, sum and both texts stay zero until the setters fill them in.
    expected[32] = 1;
    expected[36] = 3;
    expected[40] = 0xEA;  // 1002
    expected[41] = 0x03;
    EXPECT_EQ(InitImageHeader(), expected);
}

TEST(ImageHeader, ResultsAreWrittenInPlaceAndTextsKeepTheirTerminator) {
    ImageHeaderBytes bytes = InitImageHeader();
    bytes[300] = 0x5A;  // a reserved byte another writer left
    SetImageDataSize(bytes, 1536);
    SetImageByteSum(bytes, 256);
    // The field has room for 32 characters and its terminator, so the last eight are dropped and
    // do not run into the SHA-1 text.
    SetImageMd5Text(bytes, std::string(40, 'A'));  // longer than the field
    // Set after the overlong MD5 text, so this alone would cover a spill. The terminator check on
    // byte 128 below is what shows that the MD5 text was cut.
    SetImageSha1Text(bytes, std::string(40, 'B'));

    const ImageHeader fields = DecodeImageHeader(bytes);
    EXPECT_EQ(fields.dataSize, 1536u);
    EXPECT_EQ(fields.byteSum, 256u);
    EXPECT_EQ(fields.md5Text, std::string(32, 'A'));
    EXPECT_EQ(fields.sha1Text, std::string(40, 'B'));
    EXPECT_EQ(bytes[64 + 64], 0);  // the MD5 field's terminator
    EXPECT_EQ(bytes[130], 'B');     // the SHA-1 field starts right behind it
    EXPECT_EQ(bytes[300], 0x5A);
    // The setters change their own fields and leave the version from InitImageHeader as it was.
    EXPECT_EQ(fields.versionBuild, 1002u);
}

TEST(ImageHeader, RecognisedByItsLeadingNameAlone) {
    struct Case {
        const char* name;
        // A plain function pointer, which the lambdas convert to because they capture nothing.
        void (*make)(ImageHeaderBytes&);
        bool header;
    };
    // The name must match as eight UTF-16 units with a zero unit behind them. What follows that
    // terminator does not count, so a header with no version or checksums is still recognised.
    const Case cases[] = {
        {"name and terminator, nothing else", [](ImageHeaderBytes& b) { PutUtf16(b, 0, "Tarnwick"); }, true},
        {"garbage after the terminator",
         [](ImageHeaderBytes& b) {
             // Fills the high bytes of the letters too, and PutUtf16 does not touch them, so they
             // and the terminator at bytes 16 and 17 are cleared by hand afterwards.
             b.fill(0xA5);
             PutUtf16(b, 0, "Tarnwick");
             b[1] = b[3] = b[5] = b[7] = b[9] = b[11] = b[13] = b[15] = 0;
             b[16] = b[17] = 0;
         },
         true},
        {"another character at unit 8", [](ImageHeaderBytes& b) { PutUtf16(b, 0, "TarnwickX"); }, false},
        {"single-byte name", [](ImageHeaderBytes& b) { std::memcpy(b.data(), "Tarnwick", 9); }, false},
        {"lower case", [](ImageHeaderBytes& b) { PutUtf16(b, 0, "tarnwick"); }, false},
        {"high byte set in a letter",
         [](ImageHeaderBytes& b) {
             PutUtf16(b, 0, "Tarnwick");
             // Makes the first unit 0x0154 where 'T' is 0x0054. A comparison of low bytes alone
             // would wrongly accept it.
             b[1] = 1;
         },
         false},
        {"all zeros", [](ImageHeaderBytes&) {}, false},
    };
    for (const Case& c : cases) {
        // Zeroed anew for each case, which gives the names their high bytes and terminator.
        ImageHeaderBytes bytes{};
        c.make(bytes);
        EXPECT_EQ(IsImageHeader(bytes), c.header) << c.name;
    }
}

TEST(ImageHeader, OnlyEarlyVersionsAreCheckedByByteSum) {
    struct Case {
        uint32_t major, minor, build;
        bool byteSum;
    };
    // Only 1.1 up to build 1002 counts: 1003 is the first build outside, and 0.1 and 2.1 show that
    // the major version must match exactly. 0xFFFFFFFF reads as -1 when signed, which is below
    // 1002.
    const Case cases[] = {
        {1, 1, 1002, true}, {1, 1, 0, true},     {1, 1, 0xFFFFFFFF, true},  // build compared as signed
        {1, 1, 1003, false}, {1, 2, 0, false},   {1, 2, 5000, false},
        {1, 3, 1002, false}, {2, 1, 0, false},   {0, 1, 0, false},
    };
    for (const Case& c : cases) {
        ImageHeader fields;
        fields.versionMajor = c.major;
        fields.versionMinor = c.minor;
        fields.versionBuild = c.build;
        // The numbers pass through the encoder, so the rule is tested on header bytes as they
        // would be read from an image.
        EXPECT_EQ(IsByteSumImage(EncodeImageHeader(fields)), c.byteSum)
            << c.major << "." << c.minor << "." << c.build;
    }
}

}  // namespace
}  // namespace tarnwick::test
