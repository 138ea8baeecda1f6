// What every job does around its own work: one worker thread per selected
// drive, started the same way, and the steps each worker takes with its
// drive before and after the job's body (open the listed drive, take it
// over, check its capacity, release it).
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/JobOptions.h"
#include "drives/DriveTable.h"

namespace tarnwick {

// Questions and messages of a job's set-up, answered on the UI thread (the
// window's boxes, the terminal's questions). A question's No is the default.
using AskYesNo = std::function<bool(const std::string& text)>;
using ShowErrorBox = std::function<void(const std::string& text)>;

// The texts of one job's start, each as the job words it.
struct WorkerTexts {
    const char* noThread;        // "%s (Disk %u)": logged and shown when a thread cannot start
    size_t noThreadCapacity;     // the text's capacity
    const char* noThreadStatus;  // the drive's status text then
    const char* created;         // "%u": the count of workers started
    const char* noneCreated;     // no worker started: the run fails to start
};

// The start of a job's workers: Start for each drive, then Finish.
class WorkerStart {
public:
    WorkerStart(const WorkerTexts& texts, const ShowErrorBox& showError) : texts_(texts), showError_(showError) {}

    // Runs `body` on the drive's own thread (DriveRecord::workerThread),
    // which marks the record finished and wakes the run as its last act.
    // False, logged, shown and in the record, when the thread cannot start.
    bool Start(DriveRecord& drive, std::function<void()> body);

    unsigned Started() const { return started_; }

    // Logs the count, or fails the run's start when no worker started.
    void Finish() const;

private:
    const WorkerTexts& texts_;
    const ShowErrorBox& showError_;
    unsigned started_ = 0;
};

// How a job takes its drive.
struct DriveTake {
    enum class Access { Write, Read } access = Access::Write;
    // Level 1 when the open itself fails (the record then says "Failed to
    // open drive.").
    std::string openFailedLine;
    // The status text when the volumes cannot be taken over; none for a job
    // that only reads the drive and leaves its volumes as they are.
    const char* takeoverFailedStatus = nullptr;
    // Called when the run is aborted during the take-over.
    std::function<void(DriveRecord&)> aborted;
    bool checkCapacity = false;
};

// Opens the listed drive, takes its volumes over and checks its capacity as
// asked; a drive to be written that is write-protected (as discovery saw it,
// or as its open handle tells) fails before anything; runs `body` only when the drive is the job's, the record saying
// why otherwise. The volumes and the drive's handle are released on every
// way out.
void WithDrive(DriveRecord& drive, const DriveTake& take, const std::function<void()>& body);

// The drive's text when the kernel keeps writes off it.
inline constexpr const char* WriteProtectedText = "Drive is write-protected.";

// Whether a failed write's errno says the drive is write-protected.
bool WriteProtectedError(int error);

// Level 1 "Error: Drive %s (Disk %u) is write-protected." and the drive failed
// with WriteProtectedText.
void FailWriteProtected(DriveRecord& drive);

// Opens the listed drive for writing, and with `exclusive` holds the whole
// disk; false with the record set (`openFailedLine` logged) otherwise.
bool OpenDriveForWriting(DriveRecord& drive, bool exclusive, const std::string& openFailedLine);

// The drive's writes reach the medium; the drive's time ends here.
// `failed` words a failure (errno given).
bool FlushDrive(DriveRecord& drive, const std::function<void(int error)>& failed);

}  // namespace tarnwick
