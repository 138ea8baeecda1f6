#include "helper/HelperView.h"

namespace tarnwick::helper {

void HelperView::StartProgressBar(bool marquee) { out_.Post({{"type", "barStart"}, {"marquee", marquee}}); }

void HelperView::RemovePartitionLines(int slot) { out_.Post({{"type", "partitionsRemoved"}, {"slot", slot}}); }

void HelperView::AddStatusLine(int slot, const std::string& text, int image, int itemKind) {
    out_.Post({{"type", "statusAdded"}, {"slot", slot}, {"text", text}, {"image", image}, {"kind", itemKind}});
}

void HelperView::SetStatusLine(int slot, const std::string* text, int image, int itemKind) {
    nlohmann::json message{{"type", "status"}, {"slot", slot}, {"image", image}, {"kind", itemKind}};
    if (text) message["text"] = *text;
    out_.Post(std::move(message));
}

void HelperView::SetProgress(int percent) { out_.Post({{"type", "progress"}, {"percent", percent}}); }

void HelperView::ShowCompletion(bool failed) {
    failed_ = failed;
    out_.Post({{"type", "banner"}, {"failed", failed}});
}

void HelperView::EnableControls() { out_.Post({{"type", "controls"}}); }

void HelperView::FinishProgressBar(bool marquee, bool failed) {
    out_.Post({{"type", "barEnd"}, {"marquee", marquee}, {"failed", failed}});
}

}  // namespace tarnwick::helper
