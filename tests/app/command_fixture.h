#pragma once
// One run of the real window for a command test: a program folder in a temporary folder (with or
// without its work folder TEMP), the window with its platform services (the real shell or the
// recording one), recorded boxes, clicks that a simulated user answers, and checks of archives
// and folders by other tools.

#include "app/unit1.h"
#include "fake_shell.h"
#include "platform/shell/shell.h"
#include "platform/toolkit/application.h"
#include "recording_boxes.h"
#include "simulated_user.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>

enum class ShellKind { Real, Recording };

class CommandFixture {
public:
    // boxesShown: the boxes the window shows; by default boxes, which only record.
    explicit CommandFixture(ShellKind shellKind = ShellKind::Real, bool withWorkFolder = true,
                            toolkit::SystemVersion version = {},
                            std::shared_ptr<toolkit::MessageBoxes> boxesShown = nullptr)
        : boxes(std::make_shared<RecordingBoxes>()), log(std::make_shared<fake::Log>()) {
        if (!boxesShown)
            boxesShown = boxes;
        // The user's data folder (the trash among it) inside the run's own temporary folder.
        qputenv("XDG_DATA_HOME", QFile::encodeName(DataHome()));
        QDir().mkpath(ProgramFolder());
        if (withWorkFolder)
            QDir().mkpath(WorkFolder());
        TForm1Services services;
        if (shellKind == ShellKind::Recording)
            services.shellFactory = fake::Factory(log);
        services.messageBoxes = boxesShown;
        services.exeName = ProgramFolder() + QStringLiteral("/Project1");
        services.systemVersion = [version] { return version; };
        // The standard error report goes through the application's boxes.
        previousBoxes_ = toolkit::Application->Boxes();
        toolkit::Application->SetBoxes(boxesShown);
        form = std::make_unique<TForm1>(std::move(services));
        form->show();
        QApplication::setActiveWindow(form.get());
        exposed = QTest::qWaitForWindowExposed(form.get());
    }
    ~CommandFixture() {
        form.reset();
        toolkit::Application->SetBoxes(previousBoxes_);
    }

    // Everything lives under one temporary folder: the program folder "prog" and the user's files.
    QString Root() const { return root_.path(); }
    QString In(const QString& relative) const { return QDir(root_.path()).filePath(relative); }
    QString ProgramFolder() const { return In(QStringLiteral("prog")); }
    QString DataHome() const { return In(QStringLiteral("data-home")); }
    QString WorkFolder() const { return In(QStringLiteral("prog/TEMP")); }
    QString ArchiveA() const { return In(QStringLiteral("prog/TEMP/TestA.ZIP")); }
    QString ArchiveB() const { return In(QStringLiteral("prog/TEMP/TestB.ZIP")); }

    // Clicks the button as a user does; the steps answer the dialogs it brings up.
    SimulatedUser Click(QPushButton* button, std::vector<SimulatedUser::Step> steps) {
        SimulatedUser user(std::move(steps));
        user.Play([&] { QTest::mouseClick(button, Qt::LeftButton); });
        return user;
    }

    std::shared_ptr<RecordingBoxes> boxes;
    std::shared_ptr<fake::Log> log;
    std::unique_ptr<TForm1> form;
    bool exposed = false;

private:
    QTemporaryDir root_;
    std::shared_ptr<toolkit::MessageBoxes> previousBoxes_;
};

namespace check {

inline void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(data), data.size());
}

inline QByteArray Read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

inline QString Digest(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// Everything below a folder: relative path (folders with a trailing "/") -> "dir" or the SHA-1
// of the file's content. The same form as Entries() gives for an archive.
inline std::map<QString, QString> Tree(const QString& folder) {
    std::map<QString, QString> tree;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        if (it.fileInfo().isDir())
            tree[relative + QLatin1Char('/')] = QStringLiteral("dir");
        else
            tree[relative] = Digest(Read(path));
    }
    return tree;
}

struct Run {
    int exitCode = -1;
    QString output;
};

inline Run Tool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return {-1, QStringLiteral("%1 did not finish").arg(program)};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAll())};
}

// The archive's entries as Python's zipfile reads them (names, every member's CRC tested):
// name -> "dir" or the SHA-1 of the content. Fails the test when Python finds it damaged.
inline std::map<QString, QString> Entries(const QString& archive) {
    static const char* const script = R"(import hashlib, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    entries = {i.filename: ("dir" if i.is_dir() else hashlib.sha1(z.read(i)).hexdigest())
               for i in z.infolist()}
print(json.dumps({"bad": bad, "entries": entries}))
)";
    std::map<QString, QString> entries;
    const Run run = Tool(QStringLiteral("python3"),
                         {QStringLiteral("-c"), QString::fromLatin1(script), archive});
    [&] { QVERIFY2(run.exitCode == 0, qPrintable(archive + QStringLiteral(": ") + run.output)); }();
    const QJsonObject result = QJsonDocument::fromJson(run.output.toUtf8()).object();
    [&] { QVERIFY2(result.value("bad").isNull(), qPrintable(run.output)); }();
    const QJsonObject list = result.value("entries").toObject();
    for (auto it = list.begin(); it != list.end(); ++it)
        entries[it.key()] = it.value().toString();
    return entries;
}

// Writes an archive with Python's zipfile: name -> content ("name/" for a folder entry).
inline void MakeZip(const QString& archive, const std::map<QString, QByteArray>& members) {
    static const char* const script = R"(import json, sys, zipfile
members = json.loads(sys.stdin.read())
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for name, text in members.items():
        z.writestr(name, text.encode("utf-8"))
)";
    QDir().mkpath(QFileInfo(archive).path());
    QJsonObject json;
    for (const auto& [name, content] : members)
        json[name] = QString::fromUtf8(content);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("python3"),
                  {QStringLiteral("-c"), QString::fromLatin1(script), archive});
    process.write(QJsonDocument(json).toJson());
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(60000));
    QVERIFY2(process.exitCode() == 0, process.readAll().constData());
}

// Runs the event loop until the shell has ended every job, and returns how they ended.
inline std::vector<shell::JobOutcome> JobsEnded() {
    shell::WaitForAllJobs();
    return shell::TakeJobOutcomes();
}

// After each test: the jobs and the shell's boxes that a failed test left behind.
inline void EndLeftovers() {
    JobsEnded();
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName().startsWith(QLatin1String("shell")))
            w->close();
}

inline bool AllSucceeded(const std::vector<shell::JobOutcome>& outcomes) {
    for (const auto& o : outcomes)
        if (o.result != shell::JobOutcome::Result::Succeeded)
            return false;
    return !outcomes.empty();
}

inline QString Describe(const std::vector<shell::JobOutcome>& outcomes) {
    QStringList lines;
    for (const auto& o : outcomes)
        lines << QStringLiteral("%1: %2 %3 (%4)")
                     .arg(o.target)
                     .arg(int(o.result))
                     .arg(o.error)
                     .arg(QStringList(o.problems.begin(), o.problems.end()).join("; "));
    return lines.join('\n');
}

} // namespace check
