#pragma once
// What each edition draws for the shell's jobs (ui/qt/ with Qt's widgets, ui/win32/ with the
// Win32 API), behind one interface: the shared part (job_view.cpp) decides what is shown and
// when. Everything here runs on the GUI thread.

#include "platform/core/string.h"
#include "platform/shell/ui/problem_report.h"
#include "zip/job_context.h"

#include <functional>
#include <memory>
#include <optional>

namespace shell {

// The windows of one job: its progress window, shown half a second after the job started, and
// the password questions it asks. Going, it takes them down; a question still up answers nothing.
class JobWindows {
public:
    virtual ~JobWindows() = default;

    // Puts the question up and returns at once; answered gets the password, or nullopt for
    // キャンセル, later on the GUI thread. Once withdrawn() turns true (the job no longer waits)
    // the question closes itself and answers nullopt. retry: the last password was wrong.
    virtual void AskPassword(const core::String& archiveName, bool retry,
                             std::function<bool()> withdrawn,
                             std::function<void(std::optional<core::String>)> answered) = 0;
};

// operation: what the job does (messages::Compressing() or Extracting()); the window polls ctx.
std::unique_ptr<JobWindows> MakeJobWindows(const core::String& targetName,
                                           const core::String& operation, zip::JobContext& ctx);

// One of the boxes a job leaves at its end. It does not wait for the user: the program goes on.
enum class BoxIcon { Error, Information, Warning };
struct BoxContent {
    core::String text;
    core::String details; // the whole list, shown on request; empty: none
};
// The box measures the names its lines hold: the width of a text in its font, and the pixels a
// name may take before it runs off the box.
using BoxContentMaker = std::function<BoxContent(const TextWidth& width, int nameWidth)>;
// objectName: how tests and tools find the box. content is asked at once, before ShowBox returns.
void ShowBox(BoxIcon icon, const char* objectName, const BoxContentMaker& content);

} // namespace shell
