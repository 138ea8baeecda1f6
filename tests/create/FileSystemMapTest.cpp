// A created image's block map follows the drive's own layout. A stick is
// backed up with tarnwick-cli create and written back with the defaults (by
// its map) to a drive full of random bytes, or made with create --plain and
// copied back by bmaptool: every file, its runs of zeros included, reads
// back equal, the file system checks clean, and the partition table areas
// and the gaps are the source's byte for byte. A mostly empty ext4 stick
// maps no more than its used blocks (as the file system counts them) and
// what lies outside its partition; a file system that is dirty, damaged,
// unknown or mounted is mapped whole and says so once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "jobs/create/DriveMap.h"
#include "tests/jobs/JobFixture.h"
#include "tests/support/Bytes.h"

namespace tarnwick::test {
namespace {

// Each source is an 80 MiB loop device of seeded random bytes that gets a table, a file system and
// files, and the command line tool then makes an image of it. The image goes back onto a second
// drive of other random bytes, so a block that a map wrongly left out keeps foreign bytes there
// and shows up as a difference in a file, in the file system check or outside the partition. Other
// tests read the map itself and compare its block count with what dumpe2fs reports, or expect the
// whole drive mapped after the file system was spoilt. The last test calls the rounding to blocks
// directly and needs no device. The others skip when loop devices or the external tools are not
// there.
constexpr uint64_t MiB = 1 << 20;
// A multiple of 4096, so the drive is 20480 map blocks with no short block at its end.
constexpr uint64_t DriveBytes = 80 * MiB;
// The partition runs from 1 MiB to 57 MiB, which leaves 23 MiB behind it. Both edges are multiples
// of 4096, so file system blocks and map blocks line up and the size limits below need no
// allowance for rounding.
constexpr uint64_t PartitionStart = MiB;
constexpr uint64_t PartitionBytes = 56 * MiB;

enum class Kind { Ext4, Fat32, Exfat, Ntfs };
// None puts the file system on the bare drive: there is no partition, and nothing lies outside the
// file system to compare.
enum class Table { Mbr, Gpt, None };

// The names also go into the parameterised test names, where gtest takes only letters, digits and
// underscores, so they hold no blank or dash.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Ext4: return "ext4";
        case Kind::Fat32: return "FAT32";
        case Kind::Exfat: return "exFAT";
        case Kind::Ntfs: return "NTFS";
    }
    return "";
}

