// The 512-byte header at the start of every image file Tarnwick creates:
// the tool's name, the version that wrote it, the size and byte sum of the
// image data and its MD5 and SHA-1 as text. Other tools read these files, so
// the layout is fixed to the byte: little-endian numbers, UTF-16LE texts
// whatever the width of wchar_t, the offsets below. Headers are built and
// read field by field, never by copying a struct.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick {

inline constexpr size_t ImageHeaderSize = 512;
using ImageHeaderBytes = std::array<uint8_t, ImageHeaderSize>;

// Byte offsets and sizes of the fields. Texts are counted in UTF-16 code
// units, their terminating zero included.
namespace header {
inline constexpr size_t MagicOffset = 0;
inline constexpr size_t MagicUnits = 16;
inline constexpr size_t VersionMajorOffset = 32;
inline constexpr size_t VersionMinorOffset = 36;
inline constexpr size_t VersionBuildOffset = 40;
inline constexpr size_t DataSizeOffset = 48;
inline constexpr size_t ByteSumOffset = 56;
inline constexpr size_t Md5TextOffset = 64;
inline constexpr size_t Md5TextUnits = 33;
inline constexpr size_t Sha1TextOffset = 130;
inline constexpr size_t Sha1TextUnits = 41;
}  // namespace header

// The fields of a header, decoded. The texts hold the characters before the
// field's first zero code unit.
struct ImageHeader {
    std::u16string magic = u"Tarnwick";
    uint32_t versionMajor = 0;
    uint32_t versionMinor = 0;
    uint32_t versionBuild = 0;
    uint64_t dataSize = 0;  // image data bytes after the header
    uint64_t byteSum = 0;   // sum of every data byte, modulo 2^64 (the old checksum)
    std::string md5Text;    // 32 upper-case hexadecimal digits; empty when not computed
    std::string sha1Text;   // 40 digits; empty when not computed
};

// The 512 bytes of `fields`: every byte not named by a field is zero. Texts
// longer than their field are cut so that the terminator still fits; each
// character of md5Text and sha1Text becomes one code unit.
ImageHeaderBytes EncodeImageHeader(const ImageHeader& fields);

// The fields of 512 header bytes, read at the fixed offsets whatever the
// version. A text code unit outside ASCII is read as '?'.
ImageHeader DecodeImageHeader(const ImageHeaderBytes& bytes);

// A header for a new image: the name, this program's version, every other
// byte zero.
ImageHeaderBytes InitImageHeader();

// Whether the first 512 bytes of a file are an image header: the
// zero-terminated UTF-16LE string at offset 0 is exactly "Tarnwick". Nothing
// else of the header is looked at.
bool IsImageHeader(const uint8_t* first512);
inline bool IsImageHeader(const ImageHeaderBytes& bytes) { return IsImageHeader(bytes.data()); }

// Whether a header was written by a version from before MD5 and SHA-1 were
// added (1.1 with a build of at most 1002): such images are verified by
// their byte sum.
bool IsByteSumImage(const ImageHeaderBytes& bytes);

// The fields a create job fills in once the drive is copied, written in
// place; the other bytes of the header stay as they are.
void SetImageDataSize(ImageHeaderBytes& bytes, uint64_t dataSize);
void SetImageByteSum(ImageHeaderBytes& bytes, uint64_t byteSum);
void SetImageMd5Text(ImageHeaderBytes& bytes, const std::string& text);
void SetImageSha1Text(ImageHeaderBytes& bytes, const std::string& text);

}  // namespace tarnwick
