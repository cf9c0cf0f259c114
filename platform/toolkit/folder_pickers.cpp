#include "platform/toolkit/folder_pickers.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <QVBoxLayout>

namespace toolkit {

bool TFileOpenDialog::Execute() {
    // Qt's own dialog: the same on every desktop, and a typed full path plus Enter confirms it.
    QFileDialog dialog(owner_);
    dialog.setObjectName(kFolderPickerName);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    if (Options & fdoPickFolders) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog.setFileMode((Options & fdoFileMustExist) ? QFileDialog::ExistingFile
                                                        : QFileDialog::AnyFile);
    }
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (!DefaultFolder.isEmpty())
        dialog.setDirectory(DefaultFolder);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    const QString chosen = dialog.selectedFiles().first();
    if ((Options & fdoPathMustExist) && !QFileInfo::exists(chosen))
        return false;
    FileName = QDir::toNativeSeparators(QFileInfo(chosen).absoluteFilePath());
    return true;
}

namespace {

class FolderBrowser : public QDialog {
public:
    FolderBrowser(const QString& instruction, unsigned flags, QWidget* owner)
        : QDialog(owner), flags_(flags) {
        setObjectName(kFolderBrowserName);
        setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
        setModal(true);
        auto* layout = new QVBoxLayout(this);
        auto* label = new QLabel(instruction, this);
        label->setWordWrap(true);
        layout->addWidget(label);

        model_.setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives | QDir::Hidden);
        model_.setReadOnly(true);
        model_.setRootPath(QDir::rootPath());
        tree_ = new QTreeView(this);
        tree_->setObjectName(kFolderBrowserTreeName);
        tree_->setModel(&model_);
        tree_->setHeaderHidden(true);
        for (int column = 1; column < model_.columnCount(); ++column)
            tree_->hideColumn(column);
        tree_->setRootIndex(model_.index(QDir::rootPath()).parent());
        layout->addWidget(tree_);

        buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        buttons_->button(QDialogButtonBox::Ok)->setText(QStringLiteral("OK"));
        buttons_->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("キャンセル"));
        layout->addWidget(buttons_);
        connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
        connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
                [this] { updateOk(); });
        resize(320, 400);
        updateOk();
    }

    void preselect(const QString& path) {
        const QFileInfo info(path);
        if (path.isEmpty() || !info.isDir())
            return;
        const QModelIndex index = model_.index(info.absoluteFilePath());
        if (!index.isValid())
            return;
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
            tree_->expand(up);
        tree_->setCurrentIndex(index);
        tree_->scrollTo(index);
    }

    QString chosen() const { return model_.filePath(tree_->currentIndex()); }

    void centreOn(QWidget* owner) {
        QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        QRect frame = frameGeometry();
        frame.moveCenter(screen->geometry().center());
        move(frame.topLeft());
    }

private:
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

bool SelectDirectory(const QString& instruction, unsigned flags, QString& directory,
                     QWidget* owner) {
    FolderBrowser browser(instruction, flags, owner);
    browser.preselect(directory);
    browser.centreOn(owner);
    if (browser.exec() != QDialog::Accepted)
        return false;
    const QString chosen = browser.chosen();
    if (chosen.isEmpty())
        return false;
    directory = QDir::toNativeSeparators(chosen);
    return true;
}

} // namespace toolkit
