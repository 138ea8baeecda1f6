// The program's start-up, run once by the start-up test from a folder deeper
// than PATH_MAX: it answers the message box it is shown, prints its caption
// and text, and ends with the start-up's exit code. No test framework here:
// one that needs the working folder would fail before main.
#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "AppTestSupport.h"
#include "app/window/StartUp.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    QString caption, text;
    tarnwick::test::AnswerNextBox(QMessageBox::Ok, &caption, &text);
    char program[] = "tarnwick";
    char logOption[] = "-l";
    char* arguments[] = {program, logOption, nullptr};
    int code = tarnwick::RunTarnwick(2, arguments);
    std::printf("caption: %s\ntext: %s\n", caption.toStdString().c_str(), text.toStdString().c_str());
    return code;
}
