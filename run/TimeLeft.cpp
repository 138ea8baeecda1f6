/*
 * Works out a drive's remaining seconds from its average pace in the current step and turns
 * seconds into text, a value below 0 standing for unknown.
 */
#include "run/TimeLeft.h"

#include "common/Text.h"
#include "run/ProgressMonitor.h"

namespace tarnwick {

double DriveTimeLeft(const DriveRecord& drive, ActionType action) {
    const DriveStatus status = drive.status.load();
    if (status != DriveStatus::Working && status != DriveStatus::Verifying) return -1;
    const DriveProgress progress = MeasureDriveProgress(drive, action, status, CounterNow());
    // Zero bytes would make the rate 0, and more bytes than the whole would wrap the unsigned
    // subtraction.
    if (progress.bytes == 0 || progress.seconds < 1.0f || progress.whole < progress.bytes) return -1;
    const double rate = static_cast<double>(progress.bytes) / progress.seconds;
    double left = static_cast<double>(progress.whole - progress.bytes) / rate;
    // The verification is reckoned at the same pace over the whole: 250 of 1000 bytes in 10 s
    // leave 30 s, plus 40 s to verify.
    if (status == DriveStatus::Working && drive.verifyAfter) left += static_cast<double>(progress.whole) / rate;
    return left;
}

std::string DurationText(double seconds) {
    if (seconds < 0) return {};
    // Rounded before the split, so 59.6 gives "1:00" and not "0:60".
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    if (whole >= 3600) return Format(64, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    return Format(64, "%llu:%02llu", whole / 60, whole % 60);
}

std::string DriveTimeLeftText(double seconds) {
    if (seconds < 0) return {};
    return DurationText(seconds) + " left";
}

}  // namespace tarnwick
