// The program's icons, drawn at run time: the drive tree's six images, the
// program icon and the About box's pictures.
#pragma once

#include <QIcon>

namespace tarnwick {

// By tree image index (run/MonitorView.h TreeImage): 0 lamp lit,
// 1 lamp dark, 2 USB drive, 3 disk with information sign, 4 thumb up,
// 5 thumb down. Any other index gives a null icon.
QIcon TreeImageIcon(int image);

QIcon UsbDriveIcon();    // also the program's icon
QIcon ComputerIcon();    // About box
QIcon TransferIcon();    // About box: two arrows over documents

}  // namespace tarnwick
