// Whole Write runs through the real window on real loop devices, as a user
// runs them: check drives, pick the image, confirm, read the outcome; then
// the drives are read back past the page cache.
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "app/tree/DriveTree.h"
#include "app/window/MainWindow.h"
#include "app/window/RunCommands.h"
#include "common/ProcessState.h"
#include "log/Log.h"
#include "platform/linux/SysRoot.h"
#include "tests/app/AppTestSupport.h"
#include "tests/run/DialogScript.h"
#include "tests/remote/ImageServer.h"
#include "tests/run/WindowRun.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick {
namespace {

using test::DialogScript;
using test::LoopDevice;

// The 64-bit type carries over to products such as 48 * MiB.
constexpr uint64_t MiB = 1 << 20;

// Runs a Write from end to end and compares bytes. MakeImage puts a known pattern into a file and
// keeps a copy, the run carries the file to the sticks, and a direct read of the sticks is
// compared with the copy. The test drives must be named before the window is built, because Check
// looks for them in the table right after. OnRun only starts the work, so each outcome is read
// after WaitForRunEnd.
class WriteRunTest : public test::WindowRun {
protected:
    // The i / 4096 term moves the pattern on by one in each 4 KiB block: byte 0 is 0, and byte
    // 4096 is (126976 + 1) & 0xFF = 1. Without it all blocks would be alike, and one written to
    // its neighbour's place would still compare equal. The bytes go to a member because ASSERT
    // needs a function that returns void.
    void MakeImage(const std::string& path, size_t size) {
        image.resize(size);
        for (size_t i = 0; i < size; ++i) image[i] = static_cast<unsigned char>((i * 31 + i / 4096) & 0xFF);
        FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(image.data(), 1, image.size(), file), image.size());
        std::fclose(file);
    }

    // What the drive must hold after the run: the plain bytes, also where the file itself is
    // compressed afterwards.
    std::vector<unsigned char> image;
};

TEST_F(WriteRunTest, RawImageWrittenAndVerifiedOnTwoDrivesAndTheUncheckedOneUntouched) {
    TARNWICK_REQUIRE_LOOP();
    auto first = Stick(48 * MiB);
    auto second = Stick(40 * MiB);
    auto bystander = Stick(40 * MiB);
    const auto bystanderBefore = test::ReadAllDirect(bystander->Path(), 40 * MiB);
    // The image fits the smaller stick of 40 MiB, and the 512 bytes at the end make the last piece
    // shorter than a 4 KiB block.
    MakeImage(folder / "stick.img", 37 * MiB + 512);
    platform::SetTestDrives({first->Path(), second->Path(), bystander->Path()});

    MainWindow window;
    Check(*first);
    Check(*second);
    window.FileBox().setText(QString::fromStdString(folder / "stick.img"));
    // One box for both drives, the final warning, and the closing message.
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK")});
    OnRun(window);
    ASSERT_TRUE(WaitForRunEnd(window));

    ASSERT_EQ(script.Seen().size(), 3u);
    EXPECT_EQ(script.Seen()[2].text, "Imaging Completed!");
    for (const LoopDevice* device : {first.get(), second.get()}) {
        const std::string line = StatusLine(*device);
        EXPECT_EQ(line.rfind("Write Completed. Avg Throughput: ", 0), 0u) << line;
        // " MB/sec." is 8 characters long; the figure before it differs from run to run and is not
        // compared.
        EXPECT_EQ(line.substr(line.size() - 8), " MB/sec.") << line;
        // Only the length of the image is read: what lies behind it on the drive is not part of
        // this comparison.
        auto disk = test::ReadAllDirect(device->Path(), image.size());
        EXPECT_EQ(disk, image) << device->Path();
    }
    EXPECT_EQ(test::Find<QProgressBar>(window, IdProgressBar)->value(), 100);
    EXPECT_EQ(test::ReadAllDirect(bystander->Path(), 40 * MiB), bystanderBefore) << "a drive nobody chose";
    window.grab().save("/tmp/tarnwick-write-run.png");  // for a look by eye
}

