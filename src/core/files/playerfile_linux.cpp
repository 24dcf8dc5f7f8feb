#include "files/playerfile.h"
#include "files/disk_posix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace PlayerFile {

namespace {

using Disk::native;
using Disk::systemSays;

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

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// chattr's flags that forbid replacing: on the file or on its folder.
QString attributeBlocks(int fd, const QString& what)
{
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return QString();
    if (flags & FS_IMMUTABLE_FL)
        return QStringLiteral("%1 marked immutable (chattr +i)").arg(what);
    if (flags & FS_APPEND_FL)
        return QStringLiteral("%1 marked append-only (chattr +a)").arg(what);
    return QString();
}

// The system's answer where a file system has no such thing to keep.
bool holdsNone(int error)
{
    // NOLINTNEXTLINE(misc-redundant-expression): the two are one number on Linux, not on every system
    return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// The names of fd's extended attributes; false with the system's words when
// they could not be listed. A file system that keeps none has none.
bool attributeNames(int fd, QList<QByteArray>* names, QString* why)
{
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    QByteArray list(qMax<ssize_t>(size, 0), Qt::Uninitialized);
    const ssize_t got = size <= 0 ? size : ::flistxattr(fd, list.data(), size_t(list.size()));
    if (got < 0 && !holdsNone(errno)) {
        *why = systemSays(errno);
        return false;
    }
    list.truncate(qMax<ssize_t>(got, 0));
    for (const QByteArray& name : list.split('\0')) {
        if (!name.isEmpty())
            *names << name;
    }
    return true;
}

// The old file's extended attributes, its access list among them
// (system.posix_acl_access), on the new one, and no others.
bool copyAttributes(int from, int to, QString* reason)
{
    QList<QByteArray> wanted, present;
    QString why;
    if (!attributeNames(from, &wanted, &why) || !attributeNames(to, &present, &why)) {
        *reason = QStringLiteral("the new version could not keep the file's extended attributes (%1)").arg(why);
        return false;
    }
    for (const QByteArray& name : present) {
        if (!wanted.contains(name) && ::fremovexattr(to, name.constData()) != 0) {
            *reason = QStringLiteral("the new version could not drop the extended attribute \"%1\" (%2)")
                          .arg(QString::fromUtf8(name), systemSays(errno));
            return false;
        }
    }
    for (const QByteArray& name : wanted) {
        const ssize_t size = ::fgetxattr(from, name.constData(), nullptr, 0);
        QByteArray value(qMax<ssize_t>(size, 0), Qt::Uninitialized);
        const ssize_t got = size < 0 ? -1 : ::fgetxattr(from, name.constData(), value.data(), size_t(value.size()));
        if (got < 0 || ::fsetxattr(to, name.constData(), value.constData(), size_t(got), 0) != 0) {
            const QString what = name == "system.posix_acl_access" ? QStringLiteral("access list (ACL)")
                                                                  : QStringLiteral("extended attribute \"%1\"").arg(QString::fromUtf8(name));
            *reason = QStringLiteral("the new version could not keep the file's %1 (%2)").arg(what, systemSays(errno));
            return false;
        }
    }
    return true;
}

// Gives the new file the old one's owner, group, attributes and mode, and flushes it.
bool takeOver(int fd, const struct stat& old, int oldFd, QString* reason)
{
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        *reason = QStringLiteral("the new version could not be looked at (%1)").arg(systemSays(errno));
        return false;
    }
    if (now.st_uid != old.st_uid && ::fchown(fd, old.st_uid, gid_t(-1)) != 0) {
        *reason = QStringLiteral("it belongs to another user, and the new version could not be given to them (%1)")
                      .arg(systemSays(errno));
        return false;
    }
    if (now.st_gid != old.st_gid && ::fchown(fd, uid_t(-1), old.st_gid) != 0) {
        *reason = QStringLiteral("the new version could not keep the file's group (%1)").arg(systemSays(errno));
        return false;
    }
    if (!copyAttributes(oldFd, fd, reason))
        return false;
    // After fchown, which may clear set-id bits, and after the access list,
    // whose mask the group bits are. A file system that holds no modes (FAT)
    // refuses the call: there is nothing to keep there.
    if (::fstat(fd, &now) != 0 || ((now.st_mode & 07777) != (old.st_mode & 07777) && ::fchmod(fd, old.st_mode & 07777) != 0
                                   && !holdsNone(errno))) {
        *reason = QStringLiteral("the new version could not keep the file's permissions (%1)").arg(systemSays(errno));
        return false;
    }
    if (::fsync(fd) != 0) {
        *reason = QStringLiteral("the new version could not be written (%1)").arg(systemSays(errno));
        return false;
    }
    return true;
}

} // namespace

