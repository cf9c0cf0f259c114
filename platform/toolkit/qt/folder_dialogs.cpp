/*
 * Lets the user choose a folder, or files where the options allow it, in two separate ways.
 * TFileOpenDialog::Execute sets up a QFileDialog from Options, Title and DefaultFolder and puts
 * the result in FileName. SelectDirectory runs a FolderBrowser, a tree over a file system model,
 * which has to be given its starting folder and its owner before exec, because it is centred as it
 * is shown. Both block until the dialog closes, and on a cancel or an empty selection they return
 * false and leave the caller's value as it was.
 */
#include "platform/toolkit/folder_dialogs.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

namespace toolkit {

namespace {

// ShowDirsOnly takes effect only together with the Directory file mode, so the two are set, and
// later undone, as a pair.
void PrepareFolderDialog(QFileDialog& dialog) {
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setWindowModality(Qt::ApplicationModal);
}

// Takes the first selected entry only, as an absolute path. An empty string means nothing was
// selected, which Execute treats like a cancel.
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
    // PrepareFolderDialog has set the dialog up for folders; without fdoPickFolders both settings
    // are turned back so that files are listed and can be chosen.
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

namespace {

// A tree of folders only: no edit box and no new-folder button, so neither flag needs a widget
// hidden.
class FolderBrowser : public QDialog {
public:
    FolderBrowser(const QString& instruction, const QString& root, unsigned flags, QWidget* owner)
        : QDialog(owner), flags_(flags) {
        setObjectName(QStringLiteral("FolderBrowser"));
        setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
        setWindowTitle(QStringLiteral("フォルダーの参照"));
        setModal(true);
        auto* layout = new QVBoxLayout(this);
        auto* label = new QLabel(instruction, this);
        label->setWordWrap(true);
        layout->addWidget(label);

        // QDir::Files is left out, so the tree holds no files; hidden folders do appear.
        model_.setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives | QDir::Hidden);
        model_.setReadOnly(true);
        model_.setRootPath(QDir::rootPath());
        tree_ = new QTreeView(this);
        tree_->setObjectName(QStringLiteral("FolderBrowserTree"));
        tree_->setModel(&model_);
        tree_->setHeaderHidden(true);
        // Column 0 is the name; the model's other columns (size, type, date) are hidden.
        for (int column = 1; column < model_.columnCount(); ++column)
            tree_->hideColumn(column);
        // No root: the whole namespace from the top.
        tree_->setRootIndex(root.isEmpty() ? model_.index(QDir::rootPath()).parent()
                                           : model_.index(root));
        layout->addWidget(tree_);

        // Qt's own texts for the two, in the user's language like every standard button.
        buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        layout->addWidget(buttons_);
        connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
        // The selection model comes from setModel, so this connection has to follow it. It catches
        // moves by keyboard and mouse alike.
        connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
                [this] { updateOk(); });
        resize(320, 400);
        // Sets the OK button's first state, before any change of the current row; buttons_ must
        // exist by now.
        updateOk();
    }

    // Makes path the current folder if it exists; an empty path, a file or a folder the model
    // can't find leaves the tree as it is.
    void preselect(const QString& path) {
        const QFileInfo info(path);
        if (path.isEmpty() || !info.isDir())
            return;
        const QModelIndex index = model_.index(info.absoluteFilePath());
        if (!index.isValid())
            return;
        // Walks from the parent to the top: for /home/ann/docs it expands ann, then home, then /,
        // so that the row is visible when scrolled to.
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
            tree_->expand(up);
        tree_->setCurrentIndex(index);
        tree_->scrollTo(index);
    }

    // Empty when no row is current.
    QString chosen() const { return model_.filePath(tree_->currentIndex()); }

    void centreOn(QWidget* owner) { centreOn_ = owner; }

protected:
    // Centred once its size is final, that is when it is shown.
    void showEvent(QShowEvent* event) override {
        QDialog::showEvent(event);
        // The dialog goes to the middle of the screen the owner is on, not to the middle of the
        // owner's window.
        QScreen* screen = centreOn_ ? centreOn_->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        QRect frame = frameGeometry();
        frame.moveCenter(screen->geometry().center());
        move(frame.topLeft());
    }

private:
    // Not owned; null means the primary screen.
    QWidget* centreOn_ = nullptr;
    // OK needs a current row, and with BIF_RETURNONLYFSDIRS that row must also be a directory on
    // disk.
    void updateOk() {
        const QModelIndex current = tree_->currentIndex();
        bool ok = current.isValid();
        if (ok && (flags_ & BIF_RETURNONLYFSDIRS))
            ok = QFileInfo(model_.filePath(current)).isDir();
        buttons_->button(QDialogButtonBox::Ok)->setEnabled(ok);
    }

    unsigned flags_;
    QFileSystemModel model_;
    QTreeView* tree_ = nullptr;
    QDialogButtonBox* buttons_ = nullptr;
};

} // namespace

// The caption is the instruction shown above the tree, not the window title. directory is both the
// folder selected at the start and the result. With a root given, the top rows are its subfolders,
// so root itself has no row to pick.
bool SelectDirectory(const QString& caption, const QString& root, QString& directory,
                     unsigned browseFlags, QWidget* owner) {
    QWidget* window = owner ? owner->window() : nullptr;
    FolderBrowser browser(caption, root, browseFlags, window);
    browser.preselect(directory);
    browser.centreOn(window);
    if (browser.exec() != QDialog::Accepted)
        return false;
    const QString chosen = browser.chosen();
    if (chosen.isEmpty())
        return false;
    directory = QDir::toNativeSeparators(chosen);
    return true;
}

} // namespace toolkit
