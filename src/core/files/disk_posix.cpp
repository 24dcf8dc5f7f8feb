// The working files' calls where the system is POSIX: descriptors opened
// without following links, and the file size limit's signal.

#include "files/disk.h"
#include "files/disk_posix.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Disk {

bool copyTimes(int from, int to)
{
    struct stat source {};
    if (::fstat(from, &source) != 0)
        return false;
    // futimens takes the access time first, then the modification time; the change time cannot be
    // set and stays the new file's own.
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    return ::futimens(to, times) == 0;
}

bool writeAll(int to, const QByteArray& bytes, int* error)
{
    // done counts bytes already taken: a short write of 4096 out of 10000 loops again to send the
    // remaining 5904 from done onward.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t w = ::write(to, bytes.constData() + done, size_t(bytes.size() - done));
        // A signal that arrived before anything was written interrupts the call; it is tried again
        // rather than reported.
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            // Nothing written and no error: the disk took no more.
            *error = w < 0 ? errno : ENOSPC;
            return false;
        }
        done += w;
    }
    return true;
}

bool makeFolder(const QString& folder, QString* said)
{
    // 0700 is narrowed further by the process umask, never widened by it.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) == 0)
        return true;
    const int error = errno;
    // Made by someone else meanwhile: there now, as wanted.
    if (error == EEXIST && QFileInfo(folder).isDir())
        return true;
    *said = systemSays(error);
    return false;
}

bool syncFolder(const QString& folder, QString* why)
{
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The error is turned into words before the descriptor is closed, so close cannot change errno
    // first.
    if (dir < 0 || ::fsync(dir) != 0) {
        *why = systemSays(errno);
        if (dir >= 0)
            ::close(dir);
        return false;
    }
    ::close(dir);
    return true;
}

bool Folder::open(const QString& path, bool followLink, QString* why)
{
    close();
    // Without followLink, O_NOFOLLOW refuses a link only at the last part of the path; links in
    // the folders above it are still followed.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        const int cause = errno;
        // Linux says "Not a directory" of a link refused with O_DIRECTORY: ask what is there.
        struct stat seen {};
        // lstat here only chooses the words: a link found there gets its own message, any other
        // cause the system's words.
        const bool link = !followLink && (cause == ELOOP || cause == ENOTDIR)
            && ::lstat(QFile::encodeName(path).constData(), &seen) == 0 && S_ISLNK(seen.st_mode);
        *why = link ? QStringLiteral("it is a link, not a folder of its own") : systemSays(cause);
        return false;
    }
    m_handle = fd;
    // The path and follow rule are kept for stillAt, which compares where the path leads now with
    // the descriptor held.
    m_path = path;
    m_followLink = followLink;
    return true;
}

