#pragma once
// The shell's password question for an encrypted archive ("パスワードの入力"): masked entry, a box
// that shows what was typed, OK and キャンセル. Runs on the GUI thread. The password is never
// logged or stored, and shown only when the user asks.

#include <QString>
#include <functional>
#include <optional>

class QDialog;
class QWidget;

namespace shell {

// Puts the question up over parent (the job's progress window, or none yet) and returns at once;
// answered gets the password, or nullopt for キャンセル, on the GUI thread. The question blocks no
// other window, so that the progress window's own キャンセル stays in reach while it is up. Once
// withdrawn() turns true (the job no longer waits: it was cancelled) the question closes itself
// and answers nullopt. retry: the previous password was wrong (the question says so, and comes
// up of the same size where the last one stood). OK on an empty entry asks for a password and
// keeps the question up. A question still up when parent goes is closed with it and answers
// nothing. Returns the question, which deletes itself once answered.
QDialog* AskPasswordDialog(QWidget* parent, const QString& archiveName, bool retry,
                           std::function<bool()> withdrawn,
                           std::function<void(std::optional<QString>)> answered);

} // namespace shell
