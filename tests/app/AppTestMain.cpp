// The window tests run on Qt's offscreen platform inside one QApplication.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <QApplication>
#include <gtest/gtest.h>

// Settings (the window's kept choices, the file dialog's state) go to a
// folder of this run, never to the user's own.
int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char config[] = "/tmp/tarnwick-app-config-XXXXXX";
    if (!mkdtemp(config)) return 1;
    setenv("XDG_CONFIG_HOME", config, 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    std::filesystem::remove_all(config, ignored);
    return result;
}