std::vector<unsigned char> Concat(std::initializer_list<std::vector<unsigned char>> parts) {
    std::vector<unsigned char> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<unsigned char> Zeros(size_t size) { return std::vector<unsigned char>(size, 0); }

// The files of every source stick: runs of zeros inside data, a file of
// zeros alone, and a small one in a folder.
const std::vector<std::pair<std::string, std::vector<unsigned char>>>& Files() {
    // Built once and shared, so writing and comparing use the same bytes. mixed.bin is 4263953
    // bytes long and ends 17 bytes into a 4096-byte block, which must be kept although it is
    // mostly unused. In small.bin the zeros run from byte 1000 to 13000 and cover two whole
    // blocks, 4096 to 12287. A map that dropped blocks for being zero would leave the target's
    // random bytes in these files.
    static const std::vector<std::pair<std::string, std::vector<unsigned char>>> files = {
        {"mixed.bin", Concat({RandomBytes(MiB, 1), Zeros(2 * MiB), RandomBytes(MiB, 2), Zeros(65536),
                              RandomBytes(4096 + 17, 3)})},
        {"zeros.bin", Zeros(3 * MiB)},
        {"folder/small.bin", Concat({RandomBytes(1000, 4), Zeros(12000), RandomBytes(999, 5)})},
    };
    return files;
}

// The names are appended to `missing`, each with a blank before it, so the skip message reads on
// after "needs". The result is taken from that string, so the caller must pass it in empty.
bool HaveToolsFor(Kind kind, std::string& missing) {
    std::vector<std::string> tools;
    switch (kind) {
        case Kind::Ext4: tools = {"mkfs.ext4", "fsck.ext4", "debugfs", "dumpe2fs"}; break;
        case Kind::Fat32: tools = {"mkfs.vfat", "fsck.vfat", "mcopy", "mmd"}; break;
        case Kind::Exfat: tools = {"mkfs.exfat", "fsck.exfat", "mount.exfat-fuse"}; break;
        case Kind::Ntfs: tools = {"mkntfs", "ntfsfix", "ntfs-3g"}; break;
    }
    // Asked for with each kind, so the tests that only look at the map are skipped without it too.
    tools.push_back("bmaptool");
    for (const std::string& tool : tools)
        if (!HaveTool(tool)) missing += " " + tool;
    return missing.empty();
}

void MakeFileSystem(Kind kind, const std::string& device) {
    switch (kind) {
        // The block size is fixed because mkfs would otherwise pick one by the size of the volume,
        // and tests below turn block numbers into byte offsets by multiplying with 4096.
        case Kind::Ext4: RunOrFail({"mkfs.ext4", "-q", "-F", "-b", "4096", device}); break;
        // FAT32 needs at least 65525 clusters. The 56 MiB partition has 114688 sectors, so one
        // sector to a cluster is enough, while two would give fewer than 57344 clusters.
        case Kind::Fat32: RunOrFail({"mkfs.vfat", "-F", "32", "-s", "1", device}); break;
        case Kind::Exfat: RunOrFail({"mkfs.exfat", device}); break;
        // The quick format does not zero the volume, so free space keeps the random bytes and
        // cannot be told from data by its content.
        case Kind::Ntfs: RunOrFail({"mkntfs", "-Q", "-F", device}); break;
    }
}

// The file system's folder mounted while `body` runs (FAT through mtools,
// which needs no mount: `body` gets an empty folder).
void Mounted(Kind kind, const std::string& device, const std::string& folder, bool readOnly,
             const std::function<void()>& body) {
    if (kind == Kind::Fat32) {
        body();
        return;
    }
    // No error if the folder is already there, which happens when one test checks two targets
    // through the same TempDir.
    std::filesystem::create_directories(folder);
    switch (kind) {
        case Kind::Ext4: RunOrFail({"mount", readOnly ? "-oro" : "-orw", device, folder}); break;
        case Kind::Exfat: RunOrFail({"mount.exfat-fuse", readOnly ? "-oro" : "-orw", device, folder}); break;
        case Kind::Ntfs: RunOrFail({"ntfs-3g", readOnly ? "-oro" : "-orw", device, folder}); break;
        // Already returned above; the label keeps the switch complete.
        case Kind::Fat32: break;
    }
    // Unmounts when `body` is done, also when it leaves by an exception. The guard is made only
    // after the mount, and it ends before Mounted returns, so callers can check or image the
    // device straight afterwards with nothing mounted.
    struct Unmount {
        std::string folder;
        ~Unmount() { tarnwick::test::Run({"umount", folder}); }
    } unmount{folder};
    body();
}

void PutFiles(Kind kind, const std::string& device, const TempDir& dir) {
    const std::string folder = dir / "put";
    Mounted(kind, device, folder, false, [&] {
        for (const auto& [name, bytes] : Files()) {
            if (kind == Kind::Fat32) {
                // mtools copies from a file on the host, so the files pass one after the other
                // through this one, which is overwritten each time.
                const std::string local = dir / "one.bin";
                WriteFileBytes(local, bytes);
                // mcopy does not create folders, so the folder is made first. Only the first part
                // of the path is made: "folder/small.bin" gives "folder", and a name two folders
                // deep would need more.
                if (name.find('/') != std::string::npos)
                    Run({"mmd", "-i", device, "::" + name.substr(0, name.find('/'))});
                RunOrFail({"mcopy", "-i", device, local, "::" + name});
                continue;
            }
            std::filesystem::create_directories(std::filesystem::path(folder + "/" + name).parent_path());
            WriteFileBytes(folder + "/" + name, bytes);
        }
        if (kind != Kind::Fat32) RunOrFail({"sync", "-f", folder});
    });
    // Writes out what is still cached for the device, including what mtools wrote without a mount,
    // before the drive is read as a whole.
    RunOrFail({"sync"});
}

// Every file read back from the file system on `device` equal to the
// source's, and the file system's own check clean.
void ExpectFilesAndCheck(Kind kind, const std::string& device, const TempDir& dir, const std::string& how) {
    const std::string folder = dir / "get";
    // Mounted read-only, so that reading the files does not itself write to the file system that
    // is checked afterwards.
    Mounted(kind, device, folder, true, [&] {
        for (const auto& [name, bytes] : Files()) {
            std::string path = folder + "/" + name;
            if (kind == Kind::Fat32) {
                path = dir / "got.bin";
                // Takes away the file copied in the round before, so a copy that fails cannot be
                // compared with old bytes. Removing a file that is not there is no error.
                std::filesystem::remove(path);
                RunOrFail({"mcopy", "-n", "-i", device, "::" + name, path});
            }
            // A file that cannot be opened reads as empty and fails the comparison with 0 bytes
            // read, since no source file is empty.
            std::ifstream in(path, std::ios::binary);
            const std::vector<unsigned char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print the contents of both
            // vectors on a failure.
            EXPECT_TRUE(got == bytes) << how << ": " << name << " differs (" << got.size() << " bytes read)";
        }
    });
    // Runs after the unmount. With -n the tools report and repair nothing, so damage shows in the
    // exit code and is not mended on the way; -f makes fsck.ext4 look even where the file system
    // is marked clean.
    CommandResult check;
    switch (kind) {
        case Kind::Ext4: check = Run({"fsck.ext4", "-fn", device}); break;
        case Kind::Fat32: check = Run({"fsck.vfat", "-n", device}); break;
        case Kind::Exfat: check = Run({"fsck.exfat", "-n", device}); break;
        case Kind::Ntfs: check = Run({"ntfsfix", "-n", device}); break;
    }
    EXPECT_EQ(check.exitCode, 0) << how << ": " << check.output;
}

// Start and size are given in sectors of 512 bytes: 2048 and 114688. Table::None has no branch and
// would come out as GPT, so callers must sort it out first.
std::string TableScript(Table table, Kind kind) {
    const char* type = kind == Kind::Ext4 ? "83" : kind == Kind::Fat32 ? "c" : "7";
    const char* guid = kind == Kind::Ext4 ? "0FC63DAF-8483-4772-8E79-3D69D8477DE4" : "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
    const std::string place = "start=" + std::to_string(PartitionStart / 512) + ", size=" + std::to_string(PartitionBytes / 512);
    if (table == Table::Mbr) return "label: dos\n" + place + ", type=" + type + "\n";
    return std::string("label: gpt\n") + place + ", type=" + guid + "\n";
}

// A drive of random bytes with the table and one file system (or the file
// system over the whole drive), its files written.
struct SourceStick {
    // The order matters: the random bytes go first, as they would wipe a table or file system made
    // earlier, and the table has to exist before its partition can be formatted. Without a loop
    // device the constructor returns early and leaves `volume` empty, so tests must assert
    // loop.Ok() before they use the stick.
    SourceStick(Kind kind, Table table, const TempDir& dir) : loop(DriveBytes) {
        if (!loop.Ok()) return;
        WriteBytes(loop.Path(), 0, RandomBytes(DriveBytes, 7));
        if (table != Table::None) loop.Partition(TableScript(table, kind));
        volume = table == Table::None ? loop.Path() : loop.PartitionPath(1);
        MakeFileSystem(kind, volume);
        PutFiles(kind, volume, dir);
    }
    LoopDevice loop;
    // The device that holds the file system: the first partition, or the drive itself when there
    // is no table.
    std::string volume;
};

// A drive as a user's old stick is: random bytes everywhere.
struct RandomStick {
    RandomStick() : loop(DriveBytes) {
        // The seed differs from the source's 7. With equal seeds a gap that was never written
        // would still compare equal to the source.
        if (loop.Ok()) WriteBytes(loop.Path(), 0, RandomBytes(DriveBytes, 99));
    }
    LoopDevice loop;
};

CommandResult Cli(const std::string& drive, const std::vector<std::string>& arguments) {
    // The variable is set through env for this one process, so each call names its own drive and
    // the test process keeps its environment.
    std::vector<std::string> argv{"env", "TARNWICK_TEST_DRIVES=" + drive, TARNWICK_CLI};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Run(argv);
}

// The bytes outside the file system, where the tables and the gaps lie.
void ExpectOutsideEqual(const std::vector<unsigned char>& source, const std::string& target, Table table,
                        const std::string& how) {
    // Without a table the file system covers the drive and no bytes are left to compare. Otherwise
    // `source` must hold the full DriveBytes, as the ranges below are cut from it by fixed
    // offsets.
    if (table == Table::None) return;
    const std::vector<unsigned char> written = ReadAllDirect(target, DriveBytes);
    // Must come before the comparisons, which step the iterators of `written` up to 57 MiB and on
    // to the drive's end. A failure leaves only this function; the calling test goes on.
    ASSERT_EQ(written.size(), DriveBytes);
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + PartitionStart, written.begin()))
        << how << ": the table area and the gap before the partition";
    // Covers 57 MiB to 80 MiB, which includes the backup table that GPT keeps in the last sectors.
    EXPECT_TRUE(std::equal(source.begin() + PartitionStart + PartitionBytes, source.end(),
                           written.begin() + PartitionStart + PartitionBytes))
        << how << ": the gap after the partition and the table at the end";
}

