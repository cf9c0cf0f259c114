#include "platform/shell/shell.h"

namespace shell {

ComPtr<IShellDispatch5> CreateShellApplication() { return {}; }

} // namespace shell
