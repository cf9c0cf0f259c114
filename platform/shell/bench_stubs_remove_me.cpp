// Stand-ins until the job system provides these; nothing is ever queued before it exists.
#include "platform/shell/shell.h"

namespace shell {

void PrepareProcess() {}

void WaitForAllJobs() {}

} // namespace shell
