// The staging lock on Linux: flock on sgm.lock, which the kernel drops when
// its holder dies; the lock file is opened itself, never through a link.

#include "files/staginglock.h"

#include "files/disk.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

StagingLock::Result StagingLock::tryLock()
{
    const QByteArray path = QFile::encodeName(m_path);
    // A holder removes the file as it lets go; a file opened just before that
    // is locked in vain, so the lock counts only if it is still the file at path.
    int unseen = 0; // why the last try could not look, when the disk said so
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A link planted at the lock's name must not make us create or lock its target.
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            m_error = errno == ELOOP ? QStringLiteral("its lock \"%1\" is a symbolic link").arg(m_path)
                                     : Disk::systemSays(errno);
            return Result::Unwritable;
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0) {
            m_error = Disk::systemSays(errno);
            ::close(fd);
            return Result::Unwritable;
        }
        if (!S_ISREG(opened.st_mode)) {
            ::close(fd);
            m_error = QStringLiteral("its lock \"%1\" is not an ordinary file").arg(m_path);
            return Result::Unwritable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK)
                return Result::Busy;
            m_error = Disk::systemSays(error);
            return Result::Unwritable;
        }
        struct stat held {}, atPath {};
        const bool looked = ::fstat(fd, &held) == 0 && ::stat(path.constData(), &atPath) == 0;
        if (looked && held.st_dev == atPath.st_dev && held.st_ino == atPath.st_ino) {
            m_held = fd;
            return Result::Locked;
        }
        // Gone from its path, or another file there: a holder let go meanwhile.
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
    // Only the lock's own file: its folder may have been swapped meanwhile
    // for one that holds another of that name.
    const QByteArray path = QFile::encodeName(m_path);
    struct stat held {}, atPath {};
    if (::fstat(int(m_held), &held) == 0 && ::lstat(path.constData(), &atPath) == 0 && held.st_dev == atPath.st_dev
        && held.st_ino == atPath.st_ino)
        ::unlink(path.constData());
    ::close(int(m_held));
    m_held = -1;
}
