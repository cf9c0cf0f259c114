#pragma once
// The open-file dialog component: settings that persist between uses, a modal Execute over Qt's
// own (non-native) file dialog, and the chosen full paths.

#include "platform/toolkit/option_set.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <vector>

class QWidget;

namespace toolkit {

enum class TOpenOption : unsigned {
    ofReadOnly = 1u << 0,
    ofOverwritePrompt = 1u << 1,
    ofHideReadOnly = 1u << 2,
    ofNoChangeDir = 1u << 3,
    ofAllowMultiSelect = 1u << 4,
    ofPathMustExist = 1u << 5,
    ofFileMustExist = 1u << 6,
    ofEnableSizing = 1u << 7,
    ofForceShowHidden = 1u << 8,
};

using TOpenOptions = OptionSet<TOpenOption>;

// One entry of a filter in the "text|pattern|text|pattern" form. A pattern may hold several
// masks separated by ";".
struct FilterEntry {
    QString text;
    QStringList masks;
    bool operator==(const FilterEntry&) const = default;
};
std::vector<FilterEntry> ParseFilter(const QString& filter);

// The names in a file-name field: the text as one name, or, with quotes, each quoted name.
QStringList TypedNames(const QString& text);

class TOpenDialog : public QObject {
    Q_OBJECT
public:
    // The dialog is shown owned by owner's window.
    explicit TOpenDialog(QWidget* owner);

    TOpenOptions Options{TOpenOption::ofHideReadOnly, TOpenOption::ofEnableSizing};
    QString InitialDir;
    QString Filter;
    int FilterIndex = 1; // 1-based; the chosen type comes back here
    QString DefaultExt;  // without the dot; added to a typed name that has no extension
    QString FileName;    // before: the name to propose; after: the first chosen full path
    QStringList Files;   // after: every chosen full path, in the dialog's order
    QString Title;       // empty: the system's own title

    // Shows the dialog modally; true when the user confirmed a choice.
    bool Execute();

private:
    QWidget* owner_;
};

} // namespace toolkit
