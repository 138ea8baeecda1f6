/*
 * Puts a question on the terminal and turns the typed line into an answer: both functions print
 * the text once, then repeat only the short prompt until ReadAnswer brings a word they know or
 * input ends.
 */
#include "cli/Questions.h"

#include <iostream>

#include "run/RunConfirm.h"

namespace tarnwick::cli {

namespace {

// The texts are the window's: their CR LF pairs become line ends here.
std::string ForTerminal(const std::string& text) {
    std::string out;
    // Drops a CR only when an LF follows, so "a\r\nb" becomes "a\nb"; a lone or final CR stays.
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// False means no line could be read, not an empty answer: a line of spaces is trimmed to "" and
// gets the caller's default.
bool ReadAnswer(std::string& answer) {
    if (!std::getline(std::cin, answer)) return false;
    while (!answer.empty() && (answer.back() == ' ' || answer.back() == '\r')) answer.pop_back();
    while (!answer.empty() && answer.front() == ' ') answer.erase(0, 1);
    return true;
}

}  // namespace

int AskAboutDrive(Printer& printer, const std::string& question) {
    printer.Err("\n" + ForTerminal(question) + "\n");
    for (;;) {
        printer.Err("[y]es, [n]o, [a]ll: yes to this and the remaining drives, [N]one: no to them all, [c]ancel "
                    "(default n)? ");
        std::string answer;
        if (!ReadAnswer(answer)) {
            printer.Err("\n");
            return AnswerCancel;
        }
        // Case matters: "n" declines this drive, "N" below declines all that remain, so the answer
        // must not be lowercased.
        if (answer.empty() || answer == "n" || answer == "no") return AnswerNo;
        if (answer == "y" || answer == "yes") return AnswerYes;
        if (answer == "a" || answer == "all") return AnswerYesAll;
        if (answer == "N" || answer == "none") return AnswerNoAll;
        if (answer == "c" || answer == "cancel") return AnswerCancel;
    }
}

bool AskYesNo(Printer& printer, const std::string& question) {
    printer.Err("\n" + ForTerminal(question) + "\n");
    for (;;) {
        printer.Err("[y/N]? ");
        std::string answer;
        if (!ReadAnswer(answer)) {
            printer.Err("\n");
            return false;
        }
        // Here "N" is a plain no; "Yes" or "NO" matches nothing and prompts again.
        if (answer.empty() || answer == "n" || answer == "N" || answer == "no") return false;
        if (answer == "y" || answer == "Y" || answer == "yes") return true;
    }
}

}  // namespace tarnwick::cli
