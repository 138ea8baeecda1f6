/*
 * Turns the fields of an image header into its 512 bytes and back, and recognises such a header.
 * Numbers go through PutLe and GetLe and texts through PutText and GetUnit, so the result depends
 * neither on the machine's byte order nor on struct padding. A new image starts from
 * InitImageHeader, and the Set functions later overwrite single fields in the same byte array.
 */
#include "image/ImageHeader.h"

#include <algorithm>

#include "common/ProcessState.h"

namespace tarnwick {

namespace {

constexpr char16_t HeaderName[] = u"Tarnwick";
// The array has nine units with its terminator, so this is 8.
constexpr size_t HeaderNameUnits = sizeof HeaderName / sizeof HeaderName[0] - 1;

// Lowest byte first: 0x0102 with width 4 is stored as 02 01 00 00. Bits above the width are
// dropped, and the caller must keep offset + width within the header.
void PutLe(ImageHeaderBytes& bytes, size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLe(const ImageHeaderBytes& bytes, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
    return value;
}

// Takes a plain pointer so that IsImageHeader can use it on a raw sector as well as on a header
// array.
char16_t GetUnit(const uint8_t* bytes, size_t offset, size_t unit) {
    return static_cast<char16_t>(bytes[offset + 2 * unit] | (bytes[offset + 2 * unit + 1] << 8));
}

// The cast to unsigned keeps a char above 0x7F from being sign-extended: byte 0xE9 becomes unit
// 0x00E9, not 0xFFE9.
uint16_t UnitOf(char c) { return static_cast<unsigned char>(c); }
uint16_t UnitOf(char16_t c) { return c; }

// Writes `units` code units at `offset`: the text, cut to leave room for the
// terminator, then zeros to the end of the field.
template <typename Text>
void PutText(ImageHeaderBytes& bytes, size_t offset, size_t units, const Text& text) {
    // units must be at least 1, or the subtraction wraps round. The 33 units of the MD5 field hold
    // 32 characters at most.
    const size_t used = std::min(text.size(), units - 1);
    for (size_t i = 0; i < units; ++i) {
        PutLe(bytes, offset + 2 * i, i < used ? UnitOf(text[i]) : 0, 2);
    }
}

// Stops at the first zero unit or at the end of the field, so a field without a terminator is
// still read within its bounds.
std::string GetAsciiText(const ImageHeaderBytes& bytes, size_t offset, size_t units) {
    std::string text;
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = GetUnit(bytes.data(), offset, i);
        if (unit == 0) break;
        text.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return text;
}

}  // namespace

ImageHeaderBytes EncodeImageHeader(const ImageHeader& fields) {
    // Zeroed first, since no field covers bytes 44 to 47 or those from 212 to the end.
    ImageHeaderBytes bytes{};
    PutText(bytes, header::MagicOffset, header::MagicUnits, fields.magic);
    PutLe(bytes, header::VersionMajorOffset, fields.versionMajor, 4);
    PutLe(bytes, header::VersionMinorOffset, fields.versionMinor, 4);
    PutLe(bytes, header::VersionBuildOffset, fields.versionBuild, 4);
    PutLe(bytes, header::DataSizeOffset, fields.dataSize, 8);
    PutLe(bytes, header::ByteSumOffset, fields.byteSum, 8);
    PutText(bytes, header::Md5TextOffset, header::Md5TextUnits, fields.md5Text);
    PutText(bytes, header::Sha1TextOffset, header::Sha1TextUnits, fields.sha1Text);
    return bytes;
}

ImageHeader DecodeImageHeader(const ImageHeaderBytes& bytes) {
    ImageHeader fields;
    // A fresh ImageHeader already holds the default name, to which the loop would otherwise
    // append.
    fields.magic.clear();
    for (size_t i = 0; i < header::MagicUnits; ++i) {
        const char16_t unit = GetUnit(bytes.data(), header::MagicOffset, i);
        if (unit == 0) break;
        fields.magic.push_back(unit);
    }
    fields.versionMajor = static_cast<uint32_t>(GetLe(bytes, header::VersionMajorOffset, 4));
    fields.versionMinor = static_cast<uint32_t>(GetLe(bytes, header::VersionMinorOffset, 4));
    fields.versionBuild = static_cast<uint32_t>(GetLe(bytes, header::VersionBuildOffset, 4));
    fields.dataSize = GetLe(bytes, header::DataSizeOffset, 8);
    fields.byteSum = GetLe(bytes, header::ByteSumOffset, 8);
    fields.md5Text = GetAsciiText(bytes, header::Md5TextOffset, header::Md5TextUnits);
    fields.sha1Text = GetAsciiText(bytes, header::Sha1TextOffset, header::Sha1TextUnits);
    return fields;
}

// The name comes from ImageHeader's default; size, sum and digests stay zero until the Set
// functions fill them in.
ImageHeaderBytes InitImageHeader() {
    ImageHeader fields;
    fields.versionMajor = static_cast<uint32_t>(ProgramVersion.major);
    fields.versionMinor = static_cast<uint32_t>(ProgramVersion.minor);
    fields.versionBuild = static_cast<uint32_t>(ProgramVersion.build);
    return EncodeImageHeader(fields);
}

// Reads 18 bytes, the terminator included, so a longer name that merely begins with these letters
// is refused.
bool IsImageHeader(const uint8_t* first512) {
    // A string comparison: the eight letters, then the terminator.
    for (size_t i = 0; i < HeaderNameUnits; ++i)
        if (GetUnit(first512, header::MagicOffset, i) != HeaderName[i]) return false;
    return GetUnit(first512, header::MagicOffset, HeaderNameUnits) == 0;
}

// The build is compared as a signed number: 1002 passes, 1003 does not, and 0xFFFFFFFF passes as
// -1. The name is not checked here, so the caller asks IsImageHeader for that.
bool IsByteSumImage(const ImageHeaderBytes& bytes) {
    const ImageHeader fields = DecodeImageHeader(bytes);
    return fields.versionMajor == 1 && fields.versionMinor == 1 &&
           static_cast<int32_t>(fields.versionBuild) <= 1002;
}

void SetImageDataSize(ImageHeaderBytes& bytes, uint64_t dataSize) { PutLe(bytes, header::DataSizeOffset, dataSize, 8); }

void SetImageByteSum(ImageHeaderBytes& bytes, uint64_t byteSum) { PutLe(bytes, header::ByteSumOffset, byteSum, 8); }

// The whole field is rewritten, so a shorter text leaves nothing of a longer one before it.
void SetImageMd5Text(ImageHeaderBytes& bytes, const std::string& text) {
    PutText(bytes, header::Md5TextOffset, header::Md5TextUnits, text);
}

void SetImageSha1Text(ImageHeaderBytes& bytes, const std::string& text) {
    PutText(bytes, header::Sha1TextOffset, header::Sha1TextUnits, text);
}

}  // namespace tarnwick
