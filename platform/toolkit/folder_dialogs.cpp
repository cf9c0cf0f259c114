#include "platform/toolkit/folder_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <QWidget>

namespace toolkit {

namespace {

void PrepareFolderDialog(QFileDialog& dialog) {
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setWindowModality(Qt::ApplicationModal);
}

QString Chosen(const QFileDialog& dialog) {
    const QStringList files = dialog.selectedFiles();
    return files.isEmpty() ? QString()
                           : QDir::toNativeSeparators(QFileInfo(files.first()).absoluteFilePath());
}

} // namespace

bool TFileOpenDialog::Execute() {
    QFileDialog dialog;
    dialog.setObjectName(QStringLiteral("FileOpenDialog"));
    PrepareFolderDialog(dialog);
    if (!Options.Contains(TFileDialogOption::fdoPickFolders)) {
        dialog.setOption(QFileDialog::ShowDirsOnly, false);
        dialog.setFileMode(Options.Contains(TFileDialogOption::fdoAllowMultiSelect)
                               ? QFileDialog::ExistingFiles
                               : QFileDialog::ExistingFile);
    }
    if (Options.Contains(TFileDialogOption::fdoForceShowHidden))
        dialog.setFilter(dialog.filter() | QDir::Hidden);
    dialog.setWindowTitle(Title.isEmpty() ? QStringLiteral("フォルダーの選択") : Title);
    dialog.setDirectory(DefaultFolder.isEmpty() ? QDir::currentPath() : DefaultFolder);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QString chosen = Chosen(dialog);
    if (chosen.isEmpty())
        return false;
    FileName = chosen;
    return true;
}

bool SelectDirectory(const QString& caption, const QString& root, QString& directory,
                     unsigned browseFlags, QWidget* owner) {
    QFileDialog dialog(owner ? owner->window() : nullptr);
    dialog.setObjectName(QStringLiteral("FolderBrowser"));
    PrepareFolderDialog(dialog);
    dialog.setWindowTitle(QStringLiteral("フォルダーの参照"));
    // The instruction stands where the dialog's "look in" label is.
    if (auto* label = dialog.findChild<QLabel*>(QStringLiteral("lookInLabel")))
        label->setText(caption);
    if (!(browseFlags & BIF_EDITBOX)) {
        for (const char* name : {"fileNameEdit", "fileNameLabel"})
            if (auto* w = dialog.findChild<QWidget*>(QLatin1String(name)))
                w->hide();
    }
    if (browseFlags & BIF_NONEWFOLDERBUTTON) {
        if (auto* w = dialog.findChild<QWidget*>(QStringLiteral("newFolderButton")))
            w->hide();
    }
    if (!root.isEmpty()) {
        // Folders outside the root cannot be reached from the sidebar.
        dialog.setSidebarUrls({QUrl::fromLocalFile(root)});
    }
    const QFileInfo preselected(directory);
    dialog.setDirectory(preselected.isDir() ? preselected.absoluteFilePath()
                        : root.isEmpty()    ? QDir::rootPath()
                                            : root);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QString chosen = Chosen(dialog);
    if (chosen.isEmpty())
        return false;
    directory = chosen;
    return true;
}

} // namespace toolkit