struct Case {
    Kind kind;
    Table table;
};

// gtest needs a distinct name for each parameter. Kind and table together give one, such as
// "FAT32Gpt" or "ext4WholeDrive".
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    const char* table = info.param.table == Table::Mbr ? "Mbr" : info.param.table == Table::Gpt ? "Gpt" : "WholeDrive";
    std::string kind = KindName(info.param.kind);
    return kind + table;
}

class RestoredFiles : public testing::TestWithParam<Case> {};

TEST_P(RestoredFiles, AreExactThroughTheMapAndThroughBmaptool) {
    TARNWICK_REQUIRE_LOOP();
    const Case c = GetParam();
    std::string missing;
    if (!HaveToolsFor(c.kind, missing)) GTEST_SKIP() << "needs" << missing;
    // Declared before the sticks, so it is destroyed after them.
    TempDir dir;
    SourceStick source(c.kind, c.table, dir);
    ASSERT_TRUE(source.loop.Ok());
    // Taken once, before the first image is made, and used as the reference for both ways back.
    const std::vector<unsigned char> sourceBytes = ReadAllDirect(source.loop.Path(), DriveBytes);

    // Created with its header and map, written back by the map.
    const std::string image = dir / "stick.bin";
    const CommandResult created = Cli(source.loop.Path(), {"create", "--yes", image, source.loop.Path()});
    ASSERT_EQ(created.exitCode, 0) << created.output;
    RandomStick target;
    ASSERT_TRUE(target.loop.Ok());
    const CommandResult written = Cli(target.loop.Path(), {"write", "--yes", image, target.loop.Path()});
    ASSERT_EQ(written.exitCode, 0) << written.output;
    // The write command is given no map, so this shows that it found the one beside the image by
    // its name, stick.bin.bmap.
    EXPECT_NE(written.output.find("Using block map " + image + ".bmap"), std::string::npos) << written.output;
    EXPECT_NE(written.output.find("Block map " + image +
                                  ".bmap leaves out only free space of the drive's file systems: those blocks need "
                                  "no check."),
              std::string::npos)
        << written.output;
    EXPECT_NE(written.output.find("[MATCHED]"), std::string::npos) << written.output;
    // The target was random until now and got its table from the write, so its partition can be
    // opened only after the nodes are added.
    if (c.table != Table::None) target.loop.AddPartitionNodes();
    ExpectFilesAndCheck(c.kind, c.table == Table::None ? target.loop.Path() : target.loop.PartitionPath(1), dir,
                        "written by its map");
    ExpectOutsideEqual(sourceBytes, target.loop.Path(), c.table, "written by its map");

    // A plain image and its map, copied back by bmaptool.
    const std::string plain = dir / "stick.img";
    // bmaptool takes the map's block numbers as positions in the image file, so a header in front
    // would shift all the data. That is why this pass uses a plain image.
    const CommandResult createdPlain = Cli(source.loop.Path(), {"create", "--plain", "--yes", plain, source.loop.Path()});
    ASSERT_EQ(createdPlain.exitCode, 0) << createdPlain.output;
    // A fresh random drive, because the first target already holds the right data and would hide
    // blocks that bmaptool did not copy.
    RandomStick copy;
    ASSERT_TRUE(copy.loop.Ok());
    RunOrFail({"bmaptool", "copy", "--bmap", plain + ".bmap", plain, copy.loop.Path()});
    if (c.table != Table::None) copy.loop.AddPartitionNodes();
    ExpectFilesAndCheck(c.kind, c.table == Table::None ? copy.loop.Path() : copy.loop.PartitionPath(1), dir,
                        "copied by bmaptool");
    ExpectOutsideEqual(sourceBytes, copy.loop.Path(), c.table, "copied by bmaptool");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RestoredFiles,
                         testing::Values(Case{Kind::Ext4, Table::Mbr}, Case{Kind::Ext4, Table::Gpt},
                                         Case{Kind::Fat32, Table::Mbr}, Case{Kind::Fat32, Table::Gpt},
                                         Case{Kind::Exfat, Table::Mbr}, Case{Kind::Exfat, Table::Gpt},
                                         Case{Kind::Ntfs, Table::Mbr}, Case{Kind::Ntfs, Table::Gpt},
                                         Case{Kind::Ext4, Table::None}),
                         CaseName);

