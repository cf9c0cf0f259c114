// The shell's edition on Qt and POSIX: the application's end as Qt tells it, access(2).
#include "platform/shell/system.h"

#include <QCoreApplication>
#include <QObject>
#include <cerrno>
#include <unistd.h>

namespace shell {

namespace {

// Runs its task as its parent, the application, deletes its children.
class OnDestruction : public QObject {
public:
    OnDestruction(QObject* parent, std::function<void()> task)
        : QObject(parent), task_(std::move(task)) {}
    ~OnDestruction() override { task_(); }

private:
    std::function<void()> task_;
};

} // namespace

void WhenMessageLoopEnds(std::function<void()> task) {
    if (auto* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, std::move(task));
}

void WhenApplicationGoes(std::function<void()> task) {
    if (auto* app = QCoreApplication::instance())
        new OnDestruction(app, std::move(task));
}

int WriteRefusal(const std::filesystem::path& path) {
    return ::access(path.c_str(), W_OK) == 0 ? 0 : errno;
}

} // namespace shell
