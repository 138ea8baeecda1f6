// Signed block maps, with a keyring made here (gpg --quick-gen-key, no
// passphrase, in a GNUPGHOME of the test's own) and a stranger's key in
// another: a good detached signature (armoured .asc, binary .sig) and a
// good clear-signed map are used, their signer logged; a stranger's
// signature, a map changed after it was signed (detached and clear-signed),
// and an unsigned map where only signed ones will do are refused before
// anything is written; an unsigned map is used as it always was.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "common/ProcessState.h"
#include "image/BlockMap.h"
#include "jobs/write/WriteJob.h"
#include "tests/jobs/BlockMapSupport.h"
#include "tests/jobs/JobFixture.h"

namespace tarnwick::test {
namespace {

// Runs real write jobs onto a loop device and judges each by its run state, message boxes, log and
// the bytes left on the drive. The fixture makes one image, one map by bmaptool and two keyrings,
// of which only the first is named in GNUPGHOME. Each case puts the plain map back beside the
// image, signs or alters it, then calls Write, which refills the drive and carries the job to its
// end. The process-wide run state and the fixture's single drive record are shared by the cases,
// so they run one after another and Write resets both.
constexpr uint64_t DriveBytes = 2 << 20;
constexpr unsigned char DriveByte = 0xEE;

// A keyring in `home` with one key of its own, no passphrase; its agent is
// stopped when the keyring goes.
class Keyring {
public:
    // The key is made first and its fingerprint read back from gpg's colon listing. If no fpr
    // record is found the fingerprint stays empty, which SetUp catches by the length of KeyId.
    Keyring(const std::string& home, const std::string& uid) : home_(home) {
        std::filesystem::create_directories(home);
        std::filesystem::permissions(home, std::filesystem::perms::owner_all);
        Gpg({"--quick-gen-key", uid, "default", "default", "never"});
        const CommandResult keys = test::Run({"env", "GNUPGHOME=" + home, "gpg", "--batch", "--with-colons",
                                              "--list-keys"});
        // The first fpr record belongs to the primary key; those of subkeys come later in the
        // listing.
        const size_t fpr = keys.output.find("\nfpr:");
        if (fpr != std::string::npos) {
            const size_t end = keys.output.find('\n', fpr + 1);
            // With the newline before the record at 10 and the one after it at 64, the record is
            // the 53 characters from 11 to 63. The length 64 - 10 - 2 = 52 leaves out the closing
            // colon, so the last colon still in `line` is the one just before the fingerprint.
            const std::string line = keys.output.substr(fpr + 1, end - fpr - 2);  // "fpr:::...:FINGERPRINT:"
            fingerprint_ = line.substr(line.rfind(':', line.size() - 1) + 1);
        }
    }
    ~Keyring() { test::Run({"env", "GNUPGHOME=" + home_, "gpgconf", "--kill", "gpg-agent"}); }

    // The home is handed over through env for this one command, so each keyring signs with its own
    // key whatever GNUPGHOME the test process has. Loopback mode keeps gpg from opening a
    // passphrase prompt, and --yes lets -o replace an existing file.
    void Gpg(std::vector<std::string> arguments) const {
        std::vector<std::string> command = {"env", "GNUPGHOME=" + home_, "gpg", "--batch", "--yes",
                                            "--pinentry-mode", "loopback", "--passphrase", ""};
        command.insert(command.end(), arguments.begin(), arguments.end());
        RunOrFail(command);
    }
    // The long key ID is the last 16 hex digits: of a 40-digit fingerprint, those from position
    // 24.
    std::string KeyId() const { return fingerprint_.size() > 16 ? fingerprint_.substr(fingerprint_.size() - 16) : ""; }
    const std::string& Home() const { return home_; }

private:
    std::string home_;
    std::string fingerprint_;
};

class SignedMaps : public ::testing::Test {
protected:
    void SetUp() override {
        TARNWICK_REQUIRE_LOOP();
        if (!HaveTool("bmaptool") || !HaveTool("gpg")) GTEST_SKIP() << "needs bmaptool and gpg";
        image_ = MakeToolTestImage(dir_ / "test.image");
        RunOrFail({"bmaptool", "-q", "create", "-o", dir_ / "plain.bmap", image_});
        own_ = std::make_unique<Keyring>(dir_ / "gnupg", "Tarnwick Test <maps@tarnwick.example>");
        stranger_ = std::make_unique<Keyring>(dir_ / "stranger", "Someone Else <else@elsewhere.example>");
        // Expected log lines are built from this ID; an empty one would make them meaningless, so
        // a failed key generation stops the test here.
        ASSERT_EQ(own_->KeyId().size(), 16u);
        const char* saved = getenv("GNUPGHOME");
        // A copy is kept because the setenv below may invalidate the pointer from getenv.
        savedHome_ = saved ? saved : "";
        // Tells a variable that was unset from one set to an empty value, which savedHome_ alone
        // can't.
        hadHome_ = saved != nullptr;
        setenv("GNUPGHOME", own_->Home().c_str(), 1);
        loop_ = std::make_unique<LoopDevice>(DriveBytes);
        ASSERT_TRUE(loop_->Ok());
    }
    void TearDown() override {
        if (hadHome_) setenv("GNUPGHOME", savedHome_.c_str(), 1);
        else unsetenv("GNUPGHOME");
    }