// Finds a number between its tags with blanks around it allowed, as in "<BlockSize> 4096
// </BlockSize>". A missing or non-numeric field gives 0, which the tests here tell from a real
// value because they expect more than 0.
uint64_t MapField(const std::string& map, const std::string& field) {
    std::smatch found;
    const std::regex pattern("<" + field + ">\\s*(\\d+)\\s*</" + field + ">");
    if (!std::regex_search(map, found, pattern)) return 0;
    return std::stoull(found[1].str());
}

// Takes the first match, with upper and lower case told apart: "Block count" does not hit the line
// "Reserved block count". `field` goes into the pattern as it is, so it must hold no regex
// characters.
uint64_t DumpField(const std::string& dump, const std::string& field) {
    std::smatch found;
    const std::regex pattern(field + ":\\s*(\\d+)");
    if (!std::regex_search(dump, found, pattern)) return 0;
    return std::stoull(found[1].str());
}

TEST(FileSystemMap, MostlyEmptyExt4MapsItsUsedBlocksAndWhatLiesOutsideIt) {
    TARNWICK_REQUIRE_LOOP();
    std::string missing;
    if (!HaveToolsFor(Kind::Ext4, missing)) GTEST_SKIP() << "needs" << missing;
    TempDir dir;
    SourceStick source(Kind::Ext4, Table::Gpt, dir);
    ASSERT_TRUE(source.loop.Ok());
    const std::string dump = RunOrFail({"dumpe2fs", "-h", source.volume});
    const uint64_t blockSize = DumpField(dump, "Block size");
    // Counted by dumpe2fs and not by the code under test, so the two can disagree. If the fields
    // are not found they read as 0 and the next line stops the test.
    const uint64_t usedBytes = (DumpField(dump, "Block count") - DumpField(dump, "Free blocks")) * blockSize;
    ASSERT_GT(usedBytes, 0u) << dump;

    const std::string image = dir / "stick.bin";
    const CommandResult created = Cli(source.loop.Path(), {"create", "--yes", image, source.loop.Path()});
    ASSERT_EQ(created.exitCode, 0) << created.output;
    // The fallback that maps a partition whole would still give a correct image, so its message
    // must be absent for the sizes below to mean anything.
    EXPECT_EQ(created.output.find("is not read for free space"), std::string::npos) << created.output;
    const std::string map = ReadTextFile(image + ".bmap");
    // Has to hold before the count is multiplied by 4096 in the next step.
    ASSERT_EQ(MapField(map, "BlockSize"), 4096u) << map;
    const uint64_t mappedBytes = MapField(map, "MappedBlocksCount") * 4096;
    // Fewer mapped bytes than used ones would mean that data was left out. The upper limit adds
    // the 24 MiB outside the partition, which are no file system's free space and so are copied.
    EXPECT_GE(mappedBytes, usedBytes);
    EXPECT_LE(mappedBytes, usedBytes + (DriveBytes - PartitionBytes))
        << "used " << usedBytes << ", outside the partition " << DriveBytes - PartitionBytes;
    EXPECT_NE(map.find("<UnmappedBlocks> free space </UnmappedBlocks>"), std::string::npos) << map;
}

