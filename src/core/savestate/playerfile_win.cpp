// The player's file on Windows: identity from the open handle, no link or
// junction followed, the new version given the old one's attributes and access
// list and renamed over it by MoveFileExW, write-through. (Wine's ReplaceFileW
// leaves a moment with no file at the path; a rename does not.)

#include "savestate/playerfile.h"
#include "savestate/winfile.h"

#include <aclapi.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace PlayerFile {

namespace {

using WinFile::Handle;

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// GetLastError is read at the moment of the call, so callers format their reason before any other
// system call can overwrite the error.
QString lastSays()
{
    return WinFile::says(GetLastError());
}

// FILETIME counts 100-ns ticks since 1601 in two 32-bit halves: high 1 and low 0 give 4294967296
// ticks, which become nanoseconds once multiplied by 100.
qint64 ticks(const FILETIME& t)
{
    return qint64((quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// The volume serial number stands in for the device and the 64-bit file index for the inode. It
// fails only if the basic handle information cannot be read.
bool identityFrom(HANDLE h, Identity* identity)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(h, &info))
        return false;
    FILE_BASIC_INFO basic {};
    // A failure here is not fatal: the identity is then kept with a change time of 0.
    const bool hasBasic = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
    identity->device = info.dwVolumeSerialNumber;
    identity->inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity->size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    identity->modifiedNs = ticks(info.ftLastWriteTime) * 100;
    // The change time moves with every write and attribute change, as ctime does.
    identity->changedNs = hasBasic ? basic.ChangeTime.QuadPart * 100 : 0;
    return true;
}

// INVALID_FILE_ATTRIBUTES has every bit set, reparse bit included, so it must be excluded first or
// a path that could not be looked at would count as a link.
bool isLink(DWORD attributes)
{
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A new file beside target, on its volume, holding packed's bytes, flushed.
QString writeBeside(const QString& packed, const QString& target, QString* reason)
{
    const QFileInfo info(target);
    const QString folder = info.absolutePath();
    // The packed file is copied through handles rather than moved, so the copy lands on the
    // target's volume whatever volume packed is on.
    Handle source(WinFile::open(packed, GENERIC_READ, OPEN_EXISTING));
    if (!source.valid()) {
        *reason = QStringLiteral("the packed working file \"%1\" could not be read (%2)").arg(native(packed), lastSays());
        return QString();
    }
    QString beside;
    Handle out;
    // CREATE_NEW never opens an existing file. Only a name already taken moves on to the next
    // number (.wallabrix-<pid>-0.tmp, -1, …), up to 100 tries; any other error ends the search at
    // once.
    for (int n = 0; !out.valid() && n < 100; ++n) {
        // Not named after the file: a name near 255 characters would not take a suffix.
        beside = QDir(folder).filePath(QStringLiteral(".wallabrix-%1-%2.tmp").arg(QCoreApplication::applicationPid()).arg(n));
        out.reset(WinFile::open(beside, GENERIC_READ | GENERIC_WRITE | DELETE, CREATE_NEW));
        if (!out.valid() && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (!out.valid()) {
        *reason = QStringLiteral("a new file could not be made beside it in its folder \"%1\" (%2)").arg(native(folder), lastSays());
        return QString();
    }
    bool inRead = false;
    // The flush puts the bytes on disk before the caller renames them over the target. inRead
    // tells a read failure on packed from a write failure beside.
    const bool ok = WinFile::copyAll(source.get(), out.get(), &inRead) && FlushFileBuffers(out.get());
    if (!ok) {
        *reason = inRead ? QStringLiteral("the packed working file \"%1\" could not be read (%2)").arg(native(packed), lastSays())
                         : QStringLiteral("writing beside it in its folder \"%1\" failed (%2)").arg(native(folder), lastSays());
        // The handle is closed only after the reason has taken its error text, and before the
        // delete, so this process's own handle does not keep the file.
        out.reset();
        DeleteFileW(WinFile::native(beside).c_str());
        return QString();
    }
    return beside;
}

} // namespace

bool identityOf(const QString& path, Identity* identity)
{
    // FILE_READ_ATTRIBUTES is all the information call needs. Backup semantics lets the handle be
    // opened on a folder as well.
    Handle h(WinFile::open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    return h.valid() && identityFrom(h.get(), identity);
}

QString whyNotWritable(const QString& path)
{
    // The cheap attribute checks come first: a link or a read-only file is refused before any
    // attempt to open for writing.
    const DWORD attributes = GetFileAttributesW(WinFile::native(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return QStringLiteral("it could not be looked at (%1)").arg(lastSays());
    if (isLink(attributes))
        return QStringLiteral("it is a link or junction, which Wallabrix does not follow on Windows");
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return QStringLiteral("it is read-only");
    // Access lists and write-protected disks answer only to an attempt.
    Handle h(WinFile::open(path, GENERIC_WRITE, OPEN_EXISTING));
    // The error is saved before says() is called, so formatting cannot change which error is
    // tested.
    if (!h.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_WRITE_PROTECT)
            return QStringLiteral("it is on a disk that cannot be written");
        return QStringLiteral("Windows does not let you write it (%1)").arg(WinFile::says(error));
    }
    return QString();
}

bool copyIn(const QString& from, const QString& to, Identity* identity, QString* reason)
{
    Handle source(WinFile::open(from, GENERIC_READ, OPEN_EXISTING));
    BY_HANDLE_FILE_INFORMATION info {};
    if (!source.valid() || !GetFileInformationByHandle(source.get(), &info)) {
        *reason = QStringLiteral("it could not be read (%1)").arg(lastSays());
        return false;
    }
    // The attributes come from the handle already opened, so the file checked is the very file
    // that is read.
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        *reason = QStringLiteral("it is a link, junction or folder, which Wallabrix does not follow on Windows");
        return false;
    }
    const QString folder = native(QFileInfo(to).absolutePath());
    Handle target(WinFile::open(to, GENERIC_WRITE, CREATE_NEW));
    if (!target.valid()) {
        *reason = QStringLiteral("a working file could not be made in the editor's working folder \"%1\" (%2)").arg(folder, lastSays());
        return false;
    }
    bool inRead = false;
    if (!WinFile::copyAll(source.get(), target.get(), &inRead)) {
        *reason = inRead ? QStringLiteral("it could not be read (%1)").arg(lastSays())
                         : QStringLiteral("a working file could not be written in the editor's working folder \"%1\" (%2)")
                               .arg(folder, lastSays());
        return false;
    }
    // The identity is taken from the same handle after the copy, so it describes what was read,
    // not whatever is at the path now.
    return identityFrom(source.get(), identity);
}

bool replace(const QString& packed, const QString& target, QString* reason)
{
    const QString folder = QFileInfo(target).absolutePath();
    const std::wstring to = WinFile::native(target);
    // The attributes are read before the new file exists; the kept ones are applied to it further
    // on.
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *reason = QStringLiteral("it could not be looked at (%1)").arg(lastSays());
        return false;
    }
    // Beside the target, so the rename never crosses a volume; on disk before it.
    const QString beside = writeBeside(packed, target, reason);
    if (beside.isEmpty())
        return false;
    const std::wstring from = WinFile::native(beside);
    QString why;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    // Only the access list is copied, not owner or group; the descriptor is allocated by the call
    // and released with LocalFree.
    const DWORD read = GetNamedSecurityInfoW(to.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                             &dacl, nullptr, &security);
    if (read == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        // The protected flag is carried over, so the new file takes inherited entries from its
        // folder only if the old one did.
        GetSecurityDescriptorControl(security, &control, &revision);
        const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION
            | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
        const DWORD written = SetNamedSecurityInfoW(const_cast<LPWSTR>(from.c_str()), SE_FILE_OBJECT, what, nullptr, nullptr,
                                                    dacl, nullptr);
        if (written != ERROR_SUCCESS)
            why = QStringLiteral("the new version could not keep the file's access list (%1)").arg(WinFile::says(written));
        LocalFree(security);
    } else if (read != ERROR_NOT_SUPPORTED) { // a disk without access lists has none to keep
        why = QStringLiteral("its access list could not be read (%1)").arg(WinFile::says(read));
    }
    // Only these four attributes pass to the new version. SetFileAttributesW cannot be given 0, so
    // when none apply FILE_ATTRIBUTE_NORMAL clears them.
    const DWORD kept = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE
                                     | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (why.isEmpty() && !SetFileAttributesW(from.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL))
        why = QStringLiteral("the new version could not keep the file's attributes (%1)").arg(lastSays());
    // Each step runs only while no reason is set, so the first failure is the one reported. The
    // rename stays on one volume, and write-through makes it return only once the move is on disk.
    if (why.isEmpty() && !MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        why = QStringLiteral("its folder \"%1\" does not let Wallabrix replace it (%2)").arg(native(folder), lastSays());
    if (!why.isEmpty()) {
        // On any failure the beside file is reset and removed, leaving the target untouched;
        // neither call's result is checked.
        SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(from.c_str());
        *reason = why;
        return false;
    }
    // packed is removed only once the rename has succeeded; a failed delete still counts as a
    // replace.
    DeleteFileW(WinFile::native(packed).c_str());
    return true;
}

} // namespace PlayerFile