    std::string Map() const { return image_ + ".bmap"; }

    // The map beside the image as `text`, its signatures of any earlier case gone.
    void PlaceMap(const std::string& text) {
        // Without this the stranger's .asc of the first refused case would still lie beside the
        // maps of later ones.
        for (const char* extra : {".asc", ".sig"}) std::filesystem::remove(Map() + extra);
        WriteMapText(Map(), text, false);
    }

    // afterSetUp is the run state as StartWriteJob left it: Idle for a job that can go on,
    // StartFailed for a refused one.
    struct Outcome {
        RunState afterSetUp;
        std::vector<std::string> boxes;
    };
    Outcome Write(bool requireSigned) {
        // Every byte is set anew for each job, as DriveUntouched compares the whole drive with
        // this value.
        loop_->Fill(DriveByte);
        table_->records[0].Clear();
        DescribeDrive(table_->records[0], loop_->Path(), DriveBytes, 512);
        Outcome outcome;
        runState = RunState::Idle;
        currentAction = ActionType::Write;
        JobOptions options;
        options.imagePath = image_;
        options.requireSignedBmap = requireSigned;
        StartWriteJob(*table_, options, {}, [&](const std::string& text) { outcome.boxes.push_back(text); });
        // Read before the state is moved on to Running below, or a refusal would be lost.
        outcome.afterSetUp = runState.load();
        if (outcome.afterSetUp != RunState::StartFailed) {
            runState = RunState::Running;
            // The join makes the drive's status final before a test reads it; joinable is asked
            // first because joining a thread that never started throws.
            if (table_->records[0].workerThread.joinable()) table_->records[0].workerThread.join();
        }
        runState = RunState::Idle;
        return outcome;
    }

    bool DriveUntouched() const {
        return FirstOtherThan(ReadAllDirect(loop_->Path(), DriveBytes), DriveByte) == -1;
    }

