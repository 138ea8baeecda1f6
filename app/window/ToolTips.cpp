/*
 * Holds the wording of the tips and attaches it to the window's controls. InstallToolTips goes
 * through a fixed list of ids, finds each control by its object name and takes its words from
 * ToolTipText, once escaped inside the tip's markup and once plain for assistive technology. It
 * has to run after BuildControls, which creates the controls and gives them the names searched
 * for.
 */
#include "app/window/ToolTips.h"

#include "app/run/ControlIds.h"

namespace tarnwick {

// The texts are plain, not HTML: a tag written here would show up as typed, since the caller
// escapes it.
QString ToolTipText(int id) {
    switch (id) {
        case IdWriteAction:
            return "Tarnwick will write a previously created image file (i.e. backup copy) to the USB drive. This "
                   "process may take some time depending on the size of the image.";
        case IdCreateAction:
            return "Tarnwick will create a drive image file (i.e. backup copy) of the USB drive. This process may "
                   "take some time depending on the size of the drive.";
        case IdZeroAction:
            return "Tarnwick will write zeros for the entirety of the entire drive. This process may take some time "
                   "depending on the size of the drive. (Quicker Option: Enable Boot Sector Only option to zero only "
                   "MBR/GPT entries on the drive.)";
        case IdVerifyOption:
            return "Tarnwick will verify the image (when creating) or drive contents (when writing) upon completion "
                   "for correctness. This may add to the required time necessary to complete. MD5 and SHA1 "
                   "checksums are used.";
        case IdBootOnlyOption:
            return "If enabled, Tarnwick will only zero the Master Boot Record (MBR) and the Primary and Secondary "
                   "GUID Partition Table (GPT) entries only.";
        case IdExtendOption:
            return "If destination drive is larger than the source image, Tarnwick will will try to extend the "
                   "partition to fill the remaining space on the drive. This is only supported if image to be "
                   "written to the USB drive contains a single partition with an NTFS filesystem.";
        // The condition named here is the one FormatToolsPresent tests: mkntfs as an executable
        // file in the search path.
        case IdReformatAction:
            return "Tarnwick will reformat the drive to reclaim any disk space on drive. The drive will be formatted "
                   "with NTFS FileSystem. This action is only available when the NTFS tools (mkntfs, from ntfs-3g) "
                   "are installed.";
        case IdBlockMapOption:
            return "When the image has a block map beside it (IMAGE.bmap), Tarnwick writes only the blocks the map "
                   "names and verifies them by the map's checksums. Images of mostly empty drives are written in a "
                   "fraction of the time.";
        case IdCapacityOption:
            return "Before writing, Tarnwick checks that the drive really holds what it reports: counterfeit sticks "
                   "claim more than they have. The check writes marks spread over the whole drive, reads them back "
                   "and puts the drive's bytes back as they were.";
        // The closing sentence is about the image path in the file box, which has no tip of its
        // own.
        case IdSha256Box:
            return "The image file's SHA-256 as its publisher gives it (optional; filled in from a SHA256SUMS file "
                   "beside the image). Tarnwick checks it as the image is written: when it differs, every drive "
                   "fails and none keeps a bootable first block. The image may also be an http:// or https:// "
                   "address.";
        // Reached by ids such as IdPlainImageOption and IdSignedMapsOption, which have no tip.
        default:
            return {};
    }
}

void InstallToolTips(QWidget& window) {
    // Keep this list in step with the switch above. A case missing here never reaches its control,
    // while an id without a case would get the title over an empty text.
    const int ids[] = {IdExtendOption, IdBootOnlyOption, IdVerifyOption,   IdReformatAction, IdZeroAction,
                       IdWriteAction,  IdCreateAction,   IdBlockMapOption, IdCapacityOption,
                       IdSha256Box};
    for (int id : ids) {
        // The search goes down through nested children, so the controls inside the group boxes are
        // found from the window itself.
        auto* control = window.findChild<QWidget*>(IdName(id));
        // An id without a control is passed over, and the remaining ones still get their tips.
        if (!control) continue;
        // A fixed-width table makes the rich-text tip wrap at 250 pixels.
        control->setToolTip(QString("<table width=\"250\"><tr><td><b>Pro Tip!</b></td></tr>"
                                    "<tr><td>%1</td></tr></table>")
                                .arg(ToolTipText(id).toHtmlEscaped()));
        // In milliseconds, nearly 33 seconds; without it Qt would work out a time from the length
        // of the text, which here includes the markup.
        control->setToolTipDuration(32767);
        // Assistive technology would read the tip's markup: it gets the text.
        control->setAccessibleDescription(ToolTipText(id));
    }
}

}  // namespace tarnwick
