#include "savestate/workfolder.h"

#include "savestate/disk.h"
#include "savestate/savestatecycle.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#ifdef Q_OS_UNIX
#include <cerrno>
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
// What is found is named before anything is opened, so the player learns
// what it is rather than what opening it said.
QString whatIsWrongWith(const QString& folder)
{
    struct stat seen {};
    if (::lstat(QFile::encodeName(folder).constData(), &seen) != 0)
        return QStringLiteral("the working folder \"%1\" cannot be examined: %2")
            .arg(native(folder), Disk::systemSays(errno));
    if (S_ISLNK(seen.st_mode))
        return QStringLiteral("the working folder \"%1\" is a link, not a folder of its own; remove the link")
            .arg(native(folder));
    if (!S_ISDIR(seen.st_mode))
        return QStringLiteral("the working folder \"%1\" is a file, not a folder; remove it").arg(native(folder));
    if (seen.st_uid != ::geteuid())
        return QStringLiteral("the working folder \"%1\" belongs to another user; remove it or make it yours")
            .arg(native(folder));
    return {};
}

// Checked and repaired through one descriptor opened without following a
// link, so what is judged is what the cycle will use.
QString makePrivate(const QString& folder)
{
    QString why;
    if (!Disk::makeFolders(folder, &why))
        return QStringLiteral("the working folder %1").arg(why);
    const QString wrong = whatIsWrongWith(folder);
    if (!wrong.isEmpty())
        return wrong;
    const QByteArray path = QFile::encodeName(folder);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("the working folder \"%1\" is not a folder of its own (%2)")
            .arg(native(folder), Disk::systemSays(errno));
    QString problem;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        problem = QStringLiteral("the working folder \"%1\" cannot be examined: %2")
                      .arg(native(folder), Disk::systemSays(errno));
    } else if (st.st_uid != ::geteuid()) {
        problem = QStringLiteral("the working folder \"%1\" belongs to another user; remove it or make it yours")
                      .arg(native(folder));
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        problem = QStringLiteral("the working folder \"%1\" could not be made private: %2")
                      .arg(native(folder), Disk::systemSays(errno));
    }
    ::close(fd);
    return problem;
}
#else
QString makePrivate(const QString& folder)
{
    QString why;
    if (QFileInfo(folder).isDir() || Disk::makeFolders(folder, &why))
        return {};
    return QStringLiteral("the working folder %1").arg(why);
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
    // The parents (~/.cache) are made as private as the folder itself.
    const QFileInfo info(settings.workDir);
    QString why;
    if (!Disk::makeFolders(info.absolutePath(), &why))
        return QStringLiteral("the folder %1").arg(why);
    return makePrivate(info.absoluteFilePath());
}
