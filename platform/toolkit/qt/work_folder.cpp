#include "platform/toolkit/work_folder.h"

#include <QDir>
#include <QFile>
#include <unistd.h>

namespace toolkit {

namespace {

// The user's data folder as the desktop's base directories define it; empty without a home.
QString DataHome() {
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.startsWith(QLatin1Char('/')))
        return dataHome;
    const QString home = qEnvironmentVariable("HOME");
    if (home.startsWith(QLatin1Char('/')))
        return home + QStringLiteral("/.local/share");
    return {};
}

} // namespace

QString WorkFolder(const QString& exeName) {
    const QString programFolder = exeName.left(exeName.lastIndexOf(QLatin1Char('/')) + 1);
    const QString beside = programFolder + QStringLiteral("TEMP/");
    // The user's real rights on the folder (a read-only file system too), not the mode bits.
    const QByteArray folder = QFile::encodeName(programFolder.isEmpty() ? "." : programFolder);
    if (::access(folder.constData(), W_OK) == 0)
        return beside;
    const QString dataHome = DataHome();
    if (dataHome.isEmpty())
        return beside;
    const QString own =
        dataHome + QLatin1Char('/') + QLatin1String(kApplicationId) + QStringLiteral("/TEMP/");
    QDir().mkpath(own);
    return own;
}

} // namespace toolkit
