// The staging lock on Linux: flock on sgm.lock in the held working folder,
// which the kernel drops when its holder dies; the lock file is opened
// itself, never through a link.

#include "files/staginglock.h"

#include "files/disk.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

StagingLock::Result StagingLock::tryLock()
{
    const int dir = int(m_folder.handle());
    const QByteArray name = QFile::encodeName(m_name);
    const QString shown = Disk::native(QDir(m_folder.path()).filePath(m_name));
    // A holder removes the file as it lets go; a file opened just before that
    // is locked in vain, so the lock counts only if it is still the file at its name.
    int unseen = 0; // why the last try could not look, when the disk said so
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A link planted at the lock's name must not make us create or lock
        // its target; a FIFO must not keep the open waiting.
        const int fd = ::openat(dir, name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        const int error = errno;
        struct stat opened {};
        if (fd >= 0 && ::fstat(fd, &opened) != 0) {
            m_error = Disk::systemSays(errno);
            ::close(fd);
            return Result::Unwritable;
        }
        // Only a file is ever a lock: a link, a FIFO or a folder there was planted.
        const bool planted = fd >= 0 ? !S_ISREG(opened.st_mode) : error == ELOOP || error == EISDIR || error == ENXIO;
        if (fd >= 0 && planted)
            ::close(fd);
        if (planted) {
            QString why;
            if (m_folder.remove(m_name, &why))
                continue;
            m_error = QStringLiteral("its lock \"%1\" is not an ordinary file, and could not be removed (%2)")
                          .arg(shown, why);
            return Result::Unwritable;
        }
        if (fd < 0) {
            m_error = Disk::systemSays(error);
            return Result::Unwritable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int refused = errno;
            ::close(fd);
            if (refused == EWOULDBLOCK)
                return Result::Busy;
            m_error = Disk::systemSays(refused);
            return Result::Unwritable;
        }
        struct stat atName {};
        const bool looked = ::fstatat(dir, name.constData(), &atName, AT_SYMLINK_NOFOLLOW) == 0;
        if (looked && opened.st_dev == atName.st_dev && opened.st_ino == atName.st_ino) {
            m_held = fd;
            return Result::Locked;
        }
        // Gone from its name, or another file there: a holder let go meanwhile.
        unseen = looked || errno == ENOENT ? 0 : errno;
        ::close(fd);
    }
    if (unseen != 0) {
        m_error = Disk::systemSays(unseen);
        return Result::Unwritable;
    }
    return Result::Busy;
}

void StagingLock::unlock()
{
    if (m_held < 0)
        return;
    // Only the lock's own file, from the folder held: another of that name
    // may lie wherever the folder's path leads by now.
    const QByteArray name = QFile::encodeName(m_name);
    struct stat held {}, atName {};
    if (::fstat(int(m_held), &held) == 0
        && ::fstatat(int(m_folder.handle()), name.constData(), &atName, AT_SYMLINK_NOFOLLOW) == 0
        && held.st_dev == atName.st_dev && held.st_ino == atName.st_ino)
        ::unlinkat(int(m_folder.handle()), name.constData(), 0);
    ::close(int(m_held));
    m_held = -1;
}
