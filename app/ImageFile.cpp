/*
 * Settles which image path the window works with, from three sources: a scan of the program's
 * folder, a file dropped on the window and a file dialog. ImageBesideProgram joins the start-up
 * steps, asking InSystemFolder before it lets DefaultImageFile search. The functions keep no state
 * between calls, and errors met while scanning count as no match instead of being thrown.
 */
#include "app/ImageFile.h"

#include <strings.h>

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeData>
#include <QStandardPaths>
#include <QUrl>

#include "platform/linux/SysRoot.h"

namespace tarnwick {

namespace {

// The name must be longer than the extension, so a file called just ".bin" does not count, while
// "card.BIN" does.
bool HasExtension(const std::string& name, const char* extension) {
    size_t length = std::char_traits<char>::length(extension);
    return name.size() > length && strcasecmp(name.c_str() + name.size() - length, extension) == 0;
}

}  // namespace

std::string DefaultImageFile(const std::string& folder) {
    namespace fs = std::filesystem;
    // The folder is read again for each extension. A single pass over all three would let an .iso
    // listed early win over a .bin listed later.
    for (const char* extension : {".bin", ".img", ".iso"}) {
        std::error_code error;
        // A folder that can't be opened, or an error while stepping on, ends this pass, and the
        // next extension is tried.
        for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
            std::string name = entry->path().filename().string();
            std::error_code typeError;
            if (HasExtension(name, extension) && entry->is_regular_file(typeError))
                return folder + "/" + name;
        }
    }
    return ImagePlaceholder;
}

bool InSystemFolder(const std::string& folder) {
    for (const char* system : {"/usr", "/opt", "/bin", "/sbin"}) {
        const std::string root = platform::SysPath(system);
        // The prefix must end at a slash or at the end of the folder: with a root of "/usr",
        // "/usr/bin" matches and "/usrdata" does not.
        if (folder.compare(0, root.size(), root) == 0 && (folder.size() == root.size() || folder[root.size()] == '/'))
            return true;
    }
    return false;
}

std::string ImageBesideProgram(const std::string& programFolder) {
    return InSystemFolder(programFolder) ? std::string(ImagePlaceholder) : DefaultImageFile(programFolder);
}

std::string BrowseFolder(const QString& imagePath) {
    if (!imagePath.isEmpty()) {
        QFileInfo image(imagePath);
        // Only the folder has to exist. The file itself may be missing, as with an image that is
        // still to be created.
        if (image.absoluteDir().exists()) return image.absolutePath().toStdString();
    }
    QString downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads.toStdString();
    return QDir::homePath().toStdString();
}

QString DroppedImageFile(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().isEmpty()) return {};
    const QUrl url = data->urls().first();
    if (!url.isLocalFile()) return {};
    QFileInfo file(url.toLocalFile());
    return file.isFile() ? file.absoluteFilePath() : QString();
}

QString ChooseImageFile(QWidget* owner, ActionType action, const std::string& folder) {
    QFileDialog dialog(owner);
    if (!folder.empty()) dialog.setDirectory(QString::fromStdString(folder));
    // A name typed without an extension gets this one: "card" becomes "card.bin".
    dialog.setDefaultSuffix("bin");
    if (action == ActionType::Create) {
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.setNameFilter("bin files (*.bin)");
        // Overwriting an existing file is confirmed by the dialog (its default).
    } else {
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setNameFilters({"image file (*.bin *.iso *.img *.gz *.xz *.zst *.bz2 *.zip)", "bin files (*.bin)", "iso files (*.iso)",
                               "img files (*.img)",
                               "compressed image (*.gz *.xz *.zst *.bz2 *.zip)", "All Files (*)"});
    }
    if (dialog.exec() != QDialog::Accepted) return {};
    QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString() : files.first();
}

}  // namespace tarnwick
