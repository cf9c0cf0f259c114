#pragma once
// The open-file dialog component: settings that persist between uses, a modal Execute over the
// system's dialog (on Qt its own non-native file dialog, on Win32 the item dialog), and the
// chosen full paths.

#include "platform/core/string.h"
#include "platform/toolkit/controls.h"
#include "platform/toolkit/option_set.h"

#include <vector>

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
    core::String text;
    core::StringList masks;
    bool operator==(const FilterEntry&) const = default;
};
std::vector<FilterEntry> ParseFilter(const core::String& filter);

// The names in a file-name field: the text as one name, or, with quotes, each quoted name.
core::StringList TypedNames(const core::String& text);

// On Qt a QObject child of its owner (named OpenDialog1), so that it goes with the form.
class TOpenDialog : public TObject {
public:
    // The dialog is shown owned by owner's window.
    explicit TOpenDialog(TWinControl* owner);

    TOpenOptions Options{TOpenOption::ofHideReadOnly, TOpenOption::ofEnableSizing};
    core::String InitialDir;
    core::String Filter;
    int FilterIndex = 1;     // 1-based; the chosen type comes back here
    core::String DefaultExt; // without the dot; added to a typed name that has no extension
    core::String FileName;   // before: the name to propose; after: the first chosen full path
    core::StringList Files;  // after: every chosen full path, in the dialog's order
    core::String Title;      // empty: the system's own title

    // Shows the dialog modally; true when the user confirmed a choice.
    bool Execute();

private:
    TWinControl* owner_;
};

} // namespace toolkit
