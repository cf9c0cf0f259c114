#include "platform/toolkit/open_dialog.h"

#include <QAbstractItemView>
#include <QDateTime>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QMimeDatabase>
#include <QScreen>
#include <QTreeView>
#include <QWidget>

#include <algorithm>
#include <initializer_list>

namespace toolkit {

namespace {

// Qt's dialog sizes its detail columns for English samples ("128.88 GB", "mp3Folder"), so that
// sizes in KiB, Japanese type names and dates are cut short ("1,0…KiB", "実…ル"). Once the
// dialog is laid out, just before it first shows, each column is made as wide as the widest
// text it is likely to hold, and the dialog wide enough for them beside the name column.
class DetailColumnsFitter : public QObject {
public:
    explicit DetailColumnsFitter(QFileDialog& dialog) : QObject(&dialog), dialog_(dialog) {
        dialog.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &dialog_ && event->type() == QEvent::Show && !done_) {
            done_ = true;
            Fit();
        }
        return false;
    }

private:
    static int Widest(const QFontMetrics& metrics, const QStringList& texts) {
        int widest = 0;
        for (const QString& text : texts)
            widest = std::max(widest, metrics.horizontalAdvance(text));
        return widest;
    }

    // The widest texts the columns show, as the file system model writes them.
    static QStringList SizeSamples() {
        QStringList samples;
        const QLocale locale;
        qint64 unit = 1;
        for (int power = 0; power < 5; ++power, unit *= 1024)
            for (const qint64 bytes : {unit * 1023 + unit - 1, unit * 999 + unit - 1})
                samples << locale.formattedDataSize(bytes);
        return samples;
    }
    static QStringList TypeSamples(const QString& folder) {
        QMimeDatabase mimes;
        QStringList samples;
        const auto add = [&samples](const QMimeType& mime) {
            samples << (mime.comment().isEmpty() ? mime.name() : mime.comment());
        };
        for (const char* name :
             {"application/x-executable", "application/x-pie-executable", "application/x-sharedlib",
              "application/zip", "application/octet-stream", "text/plain", "inode/directory",
              "application/x-compressed-tar", "application/x-shellscript"})
            add(mimes.mimeTypeForName(QString::fromLatin1(name)));
        // The first files of the folder it opens in, by their names alone (no file is read).
        const QFileInfoList files =
            QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::Unsorted);
        for (qsizetype i = 0; i < std::min<qsizetype>(files.size(), 256); ++i)
            add(mimes.mimeTypeForFile(files[i], QMimeDatabase::MatchExtension));
        return samples;
    }
    static QStringList DateSamples() {
        const QDateTime widest(QDate(2028, 12, 28), QTime(20, 58, 58));
        return {QLocale().toString(widest, QLocale::ShortFormat),
                QLocale::system().toString(widest, QLocale::ShortFormat)};
    }

    void Fit() {
        auto* tree = dialog_.findChild<QTreeView*>(QStringLiteral("treeView"));
        if (!tree || !tree->model())
            return;
        QHeaderView* header = tree->header();
        const QFontMetrics metrics(tree->font());
        // What an item view puts either side of a cell's text.
        const int padding =
            2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1) + 8;
        const QStringList samples[] = {SizeSamples(), TypeSamples(dialog_.directory().path()),
                                       DateSamples()};
        for (int column = 1; column <= 3 && column < header->count(); ++column) {
            const int text = Widest(metrics, samples[column - 1]) + padding;
            const QString caption = tree->model()->headerData(column, Qt::Horizontal).toString();
            const int title = QFontMetrics(header->font()).horizontalAdvance(caption) +
                              header->style()->pixelMetric(QStyle::PM_HeaderMarkSize) +
                              4 * header->style()->pixelMetric(QStyle::PM_HeaderMargin);
            header->resizeSection(column, std::max({text, title, header->sectionSize(column)}));
        }
        // The last column stretches to the view's edge: widen the dialog by what the columns
        // lack, within the screen; what the screen cannot give comes out of the name column,
        // down to a width that still shows a name.
        int needed = 0;
        for (int column = 0; column < header->count(); ++column)
            if (!header->isSectionHidden(column))
                needed += header->sectionSize(column);
        const int lacking = needed - tree->viewport()->width();
        if (lacking <= 0)
            return;
        QScreen* screen = dialog_.screen() ? dialog_.screen() : QGuiApplication::primaryScreen();
        if (!screen)
            return;
        const QRect available = screen->availableGeometry();
        const int frame = dialog_.frameGeometry().width() - dialog_.width();
        const int width = std::max(dialog_.width(),
                                   std::min(dialog_.width() + lacking, available.width() - frame));
        const int unmet = lacking - (width - dialog_.width());
        if (unmet > 0)
            header->resizeSection(
                0, std::max(metrics.averageCharWidth() * 16, header->sectionSize(0) - unmet));
        // Kept centred where it was placed, and on the screen.
        const int grown = width - dialog_.width();
        dialog_.resize(width, dialog_.height());
        const int outer = width + frame;
        const int x = std::clamp(dialog_.frameGeometry().x() - grown / 2, available.left(),
                                 std::max(available.left(), available.right() + 1 - outer));
        dialog_.move(x, dialog_.frameGeometry().y());
    }

    QFileDialog& dialog_;
    bool done_ = false;
};

} // namespace

