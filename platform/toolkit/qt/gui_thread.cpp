// The GUI thread on Qt: the application object's thread and its event loop.
#include "platform/toolkit/gui_thread.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QEventLoopLocker>
#include <QMetaObject>
#include <QThread>
#include <memory>

namespace toolkit {

void PostToGuiThread(std::function<void()> task) {
    // Queued to the application object, which lives on the GUI thread: the task runs in its
    // loop, in order with everything else posted there. Without it the task has nowhere to run.
    if (QCoreApplication* application = QCoreApplication::instance())
        QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
}

bool OnGuiThread() {
    const QCoreApplication* application = QCoreApplication::instance();
    return application && QThread::currentThread() == application->thread();
}

void ProcessMessagesUntil(const std::function<bool()>& done) {
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

namespace {
// The keepers live on the GUI thread alone: one locker stands for all of them.
int keepers = 0;
std::unique_ptr<QEventLoopLocker> locker;
} // namespace

LoopKeeper::LoopKeeper() {
    if (keepers++ == 0)
        locker = std::make_unique<QEventLoopLocker>();
}

LoopKeeper::~LoopKeeper() {
    if (--keepers == 0)
        locker.reset();
}

} // namespace toolkit
