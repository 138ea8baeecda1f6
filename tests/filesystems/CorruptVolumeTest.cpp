// The used-block readers on damaged copies of fresh volumes: each field
// flipped to what no sound file system holds gives Unreadable (or Dirty,
// where the file system says it was not left clean) with its reason, and
// no read past the volume's end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>

#include "filesystems/OnDisk.h"
#include "filesystems/UsedBlocks.h"
#include "tests/filesystems/TestVolumes.h"

namespace tarnwick::test {
namespace {

using ondisk::Le16;
using ondisk::Le32;
using ondisk::Le64;

// Writes the low byte first whatever the host's own order, and needs no alignment of p: 0x1234 is
// stored as 34 12.
void Put16(unsigned char* p, uint16_t v) {
    for (int i = 0; i < 2; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// FAT: where the first FAT begins.
uint64_t FatAt(const Bytes& v) { return uint64_t{Le16(v.data() + 14)} * Le16(v.data() + 11); }

// exFAT: the boot checksum written again after a change to the boot sector.
void ExfatChecksum(Bytes& v) {
    // The sector size is read from the volume as it now stands, so a case that changes it moves
    // the checksum too: with v[108] at 8, the sum covers 11 * 256 = 2816 bytes and lands in bytes
    // 2816 to 3071.
    const size_t sector = size_t{1} << v[108];
    uint32_t sum = 0;
    // A 32-bit rotate right by one, then the byte added. Bytes 106, 107 and 112 are the volume
    // flags and the percentage in use, which the format leaves out of the sum because they change
    // while the volume is in use. That is why the VolumeDirty and MediaFailure cases need no new
    // checksum.
    for (size_t i = 0; i < 11 * sector; ++i)
        if (i != 106 && i != 107 && i != 112) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + v[i];
    // The twelfth sector holds nothing but the sum repeated, 128 times in a sector of 512 bytes.
    for (size_t at = 11 * sector; at < 12 * sector; at += 4) Put32(v.data() + at, sum);
}
// Both boot sector bytes are powers of two, so their sum is the shift: 9 and 3 give 1 << 12, or
// 4096 bytes.
uint64_t ExfatClusterBytes(const Bytes& v) { return uint64_t{1} << (v[108] + v[109]); }
// Clusters are numbered from 2, so cluster 2 lies at the very start of the heap. Cluster must be
// at least 2, since the unsigned subtraction would wrap below that.
uint64_t ExfatClusterAt(const Bytes& v, uint32_t cluster) {
    return (uint64_t{Le32(v.data() + 88)} << v[108]) + (cluster - 2) * ExfatClusterBytes(v);
}
// The root folder's first entry of `type`.
unsigned char* ExfatRootEntry(Bytes& v, uint8_t type) {
    // The search covers one cluster of the root folder and does not follow its chain, which is
    // enough for a fresh volume. Entries are 32 bytes long, with the type in the first byte.
    const uint64_t root = ExfatClusterAt(v, Le32(v.data() + 96));
    for (uint64_t at = root; at < root + ExfatClusterBytes(v); at += 32)
        if (v[at] == type) return v.data() + at;
    // This failure does not stop the test, so a pointer inside the buffer is still returned for
    // the caller to write through.
    ADD_FAILURE() << "no root entry of type " << int{type};
    return v.data() + root;
}

// NTFS: a record of a fresh volume's MFT (which lies whole at the boot
// sector's MFT cluster) changed as its readers see it, its update sequence
// put back around the change.
void ChangeNtfsRecord(Bytes& v, uint64_t number, const std::function<void(unsigned char*)>& change) {
    // Works in three steps: the sectors' real last bytes are put back, change edits the plain
    // record, and the sector ends are stamped again. An edit made directly on the raw bytes could
    // hit a stamp instead of the data it stands for.
    const uint64_t clusterBytes = uint64_t{Le16(v.data() + 11)} * v[13];
    // The byte is signed: a positive value counts clusters per record, a negative one gives the
    // power of two in bytes. 0xF6 is -10, so records are 1 << 10 = 1024 bytes; 2 with clusters of
    // 512 bytes gives the same.
    const int8_t perRecord = static_cast<int8_t>(v[64]);
    const uint64_t recordBytes = perRecord > 0 ? clusterBytes * perRecord : uint64_t{1} << -perRecord;
    unsigned char* r = v.data() + Le64(v.data() + 48) * clusterBytes + number * recordBytes;
    // The count includes the sequence number itself, so the loops start at 1. A record of 1024
    // bytes has a count of 3, and the two stamps lie at bytes 510 and 1022.
    const unsigned sequence = Le16(r + 4), count = Le16(r + 6);
    for (unsigned i = 1; i < count; ++i) std::memcpy(r + i * 512 - 2, r + sequence + 2 * i, 2);
    change(r);
    // The new last bytes must be saved into the array before the sequence number overwrites them.
    // The result is a record that passes as whole, so that the reader gets as far as the changed
    // field.
    for (unsigned i = 1; i < count; ++i) {
        std::memcpy(r + sequence + 2 * i, r + i * 512 - 2, 2);
        std::memcpy(r + i * 512 - 2, r + sequence, 2);
    }
}
// The first attribute of `type` in a record.
unsigned char* NtfsAttribute(unsigned char* r, uint32_t type) {
    // The walk steps by each attribute's own length and ends at the type sought, at the end marker
    // 0xFFFFFFFF, or at a length of 0, which would otherwise keep it in place for good.
    size_t at = Le16(r + 20);
    while (Le32(r + at) != type && Le32(r + at) != 0xFFFFFFFF && Le32(r + at + 4) != 0) at += Le32(r + at + 4);
    // A type that is not found fails the test but does not end it; the caller then gets the place
    // where the walk stopped.
    EXPECT_EQ(Le32(r + at), type) << "no attribute of type " << type;
    return r + at;
}
// Holds for a non-resident attribute, where offset 32 gives the start of the run list. A resident
// one has no run list.
unsigned char* NtfsRunList(unsigned char* attribute) { return attribute + Le16(attribute + 32); }

// One row of the table: a volume kind, the change made to a sound copy of it, and what the reader
// must then answer. The two functions at the end are evaluated after the change, on the changed
// bytes.
struct Damage {
    const char* kind;
    const char* what;
    std::function<void(Bytes&)> change;
    UsedBlocksOutcome outcome;
    const char* reason;  // a part of the reason given
    // The volume's size as the reader is told it, and a byte no read of it
    // may cover (as a bad sector), from the changed volume.
    std::function<uint64_t(const Bytes&)> volumeSize = [](const Bytes& v) { return v.size(); };
    // The default lies beyond the end of any volume here, so no read that stays within the volume
    // can cover it.
    std::function<uint64_t(const Bytes&)> failAt = [](const Bytes&) { return ~uint64_t{0}; };
};

constexpr auto Unreadable = UsedBlocksOutcome::Unreadable;
constexpr auto Dirty = UsedBlocksOutcome::Dirty;

// Built on the first call and kept. Cases that alter a checksummed or stamped structure repair it
// afterwards, so that the field itself is what the reader has to refuse.
const std::vector<Damage>& Damages() {
    static const std::vector<Damage> damages{
        // FAT
        {"FAT16", "cluster size 0", [](Bytes& v) { v[13] = 0; }, Unreadable, "cluster size"},
        {"FAT16", "cluster size 3 sectors", [](Bytes& v) { v[13] = 3; }, Unreadable, "cluster size"},
        {"FAT16", "sector size 100", [](Bytes& v) { Put16(&v[11], 100); }, Unreadable, "sector size"},
        {"FAT16", "no FAT", [](Bytes& v) { v[16] = 0; }, Unreadable, "no FAT"},
        {"FAT16", "sectors past the volume's end",
         [](Bytes& v) {
             // The 16-bit sector count must be 0 for the 32-bit one at byte 32 to apply.
             // 0x00FFFFFF sectors of 512 bytes come to nearly 8 GiB, on a volume of 32 MiB.
             Put16(&v[19], 0);
             Put32(&v[32], 0x00FFFFFF);
         },
         Unreadable, "larger than its volume"},
        {"FAT16", "reserved sectors over the whole volume", [](Bytes& v) { Put16(&v[14], 0xFFFF); }, Unreadable,
         "do not fit"},
        {"FAT16", "no root folder", [](Bytes& v) { Put16(&v[17], 0); }, Unreadable, "root folder"},
        {"FAT16", "a FAT too short for its clusters", [](Bytes& v) { Put16(&v[22], 1); }, Unreadable, "too small"},
        {"FAT16", "FAT entry 1 not marked clean", [](Bytes& v) { v[FatAt(v) + 3] &= 0x7F; }, Dirty,
         "not unmounted cleanly"},
        {"FAT16", "FAT entry 1 marks a disk error", [](Bytes& v) { v[FatAt(v) + 3] &= 0xBF; }, Dirty, "disk error"},
        {"FAT16", "the boot sector's dirty flag", [](Bytes& v) { v[37] |= 1; }, Dirty, "not unmounted cleanly"},
        {"FAT32", "FAT entry 1 not marked clean", [](Bytes& v) { v[FatAt(v) + 7] &= 0xF7; }, Dirty,
         "not unmounted cleanly"},
        {"FAT32", "the boot sector's dirty flag", [](Bytes& v) { v[65] |= 1; }, Dirty, "not unmounted cleanly"},
        {"FAT32", "root folder at cluster 0", [](Bytes& v) { Put32(&v[44], 0); }, Unreadable, "root folder"},
        {"FAT32", "FAT size 0", [](Bytes& v) { Put32(&v[36], 0); }, Unreadable, "no size"},
        {"FAT32", "active FAT 5 of 2", [](Bytes& v) { Put16(&v[40], 0x85); }, Unreadable, "active FAT"},
        {"FAT12", "an unknown media type", [](Bytes& v) { v[21] = 0x12; }, Unreadable, "media"},
        {"FAT12", "an unknown media type and no FAT name", [](Bytes& v) {
             // The media type alone still gives Unreadable, as the case above shows. With byte 38
             // cleared as well, the boot sector no longer vouches for the FAT name after it, and
             // the volume is not taken for FAT at all.
             v[21] = 0x12;
             v[38] = 0;
         },
         UsedBlocksOutcome::NotThisKind, ""},
        {"FAT12", "a volume half the file system's size", [](Bytes&) {}, Unreadable, "larger than its volume",
         [](const Bytes& v) { return v.size() / 2; }},
        {"FAT12", "a FAT that cannot be read", [](Bytes&) {}, Unreadable, "FAT cannot be read",
         [](const Bytes& v) { return v.size(); }, [](const Bytes& v) { return FatAt(v) + 100; }},

        // exFAT
        {"exFAT", "VolumeDirty", [](Bytes& v) { v[106] |= 2; }, Dirty, "not unmounted cleanly"},
        {"exFAT", "MediaFailure", [](Bytes& v) { v[106] |= 4; }, Dirty, "media failure"},
        {"exFAT", "a boot sector not matching its checksum", [](Bytes& v) { v[100] ^= 0xFF; }, Unreadable,
         "checksum"},
        {"exFAT", "sectors of 256 bytes",
         [](Bytes& v) {
             v[108] = 8;
             // The checksum must match again here and in the cases below, or the mismatch could be
             // what the reader refuses.
             ExfatChecksum(v);
         },
         Unreadable, "sector or cluster size"},
        {"exFAT", "clusters of 64 MiB",
         [](Bytes& v) {
             // Makes the two shifts add up to 26 whatever the sector size: with 9 for the sector,
             // 17 is stored, and 1 << 26 is 64 MiB. The format's limit is 32 MiB.
             v[109] = 26 - v[108];
             ExfatChecksum(v);
         },
         Unreadable, "sector or cluster size"},
        {"exFAT", "a volume length past the volume's end",
         [](Bytes& v) {
             Put64(&v[72], Le64(&v[72]) * 2);
             ExfatChecksum(v);
         },
         Unreadable, "larger than its volume"},
        {"exFAT", "a FAT inside the boot regions",
         [](Bytes& v) {
             // The main and the backup boot region take 12 sectors each, so a FAT at sector 4 lies
             // inside the first.
             Put32(&v[80], 4);
             ExfatChecksum(v);
         },
         Unreadable, "overlap"},
        {"exFAT", "more clusters than the heap holds",
         [](Bytes& v) {
             // The volume length stays as it was, so the heap has no room for the added clusters.
             Put32(&v[92], Le32(&v[92]) * 16);
             ExfatChecksum(v);
         },
         Unreadable, "cluster heap"},
        {"exFAT", "three FATs",
         [](Bytes& v) {
             v[110] = 3;
             ExfatChecksum(v);
         },
         Unreadable, "number of FATs"},
        {"exFAT", "a root folder outside the heap",
         [](Bytes& v) {
             // The lowest cluster number in the heap is 2.
             Put32(&v[96], 1);
             ExfatChecksum(v);
         },
         Unreadable, "root folder lies outside"},
        {"exFAT", "an allocation bitmap shorter than the heap", [](Bytes& v) { Put64(ExfatRootEntry(v, 0x81) + 24, 1); },
         Unreadable, "shorter"},
        {"exFAT", "an allocation bitmap outside the heap",
         [](Bytes& v) { Put32(ExfatRootEntry(v, 0x81) + 20, 0xFFFFFF00); }, Unreadable, "chain is broken"},
        {"exFAT", "a root folder without an allocation bitmap", [](Bytes& v) { *ExfatRootEntry(v, 0x81) = 0; },
         Unreadable, "no allocation bitmap"},
        {"exFAT", "a root folder whose cluster chain loops",
         [](Bytes& v) {
             // Every entry in use but none the bitmap's, and the root's
             // cluster its own successor.
             const uint32_t root = Le32(&v[96]);
             std::memset(&v[ExfatClusterAt(v, root)], 0x85, ExfatClusterBytes(v));
             // FAT entries are 4 bytes and indexed by cluster number, while the FAT's own offset
             // is in sectors: for a root at cluster 5, the entry lies 20 bytes into the FAT.
             Put32(&v[(uint64_t{Le32(&v[80])} << v[108]) + root * 4], root);
         },
         Unreadable, "loops"},
        {"exFAT", "an allocation bitmap that cannot be read", [](Bytes&) {}, Unreadable, "bitmap cannot be read",
         [](const Bytes& v) { return v.size(); },
         [](const Bytes& v) {
             // ExfatRootEntry takes a volume it may change, and this one is const. The copy has
             // the same layout, so the offset found in it holds for the original.
             Bytes copy = v;
             return ExfatClusterAt(v, Le32(ExfatRootEntry(copy, 0x81) + 20));
         }},

        // NTFS
        {"NTFS", "cluster size 0", [](Bytes& v) { v[13] = 0; }, Unreadable, "cluster size"},
        {"NTFS", "sector size 100", [](Bytes& v) { Put16(&v[11], 100); }, Unreadable, "sector size"},
        {"NTFS", "sectors past the volume's end", [](Bytes& v) { Put64(&v[40], Le64(&v[40]) * 2); }, Unreadable,
         "larger than its volume"},
        {"NTFS", "the MFT past the volume's end", [](Bytes& v) { Put64(&v[48], uint64_t{1} << 40); }, Unreadable,
         "outside the volume"},
        {"NTFS", "MFT records of 0 bytes", [](Bytes& v) { v[64] = 0; }, Unreadable, "record size"},
        {"NTFS", "the volume's dirty flag",
         [](Bytes& v) {
             // Record 3 is $Volume, and attribute 0x70 its volume information. The attribute is
             // resident: offset 20 gives the start of its value, whose flags begin at byte 10,
             // with the dirty flag in the lowest bit.
             ChangeNtfsRecord(v, 3, [](unsigned char* r) {
                 unsigned char* a = NtfsAttribute(r, 0x70);
                 a[Le16(a + 20) + 10] |= 1;
             });
         },
         Dirty, "dirty"},
        {"NTFS", "a torn first MFT record",
         [](Bytes& v) { v[Le64(&v[48]) * Le16(&v[11]) * v[13] + 510] ^= 0xFF; }, Unreadable, "first record"},
        {"NTFS", "an attribute of length 0 in $MFT",
         [](Bytes& v) { ChangeNtfsRecord(v, 0, [](unsigned char* r) { Put32(r + Le16(r + 20) + 4, 0); }); },
         Unreadable, "damaged record"},
        {"NTFS", "a $MFT run longer than the volume",
         [](Bytes& v) {
             ChangeNtfsRecord(v, 0, [](unsigned char* r) {
                 unsigned char* run = NtfsRunList(NtfsAttribute(r, 0x80));
                 // The low half of a run's first byte says how many bytes its length takes. Two
                 // such bytes become 0x7F7F, or 32639 clusters, about 127 MiB at 4096 bytes a
                 // cluster.
                 std::memset(run + 1, 0x7F, run[0] & 0x0F);
             });
         },
         Unreadable, "outside the volume"},
        {"NTFS", "a $Bitmap run past the volume's end",
         [](Bytes& v) {
             ChangeNtfsRecord(v, 6, [](unsigned char* r) {
                 unsigned char* run = NtfsRunList(NtfsAttribute(r, 0x80));
                 // The run's start follows its length, and the high half of the first byte gives
                 // its size. It is a signed number, so 0x7F as the top byte keeps it positive and
                 // sends the run past the end, not before the beginning.
                 std::memset(run + 1 + (run[0] & 0x0F), 0x7F, run[0] >> 4);
             });
         },
         Unreadable, "outside the volume"},
        {"NTFS", "a $Bitmap shorter than the clusters",
         [](Bytes& v) { ChangeNtfsRecord(v, 6, [](unsigned char* r) { Put64(NtfsAttribute(r, 0x80) + 48, 1); }); },
         Unreadable, "shorter"},
        {"NTFS", "a $Bitmap record not in use",
         [](Bytes& v) { ChangeNtfsRecord(v, 6, [](unsigned char* r) { Put16(r + 22, 0); }); }, Unreadable,
         "not in use"},
        {"NTFS", "a $Bitmap that cannot be read", [](Bytes&) {}, Unreadable, "$Bitmap cannot be read",
         [](const Bytes& v) { return v.size(); },
         [](const Bytes& v) {
             Bytes copy = v;
             uint64_t lcn = 0;
             // ChangeNtfsRecord serves here to read: the function only picks out the first run's
             // start, with the sector ends put back as the reader would see them.
             ChangeNtfsRecord(copy, 6, [&](unsigned char* r) {
                 const unsigned char* run = NtfsRunList(NtfsAttribute(r, 0x80));
                 const unsigned lengthBytes = run[0] & 0x0F, offsetBytes = run[0] >> 4;
                 // Put together from the low byte up: 34 12 gives 0x1234. A first run's start
                 // counts from cluster 0, so it needs no earlier run added to it.
                 for (unsigned i = 0; i < offsetBytes; ++i) lcn |= uint64_t{run[1 + lengthBytes + i]} << (8 * i);
             });
             return lcn * Le16(&v[11]) * v[13];
         }},
    };
    return damages;
}

TEST(CorruptVolumeTest, DamagedFieldsGiveTheirOutcomeAndReason) {
    TempDir dir;
    // Sound volumes by kind, so that mkfs runs once for a kind and not for each of its cases.
    std::map<std::string, Bytes> fresh;
    for (const Damage& damage : Damages()) {
        const VolumeKind& kind = KindNamed(damage.kind);
        if (!fresh.count(kind.name)) {
            // A missing tool fails the test instead of skipping it quietly, and the cases of other
            // kinds still run.
            if (!HaveTool(kind.mkfs[0])) {
                ADD_FAILURE() << "needs " << kind.mkfs[0];
                continue;
            }
            MakeVolume(kind, dir / kind.name);
            fresh[kind.name] = ReadWholeFile(dir / kind.name);
            const Bytes& sound = fresh[kind.name];
            // The undamaged volume must be readable first, or a refusal later would say nothing
            // about the damage.
            ASSERT_EQ(kind.reader(BoundedRead(sound), sound.size()).outcome, UsedBlocksOutcome::Read) << kind.name;
        }
        // A fresh copy for each case, so that no damage carries over to the next.
        Bytes volume = fresh[kind.name];
        damage.change(volume);
        // The reader may be told a size smaller than the buffer, while BoundedRead keeps to the
        // buffer's own size.
        const UsedBlocks result =
            kind.reader(BoundedRead(volume, damage.failAt(volume)), damage.volumeSize(volume));
        const std::string what = std::string(damage.kind) + ", " + damage.what;
        EXPECT_EQ(result.outcome, damage.outcome) << what << ": " << result.reason;
        EXPECT_NE(result.reason.find(damage.reason), std::string::npos) << what << ": " << result.reason;
        EXPECT_EQ(result.fileSystem, kind.fileSystem) << what;
        // A refused volume must not hand out a partial list of extents that a caller could take
        // for the whole.
        EXPECT_TRUE(result.used.empty()) << what;
    }
}


// Bytes flipped at random in what a reader reads of a sound volume: each
// outcome is whole (a reason with every refusal, extents within the volume)
// and no read goes past the end. Under the sanitizers this also shows that
// no field read from the volume leads outside a buffer.
TEST(CorruptVolumeTest, RandomFlipsInWhatTheReaderReadsStayInBounds) {
    TempDir dir;
    for (const VolumeKind& kind : VolumeKinds()) {
        // A kind with no reader, such as ext4, has nothing to test here.
        if (!kind.reader) continue;
        const char* name = kind.name.c_str();
        if (!HaveTool(kind.mkfs[0])) {
            ADD_FAILURE() << "needs " << kind.mkfs[0];
            continue;
        }
        MakeVolume(kind, dir / kind.name);
        Bytes volume = ReadWholeFile(dir / kind.name);
        std::vector<ByteExtent> looked;
        // Holds the volume by reference, so the flips made below in place are what later reads
        // return.
        const VolumeRead bounded = BoundedRead(volume);
        // Notes the ranges the reader asks for on the sound volume. The later rounds read through
        // bounded, so the list stays as this first run left it.
        const VolumeRead recording = [&](uint64_t offset, void* buffer, size_t length) {
            AddExtent(looked, offset, length);
            return bounded(offset, buffer, length);
        };
        ASSERT_EQ(kind.reader(recording, volume.size()).outcome, UsedBlocksOutcome::Read) << name;

        // The seed is fixed and set anew for each kind, so a failing round comes up again on the
        // next run with the same volume.
        std::mt19937 random(7);
        for (int round = 0; round < 400; ++round) {
            std::vector<std::pair<uint64_t, unsigned char>> saved;
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
                const ByteExtent& e = looked[random() % looked.size()];
                // Most often among the first bytes of a structure, where its
                // fields are.
                const uint64_t span = random() % 2 ? std::min<uint64_t>(e.length, 128) : e.length;
                const uint64_t at = e.offset + random() % span;
                // The old byte is saved before it is overwritten, with one entry per flip even
                // when two hit the same place.
                saved.emplace_back(at, volume[at]);
                // Half the time a whole random byte, which may equal the old one, and otherwise a
                // single bit turned: 0x80 with bit 3 becomes 0x88.
                volume[at] = random() % 2 ? static_cast<unsigned char>(random()) : volume[at] ^ (1u << random() % 8);
            }
            const UsedBlocks result = kind.reader(bounded, volume.size());
            // A flip may fall on a byte that does not matter, so Read is accepted, provided that
            // its extents end within the volume.
            if (result.outcome == UsedBlocksOutcome::Read) {
                for (const ByteExtent& e : result.used) EXPECT_LE(e.offset + e.length, volume.size()) << name;
            } else if (result.outcome != UsedBlocksOutcome::NotThisKind) {
                EXPECT_FALSE(result.reason.empty()) << name << ", round " << round;
            }
            // Undone from last to first, because one byte may be hit twice. If 0x00 became 0x04
            // and then 0x0C, the saved values are 0x00 and 0x04, and going backwards leaves 0x00.
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) volume[it->first] = it->second;
        }
    }
}

}  // namespace
}  // namespace tarnwick::test
