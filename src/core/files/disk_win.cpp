// The working files' calls on Windows. Disk::File holds a C runtime
// descriptor over a Windows handle, so QFile and the platform-free code take
// it as they take a POSIX descriptor.

#include "files/disk.h"
#include "files/winfile.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include <fcntl.h>
#include <io.h>

namespace Disk {

// A new folder inherits its parent's access list, as Windows gives every
// folder under the player's profile.
bool makeFolder(const QString& folder, QString* said)
{
    if (CreateDirectoryW(WinFile::native(folder).c_str(), nullptr))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && QFileInfo(folder).isDir())
        return true;
    *said = WinFile::says(error);
    return false;
}

// NTFS journals its names, and the replace itself is written through; a
// flush of the folder is still asked for, and a system that refuses it is no failure.
bool syncFolder(const QString& folder, QString* /*why: a refused flush is no failure here*/)
{
    WinFile::Handle dir(CreateFileW(WinFile::native(folder).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (dir.valid())
        FlushFileBuffers(dir.get());
    return true;
}

// Held without FILE_SHARE_DELETE, the folder cannot be moved, renamed or
// removed meanwhile, so its path keeps leading to it.
bool Folder::open(const QString& path, bool followLink, QString* why)
{
    close();
    WinFile::Handle h(CreateFileW(WinFile::native(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                  nullptr));
    BY_HANDLE_FILE_INFORMATION info {};
    if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) {
        *why = WinFile::says(GetLastError());
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        *why = QStringLiteral("it is a link, not a folder of its own");
        return false;
    }
    m_handle = reinterpret_cast<qintptr>(h.release());
    m_path = path;
    m_followLink = followLink;
    return true;
}

// The hold shares no delete, so the folder cannot be renamed while held;
// asked all the same, as where the path leads now against what is held.
bool Folder::stillAt(QString* why) const
{
    BY_HANDLE_FILE_INFORMATION now {}, held {};
    if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(m_handle), &held)) {
        *why = WinFile::says(GetLastError());
        return false;
    }
    WinFile::Handle there(CreateFileW(WinFile::native(m_path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | (m_followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                      nullptr));
    if (!there.valid() || !GetFileInformationByHandle(there.get(), &now)) {
        // Nothing there any more is a move; anything else, the system's to say.
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            *why = WinFile::says(error);
        return false;
    }
    return now.dwVolumeSerialNumber == held.dwVolumeSerialNumber && now.nFileIndexHigh == held.nFileIndexHigh
        && now.nFileIndexLow == held.nFileIndexLow;
}

bool Folder::isOpen() const
{
    return m_handle != -1;
}

bool Folder::remove(const QString& name, QString* why) const
{
    WinFile::Handle h(WinFile::open(QDir(m_path).filePath(name), DELETE | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS));
    FILE_DISPOSITION_INFO gone {TRUE};
    if (h.valid() && SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone))
        return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
        return true;
    *why = WinFile::says(error);
    return false;
}

void Folder::close()
{
    if (m_handle != -1)
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = -1;
}

void File::close()
{
    if (m_fd >= 0)
        ::_close(m_fd);
    m_fd = -1;
}

// Opens the file at path as Folder::openFile describes.
static bool openByPath(const QString& path, bool writable, File* file, QString* why, bool* found)
{
    file->close();
    bool ignored = false;
    bool& wrong = found ? *found : ignored;
    wrong = false;
    WinFile::Handle h(WinFile::open(path, GENERIC_READ | (writable ? GENERIC_WRITE : 0), OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS));
    if (!h.valid()) {
        const DWORD error = GetLastError();
        wrong = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED
            || error == ERROR_SHARING_VIOLATION;
        *why = WinFile::says(error);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(h.get(), &info)) {
        *why = WinFile::says(GetLastError());
        return false;
    }
    wrong = true;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        *why = QStringLiteral("it is a symbolic link");
        return false;
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        *why = QStringLiteral("it is a folder");
        return false;
    }
    // Another name would be written through, or carried along by a rename.
    if (info.nNumberOfLinks != 1) {
        *why = QStringLiteral("it has other hard links");
        return false;
    }
    wrong = false;
    const int fd = ::_open_osfhandle(intptr_t(h.get()), (writable ? _O_RDWR : _O_RDONLY) | _O_BINARY);
    if (fd < 0) {
        *why = QStringLiteral("it could not be opened");
        return false;
    }
    h.release();
    *file = File::adopt(fd);
    return true;
}

