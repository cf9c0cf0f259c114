// Drives the shell the way the program's commands do, for the benchmark to time:
//   bench_shell compress <archive> <folder>        the folder's items into a new empty archive
//   bench_shell extract <archive> <dest>           the archive's items into a new folder
//   bench_shell add-one-by-one <archive> <folder>  one ParseName and CopyHere per file, in one turn
//   bench_shell compress-pair <archive> <archive2> <folder>
//                                                  the folder into two archives at once: both
//                                                  CopyHere calls in one turn, two jobs side by
//                                                  side
//   bench_shell compress-in-turn <archive> <archive2> <folder>
//                                                  the same, the second CopyHere once every job of
//                                                  the first has ended
// Each command waits until every job has ended, and prints how long each kind of shell call held
// the GUI thread (the time before a job's progress window can show). Exit status: 0 done; 1 a job
// failed, was cancelled, left items out or showed a box (none is expected here); 2 a shell call
// raised; 3 wrong arguments; 4 the target could not be prepared.

#include "platform/core/exceptions.h"
#include "platform/shell/shell.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoopLocker>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

namespace {

enum ExitCode { kDone = 0, kJobFailed = 1, kCallFailed = 2, kUsage = 3, kTargetFailed = 4 };

void PrintError(const QString& text) {
    std::fprintf(stderr, "bench_shell: %s\n", text.toLocal8Bit().constData());
}

QString Absolute(const QString& path) {
    QString absolute = QFileInfo(path).absoluteFilePath();
    while (absolute.size() > 1 && absolute.endsWith(QLatin1Char('/')))
        absolute.chop(1);
    return absolute;
}

// The 22-byte archive with no entries: an end-of-central-directory record and nothing else.
bool CreateEmptyZip(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(shell::EmptyArchive().data()),
                   qint64(shell::EmptyArchive().size())) != qint64(shell::EmptyArchive().size())) {
        PrintError(QStringLiteral("cannot create %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

// A job's error and problem boxes stay up, modeless, until someone closes them, and a password
// question (modeless too) waits for an answer. Nobody answers here, and none of them belongs in a
// benchmark run: each one is reported, counted as a failure and closed.
class BoxWatcher : public QObject {
public:
    BoxWatcher() {
        connect(&timer_, &QTimer::timeout, this, [this] { Dismiss(); });
        timer_.start(50);
    }
    bool SawBox() const { return sawBox_; }

private:
    void Dismiss() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
                QString text = box->text();
                if (!box->informativeText().isEmpty())
                    text += QStringLiteral(" / ") + box->informativeText();
                Report(box, text.replace(QLatin1Char('\n'), QLatin1Char(' ')));
                box->close();
            } else if (auto* dialog = qobject_cast<QDialog*>(widget);
                       dialog && dialog->isVisible() &&
                       dialog->objectName() == QLatin1String("shellPasswordDialog")) {
                Report(dialog, dialog->windowTitle());
                dialog->reject();
            }
        }
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            Report(dialog, dialog->windowTitle());
            dialog->reject();
        }
    }
    void Report(QWidget* widget, const QString& text) {
        sawBox_ = true;
        PrintError(QStringLiteral("a job showed %1: %2; closed")
                       .arg(QString::fromLatin1(widget->metaObject()->className()), text));
    }

    QTimer timer_;
    bool sawBox_ = false;
};

// Reports the failed, cancelled and
// partial ones, and how many CopyHere calls each job carried out. Returns false when one did not
// succeed in full.
bool ReportJobOutcomes() {
    bool allSucceeded = true;
    int jobs = 0, requests = 0;
    for (const shell::JobOutcome& outcome : shell::TakeJobOutcomes()) {
        ++jobs;
        requests += outcome.requests;
        if (outcome.result == shell::JobOutcome::Result::Failed)
            PrintError(QStringLiteral("job on %1 failed: %2").arg(outcome.target, outcome.error));
        else if (outcome.result == shell::JobOutcome::Result::Cancelled)
            PrintError(QStringLiteral("job on %1 was cancelled").arg(outcome.target));
        for (std::size_t i = 0; i < outcome.problems.size() && i < 5; ++i)
            PrintError(
                QStringLiteral("job on %1 left out: %2").arg(outcome.target, outcome.problems[i]));
        if (outcome.result != shell::JobOutcome::Result::Succeeded || !outcome.problems.empty())
            allSucceeded = false;
    }
    std::printf("bench_shell: %d job(s) carried out %d CopyHere call(s)\n", jobs, requests);
    return allSucceeded;
}

// The time each kind of shell call took, summed over its calls, in the order first made.
class CallTimes {
public:
    template <typename F> auto operator()(const char* call, F&& f) {
        QElapsedTimer clock;
        clock.start();
        struct Add {
            CallTimes& times;
            const char* call;
            QElapsedTimer& clock;
            ~Add() { times.Add(call, clock.nsecsElapsed()); }
        } add{*this, call, clock};
        return f();
    }
    QString Text() const {
        QStringList parts;
        for (const auto& [call, ns] : times_)
            parts << QStringLiteral("%1 %2 ms")
                         .arg(QLatin1String(call))
                         .arg(double(ns) / 1e6, 0, 'f', 1);
        return parts.join(QStringLiteral(", "));
    }

private:
    void Add(const char* call, qint64 ns) {
        for (auto& [known, total] : times_)
            if (std::strcmp(known, call) == 0) {
                total += ns;
                return;
            }
        times_.emplace_back(call, ns);
    }
    std::vector<std::pair<const char*, qint64>> times_;
};

