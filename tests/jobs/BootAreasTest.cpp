// "Boot Sector(s) Only": exactly the MBR sector and the two GPT areas are
// zeroed, every other sector keeps its bytes.
#include <gtest/gtest.h>

#include <set>

#include "jobs/frame/BootAreas.h"
#include "jobs/zero/ZeroJob.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

// Runs the boot-sector-only zero job on a loop drive filled with 0xAA, once for each row of a
// layout table, and checks the result sector by sector. A row gives the geometry, the alternate
// LBA planted in sector 1 and the sector where the secondary area must end. The test derives the
// expected set of zeroed sectors from the row, then compares it with the drive's bytes, the job's
// byte count and its log.
struct BootCase {
    const char* name;
    uint32_t sectorSize;
    uint64_t sectors;
    PartitionStyle style;
    uint64_t alternateLba;     // written into the GPT header in sector 1; 0: header all zeros
    uint64_t secondaryHeader;  // the sector that must end the zeroed secondary area; 0: none
    bool invalidAlternate;
};

constexpr uint64_t N512 = 8192;   // 4 MiB of 512-byte sectors
constexpr uint64_t N4096 = 2048;  // 8 MiB of 4096-byte sectors

// Where the planted LBA is unusable (past the end, zero, inside sectors 0-33 or huge), the area is
// expected to end at the drive's last sector instead. The garbage value times 4096 wraps in 64
// bits to 4096, so a check on the byte offset alone would not catch it.
const BootCase bootCases[] = {
    {"Gpt512", 512, N512, PartitionStyle::Gpt, N512 - 1, N512 - 1, false},
    {"Gpt4096", 4096, N4096, PartitionStyle::Gpt, N4096 - 1, N4096 - 1, false},
    {"GptFromSmallerDrive", 512, N512, PartitionStyle::Gpt, 5000, 5000, false},
    {"GptFromLargerDrive", 512, N512, PartitionStyle::Gpt, 2 * N512, N512 - 1, true},
    {"GptHeaderZero", 512, N512, PartitionStyle::Gpt, 0, N512 - 1, true},
    {"GptAlternateInsidePrimary", 512, N512, PartitionStyle::Gpt, 10, N512 - 1, true},
    {"GptAlternateGarbage", 4096, N4096, PartitionStyle::Gpt, 0x8000000000000001ull, N4096 - 1, true},
    {"Mbr512", 512, N512, PartitionStyle::Mbr, 0, 0, false},
    {"Mbr4096", 4096, N4096, PartitionStyle::Mbr, 0, 0, false},
    {"Raw", 512, N512, PartitionStyle::Raw, 0, 0, false},
};

void PrintTo(const BootCase& c, std::ostream* out) { *out << c.name; }

class BootAreas : public ::testing::TestWithParam<BootCase> {};

// Stores the LBA little-endian at byte 32: 5000 (0x1388) gives 0x88, 0x13, then zeros. Other
// fields, checksums included, stay 0xAA.
std::vector<unsigned char> GptHeaderSector(uint32_t sectorSize, uint64_t alternateLba) {
    std::vector<unsigned char> sector(sectorSize, alternateLba ? 0xAA : 0x00);
    if (!alternateLba) return sector;
    const char signature[] = "EFI PART";
    std::copy(signature, signature + 8, sector.begin());
    for (int i = 0; i < 8; ++i) sector[32 + i] = static_cast<unsigned char>(alternateLba >> (8 * i));
    return sector;
}

TEST_P(BootAreas, ZeroesExactlyTheBootSectors) {
    TARNWICK_REQUIRE_LOOP();
    const BootCase& c = GetParam();
    LogCapture log;
    const uint64_t size = c.sectors * c.sectorSize;
    LoopDevice loop(size, c.sectorSize);
    ASSERT_TRUE(loop.Ok());
    loop.Fill(0xAA);
    if (c.style == PartitionStyle::Gpt) WriteBytes(loop.Path(), c.sectorSize, GptHeaderSector(c.sectorSize, c.alternateLba));

    auto table = NewTable();
    DriveRecord& drive = table->records[0];
    DescribeDrive(drive, loop.Path(), size, c.sectorSize, c.style);
    RunZeroJob(*table, true);

    std::set<uint64_t> zeroed{0};
    if (c.style == PartitionStyle::Gpt) {
        for (uint64_t s = 1; s <= 33; ++s) zeroed.insert(s);
        // Inclusive at both ends, 33 sectors: a header at 5000 gives 4968 to 5000. The value must
        // be at least 32 or the subtraction wraps.
        for (uint64_t s = c.secondaryHeader - 32; s <= c.secondaryHeader; ++s) zeroed.insert(s);
    }
    // 1 MBR sector + 33 primary + 33 secondary = 67.
    const uint64_t written = c.style == PartitionStyle::Gpt ? 67 : 1;

    EXPECT_EQ(drive.status.load(), DriveStatus::Done);
    EXPECT_EQ(drive.statusText, "");
    EXPECT_EQ(drive.driveBytes.load(), written * c.sectorSize);
    auto data = ReadAllDirect(loop.Path(), size);
    ASSERT_EQ(data.size(), size);
    int wrong = 0;
    // Stops after five wrong sectors so that a badly wrong drive does not flood the output.
    for (uint64_t s = 0; s < c.sectors && wrong < 5; ++s) {
        const bool zero = zeroed.count(s) > 0;
        long long other = FirstOtherThan(data, zero ? 0x00 : 0xAA, s * c.sectorSize, (s + 1) * c.sectorSize);
        if (other >= 0) {
            ++wrong;
            ADD_FAILURE() << "sector " << s << " should be " << (zero ? "zero" : "untouched");
        }
    }
    EXPECT_EQ(log.Contains("Invalid Secondary GPT Offset"), c.invalidAlternate);
    EXPECT_EQ(log.Contains("Found Secondary GPT located at"), c.style == PartitionStyle::Gpt);
    if (c.style == PartitionStyle::Gpt) {
        const uint64_t start = (c.secondaryHeader - 32) * c.sectorSize;
        // The trailing space keeps a longer number that begins with the same digits from matching.
        EXPECT_TRUE(log.Contains("Zeroing Secondary GPT of Drive " + loop.Name() + " (Disk 0) starting at offset " +
                                 std::to_string(start) + " "));
    }
}

// The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Layouts, BootAreas, ::testing::ValuesIn(bootCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::test