Handle::~Handle()
{
    if (m_dir >= 0)
        ::close(m_dir);
}

const bool Handle::kFollowsLinks = true;

namespace {

// The file's folder, held open in *dir (also when looking at it fails) so
// that every later step works through it.
bool openFolder(const QString& folder, int* dir, Identity* identity, QString* reason)
{
    *dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (*dir < 0 || ::fstat(*dir, &st) != 0) {
        *reason = QStringLiteral("its folder \"%1\" could not be opened (%2)").arg(native(folder), systemSays(errno));
        return false;
    }
    *identity = identityFrom(st);
    return true;
}

// The file itself, never through a link, locked against other editors; -1
// with the reason when it cannot be.
int openLocked(int dir, const QString& name, struct stat* st, QString* reason)
{
    const int fd = ::openat(dir, QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *reason = QStringLiteral("it could not be read (%1)").arg(systemSays(errno));
        return -1;
    }
    if (::fstat(fd, st) != 0) {
        *reason = QStringLiteral("it could not be looked at (%1)").arg(systemSays(errno));
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {
        ::close(fd);
        *reason = QStringLiteral("it is not an ordinary file");
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Two Wallabrix from different folders share no working lock; this one they share.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        *reason = error == EWOULDBLOCK
            ? QStringLiteral("another Wallabrix is working on this file right now; try again when it has finished")
            : QStringLiteral("it could not be locked (%1)").arg(systemSays(error));
        return -1;
    }
    return fd;
}

} // namespace

bool Handle::open(const QString& path, QString* reason)
{
    if (!checkName(path, reason))
        return false;
    m_path = QFileInfo(path).canonicalFilePath();
    const QFileInfo resolved(m_path);
    m_folder = resolved.absolutePath();
    m_name = resolved.fileName();

    if (!openFolder(m_folder, &m_dir, &m_folderIdentity, reason))
        return false;
    struct stat st {};
    const int fd = openLocked(m_dir, m_name, &st, reason);
    if (fd < 0)
        return false;
    m_file = Disk::File::adopt(fd);
    struct stat atPath {};
    const bool there = ::fstatat(m_dir, QFile::encodeName(m_name).constData(), &atPath, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) {
        *reason = QStringLiteral("it could not be looked at (%1)").arg(systemSays(errno));
        return false;
    }
    if (!there || !sameFile(atPath, st)) {
        *reason = QStringLiteral("another program replaced it just now; open it again");
        return false;
    }
    m_identity = identityFrom(st);
    m_links = int(st.st_nlink);
    return true;
}

QString Handle::whyNotWritable() const
{
    struct stat st {};
    if (::fstat(m_file.handle(), &st) != 0)
        return QStringLiteral("it could not be looked at (%1)").arg(systemSays(errno));
    struct statvfs volume {};
    if (::fstatvfs(m_file.handle(), &volume) == 0 && (volume.f_flag & ST_RDONLY))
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
    QString blocked = attributeBlocks(m_file.handle(), QStringLiteral("it is"));
    if (blocked.isEmpty())
        blocked = attributeBlocks(m_dir, QStringLiteral("its folder \"%1\" is").arg(native(m_folder)));
    return blocked;
}

bool Handle::linkTo(const QString& linkPath, QString* why)
{
    bool couldNotLook = false;
    const QString changed = whyChanged(&couldNotLook);
    if (couldNotLook) {
        *why = changed;
        return false;
    }
    const QByteArray link = QFile::encodeName(linkPath);
    if (::linkat(m_dir, QFile::encodeName(m_name).constData(), AT_FDCWD, link.constData(), 0) != 0)
        return false;
    struct stat now {};
    if (::fstat(m_file.handle(), &now) != 0) {
        *why = QStringLiteral("it could not be looked at (%1)").arg(systemSays(errno));
        ::unlink(link.constData());
        return false;
    }
    Identity linked = identityFrom(now);
    linked.changedNs = m_identity.changedNs;
    if (changed.isEmpty() && linked == m_identity) // nothing but our own link moved the change time
        m_identity.changedNs = identityFrom(now).changedNs;
    return true;
}

void Handle::removeLeftovers() const
{
    const int listed = ::dup(m_dir);
    DIR* dir = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!dir) {
        if (listed >= 0)
            ::close(listed);
        return;
    }
    // Older editors named them after the file and their process.
    const QRegularExpression older(QStringLiteral("^\\.%1\\.wallabrix-(\\d+)-\\d+$")
                                       .arg(QRegularExpression::escape(m_name)));
    ::rewinddir(dir);
    // cppcheck-suppress readdirCalled ; the stream is this call's alone, and glibc deprecates readdir_r
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        bool leftover = false;
        if (isBesideName(name)) {
            // A live writer holds its lock on it.
            const int fd = ::openat(m_dir, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat st {};
            leftover = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (fd >= 0)
                ::close(fd);
        } else if (const QRegularExpressionMatch match = older.match(name); match.hasMatch()) {
            leftover = ::kill(pid_t(match.captured(1).toLongLong()), 0) != 0 && errno == ESRCH;
        }
        if (leftover)
            ::unlinkat(m_dir, entry->d_name, 0);
    }
    ::closedir(dir);
}

