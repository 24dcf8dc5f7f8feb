// The working folder where the system is POSIX: made the player's own, 0700.

#include "files/workfolder.h"

#include "files/disk.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What is found is named before anything is opened, so the player learns
// what it is rather than what opening it said.
QString whatIsWrongWith(const QString& folder, const QString& what = QStringLiteral("the working folder"))
{
    struct stat seen {};
    if (::lstat(QFile::encodeName(folder).constData(), &seen) != 0)
        return QStringLiteral("%1 \"%2\" cannot be examined: %3").arg(what, Disk::native(folder), Disk::systemSays(errno));
    if (S_ISLNK(seen.st_mode))
        return QStringLiteral("%1 \"%2\" is a link, not a folder of its own; remove the link")
            .arg(what, Disk::native(folder));
    if (!S_ISDIR(seen.st_mode))
        return QStringLiteral("%1 \"%2\" is a file, not a folder; remove it").arg(what, Disk::native(folder));
    if (seen.st_uid != ::geteuid())
        return QStringLiteral("%1 \"%2\" belongs to another user; remove it or make it yours")
            .arg(what, Disk::native(folder));
    return {};
}

// Checked and repaired through one descriptor opened without following a
// link, so what is judged is what the cycle will use.
} // namespace

QString makeWorkFolderPrivate(const QString& folder)
{
    QString why;
    if (!Disk::makeFolders(folder, &why)) {
        // Something in its way is named as what it is.
        struct stat inTheWay {};
        if (::lstat(QFile::encodeName(folder).constData(), &inTheWay) == 0 && !S_ISDIR(inTheWay.st_mode))
            return whatIsWrongWith(folder);
        return QStringLiteral("the working folder %1").arg(why);
    }
    QString wrong = whatIsWrongWith(folder);
    if (!wrong.isEmpty())
        return wrong;
    const QByteArray path = QFile::encodeName(folder);
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // A link or a file put in its place since it was looked at: named as what it is.
        const bool swapped = error == ELOOP || error == ENOTDIR;
        if (QString found = swapped ? whatIsWrongWith(folder) : QString(); !found.isEmpty())
            return found;
        return QStringLiteral("the working folder \"%1\" %2 (%3)")
            .arg(Disk::native(folder),
                 swapped ? QStringLiteral("is not a folder of its own") : QStringLiteral("could not be opened"),
                 Disk::systemSays(error));
    }
    QString problem;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        problem = QStringLiteral("the working folder \"%1\" cannot be examined: %2")
                      .arg(Disk::native(folder), Disk::systemSays(errno));
    } else if (st.st_uid != ::geteuid()) {
        problem = QStringLiteral("the working folder \"%1\" belongs to another user; remove it or make it yours")
                      .arg(Disk::native(folder));
    } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
        problem = QStringLiteral("the working folder \"%1\" could not be made private: %2")
                      .arg(Disk::native(folder), Disk::systemSays(errno));
    }
    ::close(fd);
    return problem;
}

QString whyNotOwnFolder(const QString& folder, const QString& what)
{
    struct stat seen {};
    if (::lstat(QFile::encodeName(folder).constData(), &seen) != 0 && errno == ENOENT)
        return {};
    return whatIsWrongWith(folder, what);
}