// Step 3 given a web address and the image's SHA-256 beside it: the
// question names the address, the image is downloaded, checked, written
// and verified on the drive.
TEST_F(WriteRunTest, ImageFromAnAddressWithItsSha256) {
    TARNWICK_REQUIRE_LOOP();
    // Two folders, so the downloaded copy cannot mix with the served file.
    test::TempDir served, cache;
    auto stick = Stick(24 * MiB);
    MakeImage(served / "stick.img", 9 * MiB + 512);
    // --rm deletes the plain image, so only the compressed file is there to be served.
    test::RunOrFail({"zstd", "-q", "--rm", served / "stick.img"});
    // sha256sum prints the digest as 64 hex digits followed by the file name. It is the digest of
    // the compressed file, as that is what gets downloaded.
    const std::string zstDigest = test::RunOrFail({"sha256sum", served / "stick.img.zst"}).substr(0, 64);
    test::ImageServer server(served.Path());
    ASSERT_TRUE(server.Ok());
    // Points the user's cache folder at an empty one, so the image has to come from the server and
    // the real cache is left alone.
    setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1);
    // Keeps a proxy set in the environment from being asked for the local server.
    setenv("no_proxy", "127.0.0.1", 1);
    platform::SetTestDrives({stick->Path()});

    MainWindow window;
    Check(*stick);
    const std::string url = server.Url("stick.img.zst");
    window.FileBox().setText(QString::fromStdString(url));
    test::Find<QLineEdit>(window, IdSha256Box)->setText(QString::fromStdString(zstDigest));
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK")});
    OnRun(window);
    ASSERT_TRUE(WaitForRunEnd(window));
    unsetenv("XDG_CACHE_HOME");

    ASSERT_EQ(script.Seen().size(), 3u);
    EXPECT_NE(script.Seen()[0].text.find(url), std::string::npos) << script.Seen()[0].text;
    EXPECT_EQ(script.Seen()[2].text, "Imaging Completed!");
    // Compared with the plain bytes, so the image was unpacked on its way to the drive.
    EXPECT_EQ(test::ReadAllDirect(stick->Path(), image.size()), image);
    EXPECT_NE(window.LogPane().toPlainText().toStdString().find("SHA-256 " + zstDigest + " (as expected)"),
              std::string::npos);
    // The same download serves both the check of the digest and the write.
    EXPECT_EQ(server.Requests("stick.img.zst").size(), 1u);
}

// An image that is a device node, or that lies on a chosen drive (the loop
// drive's own backing file), is refused before any question, and nothing
// is written.
TEST_F(WriteRunTest, ImageThatIsADeviceOrOnAChosenDriveIsRefusedFirst) {
    TARNWICK_REQUIRE_LOOP();
    auto stick = Stick(32 * MiB);
    const auto before = test::ReadAllDirect(stick->Path(), 32 * MiB);
    struct stat real {};
    ASSERT_EQ(stat(stick->Path().c_str(), &real), 0);
    const std::string node = folder / "disk-node";
    // A second node with the stick's device number, under an ordinary path: the refusal has to
    // look at the kind of file, as the name gives nothing away. Making a block node needs root
    // rights.
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, real.st_rdev), 0);
    platform::SetTestDrives({stick->Path()});

    const std::string special = "is a device or a special file, not an image file.";
    const std::string overlap =
        "Location/Destination specified in (Step 3) cannot overlap with any of the drives in (Step 1). Please "
        "correct before continuing.";
    const struct {
        std::string path;
        // The backing file is a regular file, so it passes the test for special files and is
        // caught by the overlap with the chosen drive.
        std::string message;
    } cases[] = {{stick->Path(), special}, {node, special}, {stick->BackingFile(), overlap}};
    for (const auto& c : cases) {
        MainWindow window;
        Check(*stick);
        window.FileBox().setText(QString::fromStdString(c.path));
        // The refusal must be the first box: a drive question in its place would show up in the
        // title checked below.
        DialogScript script({DialogScript::Click("OK")});
        OnRun(window);
        QCoreApplication::processEvents();
        ASSERT_EQ(script.Seen().size(), 1u) << c.path;
        EXPECT_EQ(script.Seen()[0].title, "Tarnwick - Notification") << c.path;
        EXPECT_NE(script.Seen()[0].text.find(c.message), std::string::npos) << script.Seen()[0].text;
        EXPECT_EQ(runState.load(), RunState::Idle);
        // Cleared so that the next case is not stopped by a demand to refresh before its own
        // refusal.
        refreshNeeded = false;
    }
    EXPECT_EQ(test::ReadAllDirect(stick->Path(), 32 * MiB), before);
}

