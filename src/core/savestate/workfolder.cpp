#include "savestate/workfolder.h"

#include "savestate/savestatecycle.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

#ifdef Q_OS_UNIX
// Checked and repaired through one descriptor opened without following a
// link, so what is judged is what the cycle will use.
QString makePrivate(const QString& folder)
{
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("the working folder \"%1\" could not be made: %2")
            .arg(native(folder), QString::fromLocal8Bit(std::strerror(errno)));
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("the working folder \"%1\" is not a folder of its own (%2)")
            .arg(native(folder), QString::fromLocal8Bit(std::strerror(errno)));
    QString problem;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        problem = QStringLiteral("the working folder \"%1\" cannot be examined: %2")
                      .arg(native(folder), QString::fromLocal8Bit(std::strerror(errno)));
    } else if (st.st_uid != ::geteuid()) {
        problem = QStringLiteral("the working folder \"%1\" belongs to another user; remove it or make it yours")
                      .arg(native(folder));
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        problem = QStringLiteral("the working folder \"%1\" could not be made private: %2")
                      .arg(native(folder), QString::fromLocal8Bit(std::strerror(errno)));
    }
    ::close(fd);
    return problem;
}
#else
QString makePrivate(const QString& folder)
{
    if (QFileInfo(folder).isDir() || QDir().mkdir(folder))
        return {};
    return QStringLiteral("the working folder \"%1\" could not be made").arg(native(folder));
}
#endif

} // namespace

QString portableMarkerName()
{
    return QStringLiteral("wallabrix.portable");
}

QString chooseWorkFolder(const QString& appDir, const QString& perUser)
{
    if (!QFileInfo(QDir(appDir).filePath(portableMarkerName())).isFile())
        return perUser;
    // Tried, not judged from the path or the mode bits: a read-only medium,
    // Program Files, an access list or a read-only mount all say no here.
    QTemporaryFile probe(QDir(appDir).filePath(QStringLiteral("wallabrix-probe-XXXXXX")));
    return probe.open() ? appDir : perUser;
}

QString readyWorkFolder(const CycleSettings& settings)
{
    if (settings.workDir.isEmpty() || QDir(settings.workDir) == QDir(settings.appDir))
        return {};
    // The parents (~/.cache) are ordinary folders of the player's.
    const QFileInfo info(settings.workDir);
    if (!QDir().mkpath(info.absolutePath()))
        return QStringLiteral("the folder \"%1\" could not be made").arg(native(info.absolutePath()));
    return makePrivate(info.absoluteFilePath());
}