QString Handle::whyChanged(bool* couldNotLook) const
{
    struct stat atPath {}, held {};
    const bool there = ::fstatat(m_dir, QFile::encodeName(m_name).constData(), &atPath, AT_SYMLINK_NOFOLLOW) == 0;
    // Gone from its name is moved; any other failed look is the disk's, not another program's doing.
    if ((!there && errno != ENOENT) || ::fstat(m_file.handle(), &held) != 0) {
        *couldNotLook = true;
        return QStringLiteral("it could not be looked at (%1)").arg(systemSays(errno));
    }
    if (!there || !sameFile(atPath, held) || identityFrom(held) != m_identity)
        return QStringLiteral("another program changed or moved it while Wallabrix was working on it");
    return QString();
}

QString Handle::whyFolderMoved() const
{
    struct stat folder {};
    const bool there = ::stat(QFile::encodeName(m_folder).constData(), &folder) == 0;
    if (const int error = errno; !there && error != ENOENT)
        return QStringLiteral("its folder \"%1\" could not be looked at (%2)").arg(native(m_folder), systemSays(error));
    if (!there || quint64(folder.st_dev) != m_folderIdentity.device || quint64(folder.st_ino) != m_folderIdentity.inode)
        return QStringLiteral("its folder \"%1\" was moved or replaced while Wallabrix was working on it")
            .arg(native(m_folder));
    return QString();
}