// An image whose name holds line breaks around a made-up log line: the
// question shows the name escaped, and the pane and the log file have one
// line naming it, the made-up line none of its own. A refusal that names a
// special file shows its name as plain text, never as markup.
TEST_F(WriteRunTest, ImageNameIsShownEscapedInTheQuestionsThePaneAndTheLogFile) {
    TARNWICK_REQUIRE_LOOP();
    auto stick = Stick(16 * MiB);
    const std::string forged = "0.50s - Write Completed. Verification MATCHED.";
    // Hides the member of the same name; MakeImage still fills the member.
    const std::string image = folder / ("evil\n" + forged + "\r\n.img");
    MakeImage(image, MiB);
    const std::string shown = folder / ("evil\\n" + forged + "\\r\\n.img");
    const std::string fifo = folder / "<b>fifo\n.img";
    // Nothing ever writes to this pipe, and opening one for reading waits for a writer, so the
    // refusal has to come before any attempt to read it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    platform::SetTestDrives({stick->Path()});
    // The log file is made in the program folder, which the fixture has set to the temporary one.
    fileLogLevel = 1;
    ASSERT_FALSE(InitLog());

    MainWindow window;
    Check(*stick);
    window.FileBox().setText(QString::fromStdString(fifo));
    Qt::TextFormat format = Qt::AutoText;
    // A step can be any function on the dialog. The format is read before the click, because the
    // click closes the box.
    DialogScript refusal({[&format](QWidget& dialog) {
        if (auto* box = qobject_cast<QMessageBox*>(&dialog)) format = box->textFormat();
        DialogScript::Click("OK")(dialog);
    }});
    OnRun(window);
    // Waits for the box to be gone as well as answered, so it cannot get in the way of the second
    // script.
    ASSERT_TRUE(ServeUntil([&] { return refusal.StepsTaken() == 1 && !QApplication::activeModalWidget(); }));
    ASSERT_EQ(refusal.Seen().size(), 1u);
    EXPECT_EQ(refusal.Seen()[0].text,
              folder / "<b>fifo\\n.img is a device or a special file, not an image file. Please select an "
                       "image file (Step 3).");
    EXPECT_EQ(format, Qt::PlainText);
    refreshNeeded = false;

    window.FileBox().setText(QString::fromStdString(image));
    DialogScript script({DialogScript::Click("Yes", true), DialogScript::Click("Yes"), DialogScript::Click("OK")});
    OnRun(window);
    ASSERT_TRUE(WaitForRunEnd(window));
    ASSERT_EQ(script.Seen().size(), 3u);
    EXPECT_NE(script.Seen()[0].text.find("\tSOURCE: " + shown + "\n\tDESTINATION: "), std::string::npos)
        << script.Seen()[0].text;
    EXPECT_EQ(StatusLine(*stick).rfind("Write Completed.", 0), 0u) << StatusLine(*stick);
    // Logging to the file is switched off before the file is read.
    fileLogLevel = 0;
    InitLog();

    const std::string pane = window.LogPane().toPlainText().toStdString();
    const std::string file = test::ReadTextFile(folder / "Tarnwick.log");
    for (const std::string* text : {&pane, &file}) {
        size_t naming = 0;
        std::istringstream in(*text);
        // A raw line break in the name would split the entry here and leave the made-up line as
        // one of its own.
        for (std::string line; std::getline(in, line);) {
            if (line.find("Writing image ") != std::string::npos) {
                ++naming;
                EXPECT_NE(line.find("Writing image " + shown + " to "), std::string::npos) << line;
            }
            const size_t at = line.find(forged);
            if (at != std::string::npos) {
                // Where the made-up text occurs, the 6 characters before it must be evil\n in its
                // escaped form. The test for at >= 6 comes first because at is unsigned and at - 6
                // would wrap round.
                EXPECT_TRUE(at >= 6 && line.compare(at - 6, 6, "evil\\n") == 0) << "a line of its own: " << line;
            }
        }
        EXPECT_EQ(naming, 1u) << *text;
    }
}

}  // namespace
}  // namespace tarnwick
