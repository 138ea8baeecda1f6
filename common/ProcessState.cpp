#include "common/ProcessState.h"

namespace tarnwick {

std::atomic<RunState> runState{RunState::Idle};
std::atomic<ActionType> currentAction{ActionType::Write};
bool refreshNeeded = false;
std::string programFolder;
int debugMode = 0;
int fileLogLevel = 0;
std::mutex monitorMutex;

}  // namespace tarnwick
