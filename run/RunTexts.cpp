/*
 * Builds the question about one drive and the last warning as strings, and asks nothing itself.
 * Both choose their words by the action and pass the image path through Printable, while the
 * drive's text goes in as it comes. An empty question stands for an action without a text, and
 * ConfirmRun stops on it.
 */
#include "run/RunTexts.h"

#include "common/Text.h"

namespace tarnwick {

std::string DriveQuestion(ActionType action, const std::string& imagePath, const std::string& driveText) {
    // The path as the user gave it, in a form that cannot break the text's lines.
    const std::string shownPath = Printable(imagePath);
    switch (action) {
        case ActionType::Write:
            return Format(MessageCapacity,
                          "You have chosen to WRITE an image to the following USB drive.\n\n\tSOURCE: %s\n\tDESTINATION: "
                          "%s\n\nIs this correct?",
                          shownPath.c_str(), driveText.c_str());
        // Here the drive is the source and the image the destination, so the two arguments stand
        // the other way round than for a write.
        case ActionType::Create:
            return Format(MessageCapacity,
                          "You have chosen to CREATE an image of the following USB drive.\n\n\tSOURCE: %s\n\tDESTINATION: "
                          "%s\n\tNote: If more than a single drive is checked, the exact filename will be determined "
                          "during upon creation.\n\nIs this correct?",
                          driveText.c_str(), shownPath.c_str());
        // No image takes part in a zero or a reformat, so only the drive is shown.
        case ActionType::Zero:
            return Format(MessageCapacity,
                          "You have chosen to ZERO the follwing USB Drive.\n\n%s\n\nIs this correct?", driveText.c_str());
        case ActionType::Reformat:
            return Format(MessageCapacity,
                          "You have chosen to REFORMAT the following USB Drive.\n\n%s\n\nIs this correct?",
                          driveText.c_str());
    }
    return {};
}

std::string FinalWarning(ActionType action, unsigned count, const std::string& imagePath) {
    std::string text;
    const std::string shownPath = Printable(imagePath);
    const char* destruction =
        "FINAL Warning: The contents of the selected drives will be replaced. Continuing will cause destruction of the "
        "data";
    // A single drive writes to the path itself, so the file can be named. Several drives get
    // numbered names, and the text explains their pattern instead.
    if (action == ActionType::Create && count == 1) {
        text = Format(MessageCapacity, "Warning: If the file %s already exists, it will be OVERWRITTEN", shownPath.c_str());
    } else if (action == ActionType::Create) {
        text =
            "Warning: If multiple drives are selected, the resulting images will have\nfilenames in the format "
            "\"filename_###.ext\", where \"###\" will start\nwith 000, 001, ..., 00N.\nIf any of these files already "
            "exist, it will be OVERWRITTEN";
    } else if (action == ActionType::Write) {
        text = std::string(destruction) + " and possible loss of capacity";
    } else {
        text = destruction;
    }
    // The branches leave off the full stop, which is added here together with the question they
    // share.
    return CutToFit(text + ".\n\nContinue?", MessageCapacity);
}

}  // namespace tarnwick