bool Folder::stillAt(QString* why) const
{
    const QByteArray path = QFile::encodeName(m_path);
    struct stat held {}, there {};
    if (::fstat(int(m_handle), &held) != 0) {
        *why = systemSays(errno);
        return false;
    }
    // The same follow rule as open, so a folder opened through a link is compared by what the link
    // leads to now.
    if ((m_followLink ? ::stat(path.constData(), &there) : ::lstat(path.constData(), &there)) != 0) {
        // Nothing there any more is a move; anything else, the system's to say.
        if (errno != ENOENT && errno != ENOTDIR)
            *why = systemSays(errno);
        return false;
    }
    // Only device and inode together name a file: the same inode number on two devices is two
    // folders.
    return held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

bool Folder::isOpen() const
{
    return m_handle >= 0;
}

bool Folder::remove(const QString& name, QString* why) const
{
    const QByteArray entry = QFile::encodeName(name);
    struct stat seen {};
    // Looked at first to choose unlinkat's flag: a folder needs AT_REMOVEDIR; anything else, a
    // link included, is removed as a name.
    if (::fstatat(int(m_handle), entry.constData(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        *why = systemSays(errno);
        return false;
    }
    // ENOENT here means it went between the look and the removal, which counts as gone.
    if (::unlinkat(int(m_handle), entry.constData(), S_ISDIR(seen.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT)
        return true;
    *why = systemSays(errno);
    return false;
}

void Folder::close()
{
    if (m_handle >= 0)
        ::close(int(m_handle));
    m_handle = -1;
}

void File::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Opens name in the folder dir as Folder::openFile describes.
static bool openFileAt(int dir, const QByteArray& name, bool writable, File* file, QString* why, bool* found)
{
    bool ignored = false;
    // wrong writes through to *found when the caller gave one, else to a local that is dropped; it
    // starts false, so a failure of the system reports false.
    bool& wrong = found ? *found : ignored;
    wrong = false;
    // O_NONBLOCK keeps a FIFO with no writer from holding up the open; O_NOFOLLOW makes a link
    // fail with ELOOP.
    const int fd = ::openat(dir, name.constData(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // What lies there (or nothing) refused the open, not the system.
        static constexpr int aboutWhatIsThere[] = {ENOENT, ELOOP, EACCES, EPERM, ENOTDIR, EISDIR, ENXIO};
        // ENOENT or EISDIR set found to true, for example, while EMFILE or ENOMEM leave it false.
        wrong = std::find(std::begin(aboutWhatIsThere), std::end(aboutWhatIsThere), error) != std::end(aboutWhatIsThere);
        *why = error == ELOOP ? QStringLiteral("it is a symbolic link") : systemSays(error);
        return false;
    }
    // Adopted at once, so every early return below closes the descriptor.
    File opened = File::adopt(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *why = systemSays(errno);
        return false;
    }
    // From here each refusal is about the file found; wrong goes back to false only once both
    // checks pass.
    wrong = true;
    if (!S_ISREG(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? QStringLiteral("it is a folder") : QStringLiteral("it is not an ordinary file");
        return false;
    }
    // Another name would be written through, or carried along by a rename.
    if (st.st_nlink != 1) {
        *why = QStringLiteral("it has other hard links");
        return false;
    }
    wrong = false;
    // Regular files never block; the flag only kept a FIFO from stalling the open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *file = std::move(opened);
    return true;
}

qint64 File::size() const
{
    struct stat st {};
    return ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : -1;
}

qint64 File::readAt(char* into, qint64 size, qint64 offset, QString* why) const
{
    for (;;) {
        // pread leaves the descriptor's offset alone, so readAll reads by position without
        // seeking.
        const ssize_t n = ::pread(m_fd, into, size_t(size), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *why = systemSays(errno);
        return n;
    }
}

QString File::lastError()
{
    return systemSays(errno);
}

bool placeNewFile(const QString& from, const QString& to, QString* why)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    // RENAME_NOREPLACE makes the kernel itself refuse with EEXIST when to is taken, in the same
    // step as the rename.
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    // Only these three say the call or its flag is not supported here; any other error, EEXIST
    // included, is the answer.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        *why = systemSays(errno);
        return false;
    }
    // A file system that cannot refuse the replace in the rename: a second
    // name never replaces, and the first then goes.
    if (::link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return true;
    }
    // One with no second names (FAT) either: the name is looked at just
    // before the rename, which leaves an instant unchecked.
    if (errno != EPERM && errno != EOPNOTSUPP) {
        *why = systemSays(errno);
        return false;
    }
    struct stat there {};
    // Any entry, a link included, counts as taken; only a failed lstat lets the rename go ahead.
    if (::lstat(target.constData(), &there) == 0) {
        *why = systemSays(EEXIST);
        return false;
    }
    if (::rename(source.constData(), target.constData()) == 0)
        return true;
    *why = systemSays(errno);
    return false;
}

bool renameFile(const QString& from, const QString& to, QString* why)
{
    // Unlike placeNewFile, rename replaces a file already at to.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0)
        return true;
    *why = systemSays(errno);
    return false;
}

// Writes a new file name relative to dir (AT_FDCWD: a path), as writeNewFile describes.
static bool writeNewAt(int dir, const QByteArray& name, const QByteArray& bytes, const File* timesOf, bool flush,
                       QString* why)
{
    // O_CREAT with O_EXCL fails when anything at all is at name, a dangling link too, so an
    // existing file is never written through.
    const int fd = ::openat(dir, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = systemSays(errno);
        return false;
    }
    int error = 0;
    // Each later step runs only while ok holds, so why keeps the first failure's words.
    bool ok = writeAll(fd, bytes, &error);
    if (!ok)
        *why = systemSays(error);
    if (ok && timesOf && !copyTimes(timesOf->handle(), fd)) {
        *why = systemSays(errno);
        ok = false;
    }
    if (ok && flush && ::fsync(fd) != 0) {
        *why = systemSays(errno);
        ok = false;
    }
    // close can report a write error held back until then; it counts only when nothing failed
    // before it.
    if (::close(fd) != 0 && ok) {
        *why = systemSays(errno);
        ok = false;
    }
    if (!ok)
        ::unlinkat(dir, name.constData(), 0);
    return ok;
}

bool writeNewFile(const QString& path, const QByteArray& bytes, const File* timesOf, bool flush, QString* why)
{
    // With AT_FDCWD, openat and unlinkat take path as it stands, a relative one from the working
    // folder.
    return writeNewAt(AT_FDCWD, QFile::encodeName(path), bytes, timesOf, flush, why);
}

bool Folder::holds(const QString& name, QString* why) const
{
    struct stat seen {};
    // AT_SYMLINK_NOFOLLOW makes a link count as held even when what it leads to is gone.
    if (::fstatat(int(m_handle), QFile::encodeName(name).constData(), &seen, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        *why = systemSays(errno);
    return false;
}

bool Folder::openFile(const QString& name, bool writable, File* file, QString* why, bool* found) const
{
    file->close();
    return openFileAt(int(m_handle), QFile::encodeName(name), writable, file, why, found);
}

bool Folder::writeNew(const QString& name, const QByteArray& bytes, const File* timesOf, QString* why) const
{
    return writeNewAt(int(m_handle), QFile::encodeName(name), bytes, timesOf, false, why);
}

bool Folder::rename(const QString& from, const QString& to, QString* why) const
{
    // Both names are taken relative to the held descriptor, so the rename stays in that folder
    // even if its path was moved meanwhile.
    if (::renameat(int(m_handle), QFile::encodeName(from).constData(), int(m_handle), QFile::encodeName(to).constData())
        == 0)
        return true;
    *why = systemSays(errno);
    return false;
}

bool fileId(const QString& path, quint64* device, quint64* inode)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *device = quint64(st.st_dev);
    *inode = quint64(st.st_ino);
    return true;
}

// With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG, which systemSays words with
// the limit.
void survivePastFileSizeLimit()
{
    (void)::signal(SIGXFSZ, SIG_IGN); // fails only for a signal that does not exist
}

qint64 fileSizeLimit()
{
    struct rlimit limit {};
    // A failed getrlimit is treated as no limit, the same as RLIM_INFINITY.
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    // rlim_cur is the soft limit, the one writes are held to.
    return qint64(limit.rlim_cur);
}

} // namespace Disk
