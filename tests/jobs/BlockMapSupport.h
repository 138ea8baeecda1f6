// What the block-map tests share: sparse images with data where a test puts
// it, and map texts written with their own checksum made right again.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/jobs/JobFixture.h"
#include "tests/support/Commands.h"

namespace tarnwick::test {

// A sparse file of `size` bytes with pattern bytes in each (offset, length)
// region and holes everywhere else, so that bmaptool maps exactly those.
inline std::string MakeSparseImage(const std::string& path, uint64_t size,
                                   const std::vector<std::pair<uint64_t, uint64_t>>& regions, uint32_t seed = 7) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (const auto& [offset, length] : regions) {
        const std::vector<unsigned char> bytes = PatternBytes(length, seed + static_cast<uint32_t>(offset >> 12));
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(bytes.size()));
    }
    ::close(fd);
    return path;
}

// An image laid out as the block-map tool's own test image: 821752 bytes
// (the last block cut short) in 4096-byte blocks, pattern bytes in the
// blocks its maps list and holes in the others, so that bmaptool maps
// exactly those. Made here: the tool's fixtures are not ours to copy.
inline std::string MakeToolTestImage(const std::string& path) {
    static const std::vector<std::pair<uint64_t, uint64_t>> blocks = {
        {0, 1},     {3, 5},     {9, 10},    {12, 12},   {15, 18},   {20, 20},   {22, 22},   {24, 24},
        {30, 32},   {34, 35},   {40, 40},   {42, 43},   {45, 45},   {47, 47},   {49, 50},   {52, 53},
        {55, 56},   {60, 63},   {65, 67},   {70, 70},   {72, 72},   {78, 80},   {82, 83},   {85, 85},
        {88, 88},   {90, 91},   {96, 96},   {98, 105},  {111, 111}, {114, 116}, {119, 133}, {135, 135},
        {137, 137}, {140, 140}, {142, 144}, {146, 147}, {150, 151}, {155, 155}, {157, 157}, {159, 160},
        {163, 174}, {177, 177}, {181, 186}, {188, 189}, {191, 191}, {193, 193}, {195, 195}, {198, 199}};
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    for (const auto& [first, last] : blocks) regions.push_back({first * 4096, (last - first + 1) * 4096});
    return MakeSparseImage(path, 821752, regions, 11);
}

// The map of `image` in format `version` (see bmap_versions.py), made from
// the 2.0 map `map20` that bmaptool wrote.
inline void MakeMapVersion(const std::string& map20, const std::string& image, const std::string& version,
                           const std::string& out) {
    RunOrFail({"python3", TARNWICK_BMAP_VERSIONS, map20, image, version, out});
}

// Writes a map's text; with `resign` its BmapFileChecksum is computed again
// (by Python's hashlib, apart from the code under test).
inline void WriteMapText(const std::string& path, const std::string& text, bool resign) {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    WriteFileBytes(path, bytes);
    if (!resign) return;
    RunOrFail({"python3", "-c",
               "import hashlib,re,sys\n"
               "p=sys.argv[1]; t=open(p,'rb').read()\n"
               "m=re.search(rb'<BmapFileChecksum>\\s*([0-9a-fA-F]+)\\s*<', t)\n"
               "old=m.group(1); z=t.replace(old, b'0'*len(old), 1)\n"
               "kind=b'sha1' if len(old)==40 else b'sha256'\n"
               "open(p,'wb').write(z.replace(b'0'*len(old), hashlib.new(kind.decode(), z).hexdigest().encode(), 1))\n",
               path});
}

}  // namespace tarnwick::test