qint64 File::size() const
{
    LARGE_INTEGER size {};
    return GetFileSizeEx(WinFile::osHandle(m_fd), &size) ? qint64(size.QuadPart) : -1;
}

qint64 File::readAt(char* into, qint64 size, qint64 offset, QString* why) const
{
    // At an offset, as pread reads: the descriptor's position is left alone.
    OVERLAPPED where {};
    where.Offset = DWORD(quint64(offset) & 0xffffffffu);
    where.OffsetHigh = DWORD(quint64(offset) >> 32);
    DWORD got = 0;
    if (!ReadFile(WinFile::osHandle(m_fd), into, DWORD(std::min<qint64>(size, 1 << 30)), &got, &where)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF)
            return 0;
        *why = WinFile::says(error);
        return -1;
    }
    return qint64(got);
}

QString File::lastError()
{
    return WinFile::says(GetLastError());
}

// Without MOVEFILE_REPLACE_EXISTING, Windows refuses a name that is taken.
bool placeNewFile(const QString& from, const QString& to, QString* why)
{
    if (MoveFileExW(WinFile::native(from).c_str(), WinFile::native(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    *why = WinFile::says(GetLastError());
    return false;
}

bool renameFile(const QString& from, const QString& to, QString* why)
{
    // Within one folder: never a copy.
    if (MoveFileExW(WinFile::native(from).c_str(), WinFile::native(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    *why = WinFile::says(GetLastError());
    return false;
}

bool writeNewFile(const QString& path, const QByteArray& bytes, const File* timesOf, bool flush, QString* why)
{
    WinFile::Handle h(WinFile::open(path, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW));
    if (!h.valid()) {
        *why = WinFile::says(GetLastError());
        return false;
    }
    bool ok = true;
    for (qint64 done = 0; ok && done < bytes.size();) {
        DWORD put = 0;
        const DWORD piece = DWORD(std::min<qint64>(bytes.size() - done, 1 << 30));
        if (!WriteFile(h.get(), bytes.constData() + done, piece, &put, nullptr) || put == 0) {
            const DWORD error = GetLastError();
            *why = WinFile::says(error == ERROR_SUCCESS ? ERROR_DISK_FULL : error);
            ok = false;
        }
        done += put;
    }
    FILETIME created {}, accessed {}, written {};
    if (ok && timesOf && GetFileTime(WinFile::osHandle(timesOf->handle()), &created, &accessed, &written)
        && !SetFileTime(h.get(), nullptr, &accessed, &written)) {
        *why = WinFile::says(GetLastError());
        ok = false;
    }
    if (ok && flush && !FlushFileBuffers(h.get())) {
        *why = WinFile::says(GetLastError());
        ok = false;
    }
    if (!ok) {
        FILE_DISPOSITION_INFO gone {TRUE};
        SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
    }
    return ok;
}

// The hold keeps the folder at its path (see Folder::open): by path is in the folder held.
bool Folder::holds(const QString& name, QString* why) const
{
    if (GetFileAttributesW(WinFile::native(QDir(m_path).filePath(name)).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
        *why = WinFile::says(error);
    return false;
}

bool Folder::openFile(const QString& name, bool writable, File* file, QString* why, bool* found) const
{
    return openByPath(QDir(m_path).filePath(name), writable, file, why, found);
}

bool Folder::writeNew(const QString& name, const QByteArray& bytes, const File* timesOf, QString* why) const
{
    return writeNewFile(QDir(m_path).filePath(name), bytes, timesOf, false, why);
}

bool Folder::rename(const QString& from, const QString& to, QString* why) const
{
    return renameFile(QDir(m_path).filePath(from), QDir(m_path).filePath(to), why);
}

bool fileId(const QString& path, quint64* device, quint64* inode)
{
    WinFile::Handle h(WinFile::open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info {};
    if (!h.valid() || !GetFileInformationByHandle(h.get(), &info))
        return false;
    *device = info.dwVolumeSerialNumber;
    *inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// Windows has no file-size limit of its own and no signal for passing one.
void survivePastFileSizeLimit()
{
}

qint64 fileSizeLimit()
{
    return -1;
}

} // namespace Disk
