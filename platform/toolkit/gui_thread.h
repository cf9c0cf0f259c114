#pragma once
// The one way work reaches the GUI thread, and the GUI thread's own message loop as the shell's
// jobs need it. Workers never touch a window: what they have for the user is posted here.

#include <functional>

namespace toolkit {

// Queues task to run on the GUI thread, in its message loop, after the handler that runs now has
// returned; from any thread. Tasks run in the order they were posted. A task posted after the
// application has ended is dropped.
void PostToGuiThread(std::function<void()> task);

// True on the GUI thread (the thread that made the application object).
bool OnGuiThread();

// Runs the GUI thread's message loop (input, painting, posted tasks) until done() turns true;
// done is asked after each message. Only on the GUI thread.
void ProcessMessagesUntil(const std::function<bool()>& done);

// While one lives, closing the last window does not end the message loop: the program ends once
// the last keeper is gone and no window is open (the shell's jobs hold one each). GUI thread only.
class LoopKeeper {
public:
    LoopKeeper();
    ~LoopKeeper();
    LoopKeeper(const LoopKeeper&) = delete;
    LoopKeeper& operator=(const LoopKeeper&) = delete;
};

} // namespace toolkit
