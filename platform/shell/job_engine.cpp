#include "platform/shell/job_engine.h"

#include "platform/shell/archive_reader.h"
#include "platform/shell/password_dialog.h"
#include "platform/shell/progress_window.h"

#include <QApplication>
#include <QEventLoop>
#include <QEventLoopLocker>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace shell {

namespace fs = std::filesystem;

namespace {

QString Native(const fs::path& p) {
    return QString::fromStdString(p.string());
}

QString Title() {
    const QString name = QGuiApplication::applicationDisplayName();
    return name.isEmpty() ? QStringLiteral("圧縮フォルダー") : name;
}

} // namespace

// The job's side of the questions: the password dialog runs on the GUI thread while the worker
// waits for the answer.
class ShellJobContext : public JobContext {
public:
    explicit ShellJobContext(QObject* guiObject) : guiObject_(guiObject) {}
    QPointer<QWidget> dialogParent;
    QPointer<QWidget> question; // the password question while it is up (GUI thread)

    // Blocks the worker until the user answers; a cancel (or the program ending) while the
    // question is up ends the wait as if the user had cancelled and takes the question down.
    std::optional<std::string> AskPassword(const QString& archiveName, bool retry) override {
        struct Answer {
            std::mutex mutex;
            std::condition_variable ready;
            bool done = false;
            std::atomic<bool> withdrawn{false}; // nobody waits for the answer any more
            std::optional<QString> password;
        };
        auto answer = std::make_shared<Answer>();
        // Runs before the job's end is handled (both are queued to guiObject_, in order), so
        // the context is still there.
        auto ask = [this, answer, archiveName, retry] {
            if (answer->withdrawn.load())
                return;
            question = AskPasswordDialog(
                dialogParent.data(), archiveName, retry,
                [answer] { return answer->withdrawn.load(); },
                [answer](std::optional<QString> password) {
                    std::lock_guard lock(answer->mutex);
                    answer->password = std::move(password);
                    answer->done = true;
                    answer->ready.notify_all();
                });
        };
        if (QThread::currentThread() == guiObject_->thread()) {
            ask();
            while (!answer->done && !CancelRequested())
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        } else {
            QMetaObject::invokeMethod(guiObject_, ask, Qt::QueuedConnection);
            std::unique_lock lock(answer->mutex);
            while (!answer->done && !CancelRequested())
                answer->ready.wait_for(lock, std::chrono::milliseconds(100));
        }
        std::lock_guard lock(answer->mutex);
        if (!answer->done) {
            answer->withdrawn.store(true);
            return std::nullopt;
        }
        if (!answer->password)
            return std::nullopt;
        return answer->password->toStdString();
    }

private:
    QObject* guiObject_;
};

struct JobEngine::Job {
    Kind kind = Kind::Compress;
    fs::path target;
    fs::path archive;            // extraction: the archive read
    SourceItems items;           // compression: what goes in
    TopLevelSelection selection; // extraction: what comes out
    int requests = 0;
    bool open = true; // still taking requests made before the event loop runs again
    // Keeps the program running (the main window may be closed) until the job has ended.
    std::unique_ptr<QEventLoopLocker> keepAlive;
    // While running:
    std::unique_ptr<ShellJobContext> ctx;
    std::thread worker;
    std::atomic<int> replacedFd{-1};
    JobOutcome outcome;
    QPointer<ProgressWindow> window;
    QTimer* showTimer = nullptr;
};

struct JobEngine::Target {
    fs::path path;
    filesystem::PathLock lock;
    std::deque<std::unique_ptr<Job>> queue;
    std::unique_ptr<Job> running;
};

JobEngine& JobEngine::Instance() {
    static JobEngine* engine = nullptr;
    if (!engine) {
        PrepareProcess();
        engine = new JobEngine(QCoreApplication::instance());
        QObject::connect(engine, &QObject::destroyed, [] { engine = nullptr; });
    }
    return *engine;
}

JobEngine::JobEngine(QObject* parent) : QObject(parent) {
    // The event loop ends with jobs still running only when told to quit outright: stop them
    // while the application still stands (a stopped job leaves its archive as it was).
    connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
            &JobEngine::Shutdown);
}

JobEngine::~JobEngine() {
    Shutdown();
}