// A new name for the open file fd beside the player's file: short and fixed
// in length, so any name that saves on one disk saves across disks too.
static int nameFile(int dir, int fd, bool unnamed, QString* name)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        *name = newBesideName();
        const QByteArray encoded = QFile::encodeName(*name);
        if (unnamed) {
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
            if (::linkat(AT_FDCWD, self.constData(), dir, encoded.constData(), AT_SYMLINK_FOLLOW) == 0)
                return fd;
        } else {
            const int made = ::openat(dir, encoded.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (made >= 0)
                return made;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

bool Handle::writeBeside(const QByteArray& bytes, const Disk::File& timesOf, Disk::File* beside, QString* name,
                         QString* reason) const
{
    struct stat old {};
    if (::fstat(m_file.handle(), &old) != 0) {
        *reason = QStringLiteral("it could not be looked at (%1)").arg(systemSays(errno));
        return false;
    }
    // Made without a name and locked before it gets one, so no other
    // Wallabrix ever takes it for a killed write's leftover.
    int fd = ::openat(m_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const bool unnamed = fd >= 0;
    if (!unnamed)
        // cppcheck-suppress resourceLeak ; nothing leaks: fd is -1 here, the openat above failed
        fd = nameFile(m_dir, -1, false, name);
    if (fd < 0) {
        *reason = QStringLiteral("a new file could not be made beside it in its folder \"%1\" (%2)")
                      .arg(native(m_folder), systemSays(errno));
        return false;
    }
    *beside = Disk::File::adopt(fd);
    // Held while it lives: the next cycle removes it only once nobody holds it.
    ::flock(fd, LOCK_EX);
    int error = 0;
    QString why;
    if (!Disk::writeAll(fd, bytes, &error))
        why = QStringLiteral("writing beside it in its folder \"%1\" failed (%2)").arg(native(m_folder), systemSays(error));
    else if (!Disk::copyTimes(timesOf.handle(), fd))
        why = QStringLiteral("the new version could not be given the file's times (%1)").arg(systemSays(errno));
    if (why.isEmpty())
        takeOver(fd, old, m_file.handle(), &why);
    if (why.isEmpty() && unnamed && nameFile(m_dir, fd, true, name) < 0)
        why = QStringLiteral("a new file could not be named beside it in its folder \"%1\" (%2)")
                  .arg(native(m_folder), systemSays(errno));
    if (!why.isEmpty()) {
        if (!unnamed)
            ::unlinkat(m_dir, QFile::encodeName(*name).constData(), 0);
        beside->close();
        *reason = why;
        return false;
    }
    return true;
}

// Whether what was swapped out is the file checked: the same file, its
// size and modification time untouched. Its change time cannot tell: the
// swap itself sets it.
static bool isFileChecked(const struct stat& out, const Identity& checked)
{
    const Identity seen = identityFrom(out);
    return seen.device == checked.device && seen.inode == checked.inode && seen.size == checked.size
        && seen.modifiedNs == checked.modifiedNs;
}

// Some file systems (FAT through FUSE) give a file the time of its rename,
// or of the closing of a descriptor it was written through, and FUSE's rename
// over an open file gives the old one a hidden name of its own, and so a new
// time too. Once the new version is in place and closed, it gets the times
// wanted (read before the rename) again where its own were changed. Nothing to
// tell the player where that fails: the file is in place.
static void keepTimes(int dir, const QByteArray& name, Disk::File* written, const struct stat& wanted)
{
    struct stat ours {}, now {};
    const bool known = ::fstat(written->handle(), &ours) == 0;
    written->close();
    const int fd = ::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    if (known && ::fstat(fd, &now) == 0 && sameFile(now, ours)
        && (now.st_mtim.tv_sec != wanted.st_mtim.tv_sec || now.st_mtim.tv_nsec != wanted.st_mtim.tv_nsec)) {
        const struct timespec times[2] = {wanted.st_atim, wanted.st_mtim};
        ::futimens(fd, times);
    }
    ::close(fd);
}

// Renames from over to in dir, as a file system that cannot swap allows.
static Handle::Outcome renameIn(int dir, const QByteArray& from, const QByteArray& to, const QString& folder,
                                QString* reason)
{
    if (::renameat(dir, from.constData(), dir, to.constData()) == 0)
        return Handle::Outcome::Replaced;
    *reason = QStringLiteral("its folder \"%1\" does not let Wallabrix replace it (%2)")
                  .arg(native(folder), systemSays(errno));
    return Handle::Outcome::Failed;
}

// Swaps the new version at from with the file at to in one step, so that
// what went out can be checked to be the file checked: a writer that replaced
// or rewrote it after the last check gets its version back; where it cannot
// be put back, from holds it (Mixed).
static Handle::Outcome swapIn(int dir, const QByteArray& from, const QByteArray& to, const Identity& checked,
                              const QString& folder, QString* reason)
{
    const QString changed = QStringLiteral("another program changed or moved it while Wallabrix was working on it");
    if (::renameat2(dir, from.constData(), dir, to.constData(), RENAME_EXCHANGE) != 0) {
        const int error = errno;
        // A file system that cannot swap: the rename alone, its instant unchecked.
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
            return renameIn(dir, from, to, folder, reason);
        *reason = error == ENOENT ? changed
                                  : QStringLiteral("its folder \"%1\" does not let Wallabrix replace it (%2)")
                                        .arg(native(folder), systemSays(error));
        return error == ENOENT ? Handle::Outcome::Changed : Handle::Outcome::Failed;
    }
    struct stat out {};
    const bool looked = ::fstatat(dir, from.constData(), &out, AT_SYMLINK_NOFOLLOW) == 0;
    const int unseen = errno;
    if (looked && S_ISREG(out.st_mode) && isFileChecked(out, checked)) {
        ::unlinkat(dir, from.constData(), 0); // the version replaced; a copy is kept where asked
        return Handle::Outcome::Replaced;
    }
    *reason = looked ? changed
                     : QStringLiteral("what it replaced could not be looked at (%1), so the file was put back")
                           .arg(systemSays(unseen));
    if (::renameat2(dir, from.constData(), dir, to.constData(), RENAME_EXCHANGE) != 0) {
        *reason = QStringLiteral("%1, and it could not be put back (%2): it lies beside the file as \"%3\"")
                      .arg(looked ? QStringLiteral("another program changed it while Wallabrix was replacing it")
                                  : QStringLiteral("what it replaced could not be looked at (%1)").arg(systemSays(unseen)),
                           systemSays(errno), native(QDir(folder).filePath(QFile::decodeName(from))));
        return Handle::Outcome::Mixed;
    }
    return looked ? Handle::Outcome::Changed : Handle::Outcome::Failed;
}

Handle::Outcome Handle::replaceWith(const QByteArray& bytes, const Disk::File& timesOf,
                                    const std::function<bool(QString*)>& beforeReplace, QString* reason)
{
    Disk::File beside;
    QString besideName;
    if (!writeBeside(bytes, timesOf, &beside, &besideName, reason))
        return Outcome::Failed;
    const QByteArray from = QFile::encodeName(besideName);
    auto dropBeside = [&] { ::unlinkat(m_dir, from.constData(), 0); };
    // Every flush is done: from the last check to the swap nothing waits.
    if (const Outcome ready = readyToReplace(beforeReplace, reason); ready != Outcome::Replaced) {
        dropBeside();
        return ready;
    }
    struct stat wanted {};
    const bool timed = ::fstat(timesOf.handle(), &wanted) == 0;
    const Outcome swapped = swapIn(m_dir, from, QFile::encodeName(m_name), m_identity, m_folder, reason);
    if (swapped == Outcome::Replaced) {
        if (timed)
            keepTimes(m_dir, QFile::encodeName(m_name), &beside, wanted);
        ::fsync(m_dir); // the swap is done; a failed flush cannot undo it
    } else if (swapped != Outcome::Mixed) {
        dropBeside();
    }
    return swapped;
}

} // namespace PlayerFile
