#pragma once
// The shell's password question for an encrypted archive ("パスワードの入力"): masked entry, OK and
// キャンセル. Runs on the GUI thread. The password is never logged, shown or stored.

#include <QString>
#include <optional>

class QWidget;

namespace shell {

// nullopt when the user cancels. retry: the previous password was wrong (the dialog says so).
std::optional<QString> AskPasswordDialog(QWidget* parent, const QString& archiveName, bool retry);

} // namespace shell
