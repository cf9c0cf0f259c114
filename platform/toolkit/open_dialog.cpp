#include "platform/toolkit/open_dialog.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QWidget>

namespace toolkit {

std::vector<FilterEntry> ParseFilter(const QString& filter) {
    std::vector<FilterEntry> entries;
    if (filter.isEmpty())
        return entries;
    const QStringList parts = filter.split(QLatin1Char('|'));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        FilterEntry entry{parts[i], {}};
        for (const QString& mask : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            const QString trimmed = mask.trimmed();
            if (!trimmed.isEmpty())
                entry.masks << trimmed;
        }
        if (entry.masks.isEmpty())
            entry.masks << QStringLiteral("*");
        entries.push_back(std::move(entry));
    }
    // A text without its pattern lists everything under that text.
    if (parts.size() % 2 == 1 && !parts.back().isEmpty())
        entries.push_back({parts.back(), {QStringLiteral("*")}});
    return entries;
}

QStringList TypedNames(const QString& text) {
    QStringList names;
    if (!text.contains(QLatin1Char('"'))) {
        const QString name = text.trimmed();
        if (!name.isEmpty())
            names << name;
        return names;
    }
    // "a" "b" "c": every second piece is a name.
    const QStringList pieces = text.split(QLatin1Char('"'));
    for (qsizetype i = 1; i < pieces.size(); i += 2) {
        if (!pieces[i].isEmpty())
            names << pieces[i];
    }
    return names;
}

TOpenDialog::TOpenDialog(QWidget* owner) : QObject(owner), owner_(owner) {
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
