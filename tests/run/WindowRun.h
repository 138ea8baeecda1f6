// What the tests of whole runs through the real window share: a clean
// process state per test, sticks on loop devices, the tree's lines of a
// drive, and serving the window until the run is over.
#pragma once

#include <QCoreApplication>
#include <QPushButton>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/run/ControlIds.h"
#include "app/tree/DriveTree.h"
#include "app/window/MainWindow.h"
#include "app/window/RunCommands.h"
#include "common/ProcessState.h"
#include "platform/linux/SysRoot.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/LoopDevice.h"

namespace tarnwick::test {

class WindowRun : public ::testing::Test {
protected:
    WindowRun() {
        programFolder = folder.Path();
        refreshNeeded = false;
        runState = RunState::Idle;
        currentAction = ActionType::Write;
        platform::SetSysRoot("");
    }
    ~WindowRun() override {
        driveTable.Clear();
        platform::SetTestDrives({});
        programFolder.clear();
        refreshNeeded = false;
        currentAction = ActionType::Write;
    }

    // A drive with one partition over bytes of 0xAA.
    static std::unique_ptr<LoopDevice> Stick(uint64_t size, const char* layout = "type=7\n") {
        auto stick = std::make_unique<LoopDevice>(size);
        stick->Fill(0xAA);
        stick->Partition(layout);
        return stick;
    }
    static DriveRecord* RecordOf(const LoopDevice& device) {
        for (auto& record : driveTable.records)
            if (record.devicePath == device.Path()) return &record;
        return nullptr;
    }
    static void Check(const LoopDevice& device) {
        DriveRecord* record = RecordOf(device);
        ASSERT_NE(record, nullptr) << device.Path() << " not discovered";
        TreeItemOf(*record)->setCheckState(0, Qt::Checked);
    }
    // The first line under the drive: its status line during and after a run.
    static std::string StatusLine(const LoopDevice& device) {
        QTreeWidgetItem* item = TreeItemOf(*RecordOf(device));
        return item && item->childCount() ? item->child(0)->text(0).toStdString() : std::string();
    }
    // Serves the window until `done` holds or the time is up.
    static bool ServeUntil(const std::function<bool()>& done, int seconds = 120) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (done()) {
                QCoreApplication::processEvents();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Serves the window until the run is over (controls enabled again).
    static bool WaitForRunEnd(MainWindow& window, int seconds = 120) {
        auto* exitButton = Find<QPushButton>(window, IdExit);
        return ServeUntil([&] { return runState.load() == RunState::Idle && exitButton->isEnabled(); }, seconds);
    }

    TempDir folder;
};

}  // namespace tarnwick::test