// How a stick's one ext4 partition is spoilt before it is backed up; the
// mount, where there is one, is held while the image is made.
struct Spoilt {
    const char* name;
    // Gets the finished stick, files included. A case that mounts must use the folder "held" in
    // the TempDir, as that is the one the test unmounts.
    std::function<void(SourceStick&, const TempDir&)> spoil;
};

// Runs dumpe2fs without -h, because the bitmap places are listed with the block groups and not in
// the header. The first match is the first group's; without one the result is empty, which the
// caller has to test before converting it.
std::string ReadFirstBlockBitmapAt(const std::string& device) {
    const std::string dump = RunOrFail({"dumpe2fs", device});
    std::smatch found;
    const std::regex pattern("Block bitmap at (\\d+)");
    return std::regex_search(dump, found, pattern) ? found[1].str() : std::string();
}

// Each entry is applied to a new stick, so the faults do not add up. The first one clears the
// clean flag in the superblock and leaves all else intact.
const Spoilt SpoiltCases[] = {
    {"NotCleanlyUnmounted",
     [](SourceStick& s, const TempDir&) { RunOrFail({"debugfs", "-w", "-R", "ssv state 0", s.volume}); }},
    {"JournalNeedsRecovery",
     [](SourceStick& s, const TempDir&) {
         // Sets only the flag: a file system whose journal is still to be replayed may have
         // bitmaps that are out of date.
         RunOrFail({"debugfs", "-w", "-R", "feature needs_recovery", s.volume});
     }},
    {"BlockBitmapDamaged",
     [](SourceStick& s, const TempDir&) {
         const std::string block = ReadFirstBlockBitmapAt(s.volume);
         // Inside a lambda this leaves only the lambda, but it keeps std::stoull from throwing on
         // an empty text.
         ASSERT_FALSE(block.empty());
         // The number counts blocks from the start of the volume, so times 4096 it is the byte
         // offset of the bitmap. The random bytes no longer tell which blocks are in use.
         WriteBytes(s.volume, std::stoull(block) * 4096, RandomBytes(4096, 11));
     }},
    {"LargerThanItsPartition",
     [](SourceStick& s, const TempDir&) {
         // Writes a new table with the same start and half the size, 57344 sectors or 28 MiB,
         // while the superblock still describes 56 MiB.
         s.loop.Partition("label: dos\nstart=" + std::to_string(PartitionStart / 512) +
                          ", size=" + std::to_string(PartitionBytes / 2 / 512) + ", type=83\n");
     }},
    {"NoFileSystem",
     [](SourceStick& s, const TempDir&) { WriteBytes(s.volume, 0, RandomBytes(2 * MiB, 12)); }},
    {"MountedForWriting",
     [](SourceStick& s, const TempDir& dir) {
         const std::string folder = dir / "held";
         std::filesystem::create_directories(folder);
         // Mounted for writing by default and left mounted on purpose, so the image is made while
         // the file system is in use.
         RunOrFail({"mount", s.volume, folder});
     }},
};