    // Declared before the keyrings and so destroyed after them: their agents are stopped while the
    // homes' directory object still lives.
    TempDir dir_;
    std::string image_;
    std::unique_ptr<Keyring> own_;
    std::unique_ptr<Keyring> stranger_;
    std::string savedHome_;
    bool hadHome_ = false;
    std::unique_ptr<LoopDevice> loop_;
    std::unique_ptr<DriveTable> table_ = NewTable();
    LogCapture log_;
};

TEST_F(SignedMaps, GoodSignaturesAreUsedAndTheirSignerLogged) {
    const std::string text = ReadTextFile(dir_ / "plain.bmap");
    const std::string signedBy =
        "Block map signed by Tarnwick Test <maps@tarnwick.example> (" + own_->KeyId() + ").";
    struct Case {
        const char* name;
        std::function<void()> sign;
    };
    const std::vector<Case> cases = {
        {"detached .asc", [&] { own_->Gpg({"--armor", "--detach-sign", "-o", Map() + ".asc", Map()}); }},
        {"detached .sig", [&] { own_->Gpg({"--detach-sign", "-o", Map() + ".sig", Map()}); }},
        {"clear-signed", [&] {
             // Signed into a second file and then renamed, since gpg can't write its output over
             // the map it is still reading.
             own_->Gpg({"--clearsign", "-o", dir_ / "clear.bmap", Map()});
             std::filesystem::rename(dir_ / "clear.bmap", Map());
         }},
    };
    for (const Case& signing : cases) {
        SCOPED_TRACE(signing.name);
        PlaceMap(text);
        signing.sign();
        // The log keeps growing over the cases, so only lines from this index on count for this
        // one.
        const size_t before = log_.Lines().size();
        const Outcome outcome = Write(true);
        EXPECT_EQ(outcome.afterSetUp, RunState::Idle);
        EXPECT_TRUE(outcome.boxes.empty());
        const DriveRecord& drive = table_->records[0];
        EXPECT_EQ(drive.status.load(), DriveStatus::Done) << drive.statusText;
        const std::vector<std::string> lines = log_.Lines();
        auto said = [&](const std::string& wanted) {
            return std::any_of(lines.begin() + static_cast<long>(before), lines.end(),
                               [&](const std::string& line) { return line.find(wanted) != std::string::npos; });
        };
        EXPECT_TRUE(said(signedBy)) << signedBy;
        // 48 is the number of block runs MakeToolTestImage lays out.
        EXPECT_TRUE(said("48 of 48 ranges checked"));
        EXPECT_TRUE(said("[MATCHED]"));
    }
}

TEST_F(SignedMaps, BadAndStrangersSignaturesAndUnsignedMapsWhereSignedOnesAreRequiredAreRefused) {
    const std::string text = ReadTextFile(dir_ / "plain.bmap");
    // The map changed after it was signed, its own checksum made right, so
    // that only the signature can tell.
    auto change = [&] {
        std::string changed = ReadTextFile(Map());
        // Drops block 199 from the last range, so the mapped count must fall from 117 to 116 as
        // well, or the map could be refused for its count. Both replacements keep the text's
        // length, and a missing pattern makes replace throw.
        changed.replace(changed.find("> 198-199 <"), 11, "> 198-198 <");
        changed.replace(changed.find("<MappedBlocksCount> 117"), 23, "<MappedBlocksCount> 116");
        WriteMapText(Map(), changed, true);
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        // False for all four signature cases: a bad or unknown signature refuses the map even
        // where none is required.
        bool requireSigned;
        std::string reason;  // after "refused: "
    };
    const std::vector<Case> cases = {
        {"a stranger's detached signature",
         [&] { stranger_->Gpg({"--armor", "--detach-sign", "-o", Map() + ".asc", Map()}); }, false,
         "its signature test.image.bmap.asc is by key " + stranger_->KeyId() + ", which is not in the keyring"},
        {"a stranger's clear-signed map",
         [&] {
             stranger_->Gpg({"--clearsign", "-o", dir_ / "clear.bmap", Map()});
             std::filesystem::rename(dir_ / "clear.bmap", Map());
         },
         false, "its signature is by key " + stranger_->KeyId() + ", which is not in the keyring"},
        {"a map changed after its detached signature",
         [&] {
             // Signed first, changed after: the .sig stays true to the old text only.
             own_->Gpg({"--detach-sign", "-o", Map() + ".sig", Map()});
             change();
         },
         false, "its signature test.image.bmap.sig by key " + own_->KeyId() + " is bad: the map is not what was signed"},
        {"a clear-signed map changed",
         [&] {
             own_->Gpg({"--clearsign", "-o", dir_ / "clear.bmap", Map()});
             std::string clear = ReadTextFile(dir_ / "clear.bmap");
             // Here the count stays 117 and the checksum is not made again, so the expected reason
             // also shows that the signature is judged before the map's own figures.
             clear.replace(clear.find("> 198-199 <"), 11, "> 198-198 <");
             WriteMapText(Map(), clear, false);
         },
         false, "its signature by key " + own_->KeyId() + " is bad: the map is not what was signed"},
        {"an unsigned map where only signed ones will do", [] {}, true,
         "it carries no signature, and only signed block maps are used"},
    };
    for (const Case& fault : cases) {
        SCOPED_TRACE(fault.name);
        PlaceMap(text);
        fault.make();
        const Outcome outcome = Write(fault.requireSigned);
        EXPECT_EQ(outcome.afterSetUp, RunState::StartFailed);
        EXPECT_EQ(table_->records[0].statusText, "Block map refused.");
        const std::string line = "Error: Block map " + Map() + " refused: " + fault.reason + ". Nothing was written.";
        EXPECT_TRUE(log_.Contains(line)) << line;
        ASSERT_EQ(outcome.boxes.size(), 1u);
        EXPECT_TRUE(DriveUntouched());
    }
    // Unsigned, and signatures not required: used as ever.
    PlaceMap(text);
    const Outcome outcome = Write(false);
    EXPECT_EQ(outcome.afterSetUp, RunState::Idle);
    EXPECT_EQ(table_->records[0].status.load(), DriveStatus::Done) << table_->records[0].statusText;
    // No starting index is given, so this covers the refused cases above too: none of them may log
    // a signer.
    EXPECT_FALSE(log_.Contains("Block map signed by"));
}

}  // namespace
}  // namespace tarnwick::test