void JobEngine::Shutdown() {
    for (auto& [key, target] : targets_)
        if (target->running)
            target->running->ctx->RequestCancel();
    for (auto& [key, target] : targets_) {
        if (target->running && target->running->worker.joinable())
            target->running->worker.join();
        if (target->running && target->running->window)
            delete target->running->window.data();
    }
    targets_.clear();
}

JobEngine::Target& JobEngine::LockTarget(const fs::path& path) {
    const std::string key = fs::absolute(path).lexically_normal().string();
    auto it = targets_.find(key);
    if (it != targets_.end())
        return *it->second;
    auto target = std::make_unique<Target>();
    target->path = path;
    std::optional<filesystem::PathLock> lock;
    try {
        lock = filesystem::PathLock::TryLock(path);
    } catch (const core::Exception& e) {
        throw core::Exception(QStringLiteral("%1\n%2").arg(Native(path), e.Message()));
    }
    if (!lock)
        throw core::Exception(QStringLiteral("%1\n%2").arg(
            Native(path), QStringLiteral("見つからないか、開けません。")));
    target->lock = std::move(*lock);
    return *targets_.emplace(key, std::move(target)).first->second;
}

JobEngine::Job& JobEngine::OpenJob(Target& target, Kind kind, const fs::path& archive) {
    if (!target.queue.empty()) {
        Job& last = *target.queue.back();
        if (last.open && last.kind == kind && last.archive == archive) {
            ++last.requests;
            return last;
        }
    }
    auto job = std::make_unique<Job>();
    job->kind = kind;
    job->target = target.path;
    job->archive = archive;
    job->requests = 1;
    job->keepAlive = std::make_unique<QEventLoopLocker>();
    target.queue.push_back(std::move(job));
    ScheduleFlush();
    return *target.queue.back();
}

void JobEngine::EnqueueCompression(const fs::path& archive, SourceItems items) {
    Target& target = LockTarget(archive);
    Job& job = OpenJob(target, Kind::Compress, {});
    job.items.Add(std::move(items));
}

void JobEngine::EnqueueExtraction(const fs::path& destination, const fs::path& archive,
                                  TopLevelSelection selection) {
    Target& target = LockTarget(destination);
    Job& job = OpenJob(target, Kind::Extract, archive);
    job.selection.Add(std::move(selection));
}

void JobEngine::ScheduleFlush() {
    if (flushScheduled_)
        return;
    flushScheduled_ = true;
    QMetaObject::invokeMethod(this, &JobEngine::Flush, Qt::QueuedConnection);
}

void JobEngine::Flush() {
    flushScheduled_ = false;
    std::vector<std::string> idle;
    for (auto& [key, target] : targets_) {
        for (auto& job : target->queue)
            job->open = false;
        if (!target->running)
            idle.push_back(key);
    }
    for (const auto& key : idle)
        StartNext(key);
}

