#include "platform/toolkit/open_dialog.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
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
    dialog.setWindowTitle(Title.isEmpty() ? QStringLiteral("開く") : Title);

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
    dialog.setDefaultSuffix(DefaultExt);
    dialog.setDirectory(InitialDir.isEmpty() ? QDir::currentPath() : InitialDir);
    if (!FileName.isEmpty())
        dialog.selectFile(FileName);

    if (dialog.exec() != QDialog::Accepted)
        return false;
    QStringList chosen;
    for (const QString& file : dialog.selectedFiles())
        chosen << QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath());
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