TEST(FileSystemMap, SpoiltFileSystemIsMappedWholeAndSaysSoOnce) {
    TARNWICK_REQUIRE_LOOP();
    std::string missing;
    if (!HaveToolsFor(Kind::Ext4, missing)) GTEST_SKIP() << "needs" << missing;
    for (const Spoilt& spoilt : SpoiltCases) {
        SCOPED_TRACE(spoilt.name);
        TempDir dir;
        SourceStick source(Kind::Ext4, Table::Mbr, dir);
        ASSERT_TRUE(source.loop.Ok());
        spoilt.spoil(source, dir);
        // Declared after the stick and the TempDir, so it runs first and the mount is gone before
        // either is torn down. In the cases that mount nothing umount fails, and its result is
        // ignored.
        struct Unmount {
            std::string folder;
            // The qualified name is needed: inside a TEST body a bare Run would find the member of
            // testing::Test.
            ~Unmount() { tarnwick::test::Run({"umount", folder}); }
        } unmount{dir / "held"};

        const std::string image = dir / "stick.bin";
        const CommandResult created = Cli(source.loop.Path(), {"create", "--yes", image, source.loop.Path()});
        // A file system that cannot be read for free space is no error: the image is still made
        // and the command succeeds.
        ASSERT_EQ(created.exitCode, 0) << created.output;
        const std::string line =
            "Partition 1 of " + source.loop.Path() + " (Disk 0) is not read for free space: all of its blocks are copied.";
        size_t count = 0;
        // Counts the places where the line occurs, since a single find could not tell one message
        // from a repeated one.
        for (size_t at = created.output.find(line); at != std::string::npos; at = created.output.find(line, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << created.output;
        const std::string map = ReadTextFile(image + ".bmap");
        // 20480 blocks, the drive from its first byte to its last, so nothing inside the partition
        // was left out.
        EXPECT_EQ(MapField(map, "MappedBlocksCount"), DriveBytes / 4096) << map;
    }
}

// The blocks a map may leave out lie wholly in free space: a block partly
// in use stays mapped; the drive's last block, cut short, counts whole.
TEST(FileSystemMap, OnlyBlocksWhollyInFreeSpaceAreLeftOut) {
    // 41472 bytes: ten full blocks, 0 to 9, and block 10 with only 512 bytes, from 40960 to the
    // end.
    constexpr uint64_t Size = 10 * 4096 + 512;
    const struct {
        // Offset and length in bytes. A start is rounded up to a block and an end down: {100,
        // 8192} ends at 8292, so only block 1, bytes 4096 to 8191, lies wholly inside.
        std::vector<ByteExtent> free;
        // First and last block, both included. {36864, 4608} ends exactly at the drive's end and
        // gives 9 to 10, while {40960, 100} covers just part of the short block and gives none.
        std::vector<BlockSpan> blocks;
    } cases[] = {
        {{{4096, 8192}}, {{1, 2}}},
        {{{100, 8192}}, {{1, 1}}},
        {{{0, 4095}, {8192, 4096 + 4095}}, {{2, 2}}},
        {{{36864, 4096 + 512}}, {{9, 10}}},
        {{{40960, 100}}, {}},
        {{{4096, 4096}, {8193, 8191}}, {{1, 1}, {3, 3}}},
    };
    for (const auto& c : cases) EXPECT_EQ(BlocksWhollyInside(c.free, Size, 4096), c.blocks);
}

}  // namespace
}  // namespace tarnwick::test