void Compress(const QString& archive, const QString& folder, CallTimes& timed) {
    shell::ComPtr<shell::IShellDispatch5> app = shell::CreateShellApplication();
    auto target = timed("NameSpace", [&] { return shell::NameSpace(app, archive); });
    auto source =
        timed("NameSpace", [&] { return shell::NameSpace(app, folder + QLatin1Char('/')); });
    auto items = timed("Items", [&] { return shell::Items(source); });
    timed("CopyHere", [&] { shell::CopyHere(target, shell::AsVariant(items), 0); });
}

void Extract(const QString& archive, const QString& dest, CallTimes& timed) {
    shell::ComPtr<shell::IShellDispatch5> app = shell::CreateShellApplication();
    auto source = timed("NameSpace", [&] { return shell::NameSpace(app, archive); });
    auto target = timed("NameSpace", [&] { return shell::NameSpace(app, dest); });
    auto items = timed("Items", [&] { return shell::Items(source); });
    timed("CopyHere", [&] { shell::CopyHere(target, shell::AsVariant(items), 0); });
}

// As the compress-selected-files command does: the item of each file by its name, one CopyHere
// each, all before the GUI thread returns to its event loop.
void AddOneByOne(const QString& archive, const QString& folder, CallTimes& timed) {
    const QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    shell::ComPtr<shell::IShellDispatch5> app = shell::CreateShellApplication();
    auto target = timed("NameSpace", [&] { return shell::NameSpace(app, archive); });
    auto source =
        timed("NameSpace", [&] { return shell::NameSpace(app, folder + QLatin1Char('/')); });
    for (const QString& name : names) {
        auto item = timed("ParseName", [&] { return shell::ParseName(source, name); });
        timed("CopyHere", [&] { shell::CopyHere(target, shell::AsVariant(item), 0); });
    }
}

// Prepares the target and makes the shell calls; returns the exit code so far. A second archive
// is compressed from the same folder: in the same turn for compress-pair, after every job of the
// first has ended for compress-in-turn.
int RunCommand(const QString& command, const QString& archive, const QString& archive2,
               const QString& path, CallTimes& timed) {
    try {
        if (command == QLatin1String("extract")) {
            if (!QDir().mkpath(path)) {
                PrintError(QStringLiteral("cannot create %1").arg(path));
                return kTargetFailed;
            }
            Extract(archive, path, timed);
        } else if (command == QLatin1String("add-one-by-one")) {
            if (!CreateEmptyZip(archive))
                return kTargetFailed;
            AddOneByOne(archive, path, timed);
        } else {
            if (!CreateEmptyZip(archive) || (!archive2.isEmpty() && !CreateEmptyZip(archive2)))
                return kTargetFailed;
            Compress(archive, path, timed);
            if (command == QLatin1String("compress-in-turn")) {
                shell::WaitForAllJobs();
                Compress(archive2, path, timed);
            } else if (command == QLatin1String("compress-pair")) {
                Compress(archive2, path, timed);
            }
        }
        return kDone;
    } catch (const core::Exception& e) {
        PrintError(QStringLiteral("%1 failed: %2").arg(command, e.GetBaseException().Message()));
    } catch (const std::exception& e) {
        PrintError(QStringLiteral("%1 failed: %2").arg(command, QString::fromLocal8Bit(e.what())));
    }
    return kCallFailed;
}

} // namespace

int main(int argc, char** argv) {
    shell::PrepareProcess();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const QStringList args = QApplication::arguments();
    const QStringList commands = {QStringLiteral("compress"), QStringLiteral("extract"),
                                  QStringLiteral("add-one-by-one")};
    const QStringList pairs = {QStringLiteral("compress-pair"), QStringLiteral("compress-in-turn")};
    const bool pair = args.size() == 5 && pairs.contains(args[1]);
    if (!pair && (args.size() != 4 || !commands.contains(args[1]))) {
        std::fprintf(stderr,
                     "usage: bench_shell compress|add-one-by-one <archive> <folder>\n"
                     "       bench_shell extract <archive> <dest>\n"
                     "       bench_shell compress-pair|compress-in-turn <archive> <archive2> "
                     "<folder>\n");
        return kUsage;
    }
    const QString command = args[1];
    const QString archive = Absolute(args[2]);
    const QString archive2 = pair ? Absolute(args[3]) : QString();
    const QString path = Absolute(args[pair ? 4 : 3]);

    BoxWatcher watcher;
    // A job holds the program alive while it runs, and the program quits when the last one ends;
    // compress-in-turn starts its second job after the first has ended, so the command holds it
    // too, until it exits itself.
    QEventLoopLocker keepAlive;
    int exitCode = kDone;
    QElapsedTimer clock;
    qint64 callsMs = 0;
    CallTimes timed;
    // The command runs from the event loop, as a click handler does, and returns to it; the wait
    // for its jobs comes in a later turn.
    QTimer::singleShot(0, &app, [&] {
        clock.start();
        exitCode = RunCommand(command, archive, archive2, path, timed);
        callsMs = clock.elapsed();
        QTimer::singleShot(0, &app, [&] {
            try {
                shell::WaitForAllJobs();
            } catch (const std::exception& e) {
                PrintError(QStringLiteral("waiting for the jobs failed: %1")
                               .arg(QString::fromLocal8Bit(e.what())));
                exitCode = kCallFailed;
            }
            const bool succeeded = ReportJobOutcomes();
            if (exitCode == kDone && (watcher.SawBox() || !succeeded))
                exitCode = kJobFailed;
            std::printf(
                "bench_shell %s: calls %lld ms (%s), until every job ended %lld ms, exit %d\n",
                command.toLatin1().constData(), static_cast<long long>(callsMs),
                timed.Text().toUtf8().constData(), static_cast<long long>(clock.elapsed()),
                exitCode);
            std::fflush(stdout);
            QApplication::exit(exitCode);
        });
    });
    return app.exec();
}
