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
