#include "platform/shell/password_dialog.h"

namespace shell {

std::optional<QString> AskPasswordDialog(QWidget*, const QString&, bool) { return std::nullopt; }

} // namespace shell