void JobEngine::StartNext(const std::string& key) {
    auto it = targets_.find(key);
    if (it == targets_.end())
        return;
    Target& target = *it->second;
    if (target.running)
        return;
    if (target.queue.empty() || target.queue.front()->open) {
        if (target.queue.empty()) {
            targets_.erase(it); // unlocks
            if (targets_.empty())
                emit becameIdle();
        }
        return;
    }
    target.running = std::move(target.queue.front());
    target.queue.pop_front();
    Job& job = *target.running;
    job.ctx = std::make_unique<ShellJobContext>(this);
    job.outcome.target = Native(job.target);
    job.outcome.requests = job.requests;

    // The window names the archive: the one written, or the one extracted.
    const QString name = Native((job.kind == Kind::Compress ? job.target : job.archive).filename());
    const QString operation = job.kind == Kind::Compress ? QStringLiteral("圧縮しています…")
                                                         : QStringLiteral("展開しています…");
    job.showTimer = new QTimer(this);
    job.showTimer->setSingleShot(true);
    connect(job.showTimer, &QTimer::timeout, this, [this, key, name, operation] {
        auto found = targets_.find(key);
        if (found == targets_.end() || !found->second->running)
            return;
        Job& running = *found->second->running;
        running.window = new ProgressWindow(name, operation, *running.ctx);
        running.ctx->dialogParent = running.window.data();
        // A question already up keeps the keyboard and stays in front: the user may be typing.
        QPointer<QWidget> question = running.ctx->question;
        running.window->setAttribute(Qt::WA_ShowWithoutActivating, bool(question));
        running.window->show();
        if (question) {
            question->raise();
            question->activateWindow();
        }
    });
    job.showTimer->start(500);

    job.worker = std::thread([this, key, &job] {
        try {
            if (job.kind == Kind::Compress) {
                WriterOptions options;
                options.adoptReplacedArchive = [&job](int fd) { job.replacedFd.store(fd); };
                WriteArchive(job.target, job.items, *job.ctx, options);
            } else {
                ExtractArchive(job.archive, job.selection, job.target, *job.ctx);
            }
            job.outcome.result = JobOutcome::Result::Succeeded;
        } catch (const JobCancelled&) {
            job.outcome.result = JobOutcome::Result::Cancelled;
        } catch (const core::Exception& e) {
            job.outcome.result = JobOutcome::Result::Failed;
            job.outcome.error = e.Message();
        } catch (const std::bad_alloc&) {
            job.outcome.result = JobOutcome::Result::Failed;
            job.outcome.error = QStringLiteral("メモリが足りません。");
        } catch (const std::exception& e) {
            job.outcome.result = JobOutcome::Result::Failed;
            job.outcome.error = QString::fromUtf8(e.what());
        }
        QMetaObject::invokeMethod(
            this, [this, key] { Finished(key); }, Qt::QueuedConnection);
    });
}

void JobEngine::Finished(const std::string& key) {
    auto it = targets_.find(key);
    if (it == targets_.end() || !it->second->running)
        return;
    Target& target = *it->second;
    std::unique_ptr<Job> job = std::move(target.running);
    job->worker.join();
    delete job->showTimer;
    // At once, not later: the window's timer reads the job's context, which goes with the job
    // at the end of this function.
    delete job->window.data();
    // The new archive replaced the old by rename: hold the lock on what stands there now.
    const int fd = job->replacedFd.exchange(-1);
    if (fd >= 0)
        target.lock = filesystem::PathLock::Adopt(fd);

    job->outcome.problems = job->ctx->Problems();
    const QString name = Native(job->target.filename());
    const bool compress = job->kind == Kind::Compress;
    if (job->outcome.result == JobOutcome::Result::Failed) {
        auto* box =
            new QMessageBox(QMessageBox::Critical, Title(),
                            (compress ? QStringLiteral("「%1」に圧縮できませんでした。\n\n%2")
                                      : QStringLiteral("「%1」に展開できませんでした。\n\n%2"))
                                .arg(name, job->outcome.error));
        box->setObjectName(QStringLiteral("shellErrorBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    }
    if (!job->outcome.problems.empty()) {
        QStringList lines;
        const auto& problems = job->outcome.problems;
        constexpr std::size_t kShown = 30;
        for (std::size_t i = 0; i < problems.size() && i < kShown; ++i)
            lines << problems[i];
        if (problems.size() > kShown)
            lines << QStringLiteral("ほか %1 件").arg(problems.size() - kShown);
        auto* box = new QMessageBox(
            QMessageBox::Warning, Title(),
            (compress ? QStringLiteral("「%1」に次の項目は入れませんでした。\n\n%2")
                      : QStringLiteral("「%1」に次の項目は展開しませんでした。\n\n%2"))
                .arg(name, lines.join(QLatin1Char('\n'))));
        box->setObjectName(QStringLiteral("shellProblemsBox"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    }
    outcomes_.push_back(std::move(job->outcome));
    job.reset(); // releases the program's keep-alive after the boxes are up
    StartNext(key);
}

std::vector<JobOutcome> JobEngine::TakeOutcomes() {
    return std::exchange(outcomes_, {});
}

void WaitForAllJobs() {
    JobEngine& engine = JobEngine::Instance();
    if (engine.Idle())
        return;
    QEventLoop loop;
    QObject::connect(&engine, &JobEngine::becameIdle, &loop, &QEventLoop::quit);
    loop.exec();
}

std::vector<JobOutcome> TakeJobOutcomes() {
    return JobEngine::Instance().TakeOutcomes();
}

} // namespace shell
