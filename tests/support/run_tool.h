#pragma once
// Runs another program (zip, unzip, 7zz, python3, a helper of the tests) and hands back its exit
// code and its merged output.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace support {

struct Run {
    int exitCode = -1; // -1 when it crashed or did not end within five minutes
    QByteArray out;
};

inline Run Tool(const QString& program, const QStringList& args, const QString& workDir = {}) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    p.waitForFinished(300000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll()};
}

} // namespace support
