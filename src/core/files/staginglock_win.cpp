// The staging lock on Windows: LockFileEx on sgm.lock, which Windows drops
// when its holder dies; the lock file is opened itself, never through a link.

#include "files/staginglock.h"

#include "files/disk.h"
#include "files/winfile.h"

#include <QDir>

// The held folder cannot be moved (see Disk::Folder::open): its path leads to it.
StagingLock::Result StagingLock::tryLock()
{
    const QString path = QDir(m_folder.path()).filePath(m_name);
    // A holder deletes the file as it lets go; a file opened just before that
    // is locked in vain, so the lock counts only if it is still the file at path.
    for (int attempt = 0; attempt < 8; ++attempt) {
        WinFile::Handle h(WinFile::open(path, GENERIC_READ | GENERIC_WRITE | DELETE, OPEN_ALWAYS));
        if (!h.valid()) {
            const DWORD error = GetLastError();
            // A lock file its holder is deleting refuses every opener for a moment.
            if (error == ERROR_ACCESS_DENIED && attempt < 7) {
                Sleep(10);
                continue;
            }
            m_error = WinFile::says(error);
            return Result::Unwritable;
        }
        BY_HANDLE_FILE_INFORMATION held {};
        if (!GetFileInformationByHandle(h.get(), &held)
            || (held.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
            m_error = QStringLiteral("its lock \"%1\" is not an ordinary file").arg(QString::fromStdWString(WinFile::native(path)));
            return Result::Unwritable;
        }
        OVERLAPPED whole {};
        if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
            const DWORD error = GetLastError();
            if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
                return Result::Busy;
            m_error = WinFile::says(error);
            return Result::Unwritable;
        }
        WinFile::Handle atPath(WinFile::open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING));
        BY_HANDLE_FILE_INFORMATION now {};
        if (atPath.valid() && GetFileInformationByHandle(atPath.get(), &now)
            && now.dwVolumeSerialNumber == held.dwVolumeSerialNumber && now.nFileIndexHigh == held.nFileIndexHigh
            && now.nFileIndexLow == held.nFileIndexLow) {
            m_held = reinterpret_cast<qintptr>(h.get());
            h.release();
            return Result::Locked;
        }
    }
    return Result::Busy;
}

void StagingLock::unlock()
{
    if (m_held == -1)
        return;
    // Deleted while still locked, so nobody locks a file on its way out.
    FILE_DISPOSITION_INFO gone {TRUE};
    SetFileInformationByHandle(reinterpret_cast<HANDLE>(m_held), FileDispositionInfo, &gone, sizeof gone);
    CloseHandle(reinterpret_cast<HANDLE>(m_held));
    m_held = -1;
}