TOpenDialog::TOpenDialog(TWinControl* owner) : TObject(owner), owner_(owner) {
    setObjectName(QStringLiteral("OpenDialog1"));
}

bool TOpenDialog::Execute() {
    QFileDialog dialog(owner_ ? owner_->window() : nullptr);
    dialog.setObjectName(QStringLiteral("OpenDialog"));
    // Qt's own dialog everywhere: its filter matches "*.ZIP" without regard to case, and it
    // behaves the same on every desktop.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Without a title of its own the dialog keeps Qt's default one, in the user's language.
    if (!Title.isEmpty())
        dialog.setWindowTitle(Title);

    const bool multiple = Options.Contains(TOpenOption::ofAllowMultiSelect);
    if (Options.Contains(TOpenOption::ofFileMustExist)) {
        dialog.setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    } else {
        // The dialog does not insist that a chosen file exists: a typed name comes back as a
        // full path either way. Qt's "any file" mode selects one row only, so widen its views.
        dialog.setFileMode(QFileDialog::AnyFile);
        if (multiple) {
            for (auto* view : dialog.findChildren<QAbstractItemView*>()) {
                if (view->objectName() == QLatin1String("listView") ||
                    view->objectName() == QLatin1String("treeView"))
                    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
            }
        }
    }
    if (Options.Contains(TOpenOption::ofForceShowHidden))
        dialog.setFilter(dialog.filter() | QDir::Hidden);

    const std::vector<FilterEntry> entries = ParseFilter(Filter);
    QStringList nameFilters;
    for (const FilterEntry& entry : entries)
        nameFilters << entry.text + QStringLiteral(" (") + entry.masks.join(QLatin1Char(' ')) +
                           QLatin1Char(')');
    if (!nameFilters.isEmpty()) {
        dialog.setNameFilters(nameFilters);
        if (FilterIndex >= 1 && FilterIndex <= nameFilters.size())
            dialog.selectNameFilter(nameFilters[FilterIndex - 1]);
    }
    dialog.setDirectory(InitialDir.isEmpty() ? QDir::currentPath() : InitialDir);
    if (!FileName.isEmpty())
        dialog.selectFile(FileName);

    // Whether the field's text was last typed by the user or put there by the dialog for a file
    // picked in the list: only a typed name gets the default extension; a picked file is itself.
    bool typedByUser = false;
    QString lastTyped;
    if (auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
        // textEdited comes for the user's own changes only, textChanged for every change.
        QObject::connect(edit, &QLineEdit::textEdited, &dialog, [&](const QString& text) {
            lastTyped = text;
            typedByUser = true;
        });
        QObject::connect(edit, &QLineEdit::textChanged, &dialog,
                         [&](const QString& text) { typedByUser = text == lastTyped; });
    }

    new DetailColumnsFitter(dialog);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    // The file-name field holds what was typed, or the names picked in the list ("a" "b"). Qt
    // itself would drop a typed name that does not exist once another one matched a row, so
    // the names are taken from the field, as typed, whether or not they exist.
    QStringList chosen;
    const auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    const QStringList typed = edit ? TypedNames(edit->text()) : QStringList();
    const QDir folder = dialog.directory();
    for (const QString& name : typed) {
        QString path = QDir::cleanPath(folder.absoluteFilePath(name));
        if (!DefaultExt.isEmpty() && typedByUser &&
            !QFileInfo(path).fileName().contains(QLatin1Char('.')) && !QFileInfo(path).isDir())
            path += QLatin1Char('.') + DefaultExt;
        chosen << path;
    }
    if (chosen.isEmpty()) {
        for (const QString& file : dialog.selectedFiles())
            chosen << QFileInfo(file).absoluteFilePath();
    }
    if (!multiple && chosen.size() > 1)
        chosen = chosen.mid(0, 1);
    for (QString& path : chosen)
        path = QDir::toNativeSeparators(path);
    if (chosen.isEmpty())
        return false;
    if (const qsizetype chosenType = nameFilters.indexOf(dialog.selectedNameFilter());
        chosenType >= 0)
        FilterIndex = static_cast<int>(chosenType) + 1;
    Files = chosen;
    FileName = chosen.first();
    return true;
}

} // namespace toolkit
