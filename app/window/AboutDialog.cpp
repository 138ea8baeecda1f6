/*
 * Composes the About text and shows it in a modal box built anew for each call. The dialog lives
 * on the stack and owns its widgets, so they go with it when exec returns.
 */
#include "app/window/AboutDialog.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/run/ControlIds.h"
#include "app/tree/Icons.h"
#include "common/ProcessState.h"
#include "common/Text.h"

namespace tarnwick {

QString AboutText() {
    std::string text = Format(ShortTextCapacity, "%s V%d.%d Build: %d\n", ProgramName, ProgramVersion.major,
                              ProgramVersion.minor, ProgramVersion.build);
    text += "\nHolmvale (R) Software\nhttps://www.holmvale.com/tarnwick\n";
    // The whole text is cut again, since the lines added after Format could take it past the
    // capacity.
    return QString::fromStdString(CutToFit(text, ShortTextCapacity));
}

void AboutDialog(QWidget* owner) {
    QDialog dialog(owner);
    dialog.setWindowTitle("Holmvale Tarnwick - About");
    dialog.setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    // Made without a parent; addLayout below hands it to the dialog's layout, which then owns it.
    auto* icons = new QHBoxLayout;
    icons->addStretch();
    for (const QIcon& icon : {ComputerIcon(), TransferIcon(), UsbDriveIcon()}) {
        auto* picture = new QLabel(&dialog);
        picture->setPixmap(icon.pixmap(32, 32));
        icons->addWidget(picture);
        icons->addSpacing(8);
    }
    icons->addStretch();

    // Trimming drops the closing newline, which would otherwise add an empty line and push the
    // centred text up.
    auto* text = new QLabel(AboutText().trimmed(), &dialog);
    text->setObjectName(IdName(IdAboutText));
    text->setAlignment(Qt::AlignCenter);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* ok = new QPushButton("OK", &dialog);
    ok->setObjectName(IdName(IdOk));
    // Enter presses the default button, so it closes the box too.
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);

    auto* layout = new QVBoxLayout(&dialog);
    layout->addLayout(icons);
    layout->addWidget(text);
    layout->addWidget(ok, 0, Qt::AlignHCenter);
    dialog.setMinimumWidth(300);
    dialog.exec();
}

}  // namespace tarnwick
