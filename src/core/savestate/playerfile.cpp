#include "savestate/playerfile.h"
#include "savestate/disk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace PlayerFile {

namespace {

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString systemSays(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Small enough to come from the heap again and again instead of fresh pages.
constexpr qint64 kPiece = 64 * 1024;

} // namespace

#ifdef Q_OS_UNIX

namespace {

QByteArray encoded(const QString& path)
{
    return QFile::encodeName(path);
}

Identity identityFrom(const struct stat& st)
{
    Identity id;
    id.device = quint64(st.st_dev);
    id.inode = quint64(st.st_ino);
    id.size = qint64(st.st_size);
    id.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

// Closes a descriptor on every way out.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    // Closes now and tells whether the close itself went well.
    bool close()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int m_fd;
};

bool writeAll(int fd, const char* data, qint64 size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

// Copies every byte from one descriptor to the other. On failure *inRead
// says which side it was, and errno why.
bool copyAll(int from, int to, bool* inRead)
{
    QByteArray piece(kPiece, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(from, piece.data(), size_t(piece.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *inRead = true;
            return false;
        }
        if (n == 0)
            return true;
        if (!writeAll(to, piece.constData(), n)) {
            *inRead = false;
            if (errno == 0)
                errno = EIO;
            return false;
        }
    }
}

// Gives the new file the old one's owner, group and mode, and flushes it.
bool takeOver(int fd, const struct stat& old, QString* reason)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        *reason = systemSays(errno);
        return false;
    }
    if (now.st_uid != old.st_uid && ::fchown(fd, old.st_uid, gid_t(-1)) != 0) {
        *reason = QStringLiteral("it belongs to another user, and the new version could not be given to them");
        return false;
    }
    if (now.st_gid != old.st_gid && ::fchown(fd, uid_t(-1), old.st_gid) != 0) {
        *reason = QStringLiteral("the new version could not keep the file's group (%1)").arg(systemSays(errno));
        return false;
    }
    // After fchown, which may clear set-id bits.
    if (::fchmod(fd, old.st_mode & 07777) != 0 || ::fsync(fd) != 0) {
        *reason = QStringLiteral("the new version could not be written (%1)").arg(systemSays(errno));
        return false;
    }
    return true;
}

// Across volumes: a new file beside target, then the rename over it.
bool replaceFromBeside(const QString& packed, const QString& target, const struct stat& old, QString* reason)
{
    const QFileInfo info(target);
    const QString folder = info.absolutePath();
    Fd source(::open(encoded(packed).constData(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) {
        *reason = QStringLiteral("the packed working file \"%1\" could not be read (%2)")
                      .arg(native(packed), systemSays(errno));
        return false;
    }
    QString beside;
    Fd out;
    for (int n = 0; !out.valid() && n < 100; ++n) {
        beside = QDir(folder).filePath(QStringLiteral(".%1.wallabrix-%2-%3")
                                           .arg(info.fileName()).arg(::getpid()).arg(n));
        out.reset(::open(encoded(beside).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid() && errno != EEXIST)
            break;
    }
    if (!out.valid()) {
        *reason = QStringLiteral("a new file could not be made beside it in its folder \"%1\" (%2)")
                      .arg(native(folder), systemSays(errno));
        return false;
    }
    bool inRead = false;
    QString why;
    if (!copyAll(source.get(), out.get(), &inRead)) {
        why = inRead ? QStringLiteral("the packed working file \"%1\" could not be read (%2)").arg(native(packed), systemSays(errno))
                     : QStringLiteral("writing beside it in its folder \"%1\" failed (%2)").arg(native(folder), systemSays(errno));
    } else if (takeOver(out.get(), old, &why)) {
        if (!out.close())
            why = QStringLiteral("writing beside it in its folder \"%1\" failed (%2)").arg(native(folder), systemSays(errno));
        else if (::rename(encoded(beside).constData(), encoded(target).constData()) != 0)
            why = QStringLiteral("its folder \"%1\" does not let Wallabrix replace it (%2)").arg(native(folder), systemSays(errno));
    }
    if (!why.isEmpty()) {
        ::unlink(encoded(beside).constData());
        *reason = why;
        return false;
    }
    ::unlink(encoded(packed).constData());
    Disk::syncFolder(folder); // the rename is done; a failed flush cannot undo it
    return true;
}

} // namespace

bool identityOf(const QString& path, Identity* identity)
{
    struct stat st {};
    if (::stat(encoded(path).constData(), &st) != 0)
        return false;
    *identity = identityFrom(st);
    return true;
}

QString whyNotWritable(const QString& path)
{
    struct stat st {};
    if (::stat(encoded(path).constData(), &st) != 0)
        return QStringLiteral("it could not be looked at (%1)").arg(systemSays(errno));
    struct statvfs volume {};
    if (::statvfs(encoded(path).constData(), &volume) == 0 && (volume.f_flag & ST_RDONLY))
        return QStringLiteral("it is on a disk that cannot be written");
    const uid_t me = ::geteuid();
    // Only root can hand the new version to the file's owner.
    if (me != 0 && st.st_uid != me)
        return QStringLiteral("it belongs to another user");
    // Root could write anything; a file without any write permission was still
    // meant to be left alone.
    const mode_t writeBits = me == 0 ? (S_IWUSR | S_IWGRP | S_IWOTH) : S_IWUSR;
    if ((st.st_mode & writeBits) == 0)
        return QStringLiteral("it is read-only");
    return QString();
}

bool copyIn(const QString& from, const QString& to, Identity* identity, QString* reason)
{
    Fd source(::open(encoded(from).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!source.valid() || ::fstat(source.get(), &st) != 0) {
        *reason = QStringLiteral("it could not be read (%1)").arg(systemSays(errno));
        return false;
    }
    const QString folder = native(QFileInfo(to).absolutePath());
    Fd target(::open(encoded(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid()) {
        *reason = QStringLiteral("a working file could not be made in the editor's working folder \"%1\" (%2)")
                      .arg(folder, systemSays(errno));
        return false;
    }
    bool inRead = false;
    if (!copyAll(source.get(), target.get(), &inRead) || !target.close()) {
        *reason = inRead ? QStringLiteral("it could not be read (%1)").arg(systemSays(errno))
                         : QStringLiteral("a working file could not be written in the editor's working folder \"%1\" (%2)")
                               .arg(folder, systemSays(errno));
        return false;
    }
    *identity = identityFrom(st);
    return true;
}

bool replace(const QString& packed, const QString& target, QString* reason)
{
    struct stat old {};
    if (::stat(encoded(target).constData(), &old) != 0) {
        *reason = QStringLiteral("it could not be looked at (%1)").arg(systemSays(errno));
        return false;
    }
    const QString folder = QFileInfo(target).absolutePath();
    {
        Fd fd(::open(encoded(packed).constData(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            *reason = QStringLiteral("the packed working file \"%1\" could not be read (%2)")
                          .arg(native(packed), systemSays(errno));
            return false;
        }
        if (!takeOver(fd.get(), old, reason))
            return false;
    }
    // The packed working file itself goes over the player's file when it can.
    if (::rename(encoded(packed).constData(), encoded(target).constData()) == 0) {
        Disk::syncFolder(folder); // the rename is done; a failed flush cannot undo it
        return true;
    }
    // A bind mount shares the device number and still refuses; only the error tells.
    if (errno == EXDEV)
        return replaceFromBeside(packed, target, old, reason);
    *reason = QStringLiteral("its folder \"%1\" does not let Wallabrix replace it (%2)")
                  .arg(native(folder), systemSays(errno));
    return false;
}

#endif

} // namespace PlayerFile
