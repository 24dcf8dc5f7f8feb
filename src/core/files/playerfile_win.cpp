// The player's file on Windows: opened once, never through a link or junction
// (FILE_FLAG_OPEN_REPARSE_POINT), locked with LockFileEx for the whole cycle,
// identified by its handle; the new version is written beside it, flushed,
// given the old one's access list and attributes and renamed over it by
// MoveFileExW, write-through. (Wine's ReplaceFileW leaves a moment with no
// file at the path; a rename does not.)

#include "files/playerfile.h"
#include "files/winfile.h"

#include <aclapi.h>
#include <fcntl.h>
#include <io.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

namespace PlayerFile {

using Disk::native;

namespace {

QString lastSays()
{
    return WinFile::says(GetLastError());
}

qint64 ticks(const FILETIME& t)
{
    return qint64((quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

bool identityFrom(HANDLE h, Identity* identity, BY_HANDLE_FILE_INFORMATION* got = nullptr)
{
    BY_HANDLE_FILE_INFORMATION info {};
    if (!GetFileInformationByHandle(h, &info))
        return false;
    FILE_BASIC_INFO basic {};
    const bool hasBasic = GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
    identity->device = info.dwVolumeSerialNumber;
    identity->inode = (quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity->size = qint64((quint64(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    identity->modifiedNs = ticks(info.ftLastWriteTime) * 100;
    // The change time moves with every write and attribute change, as ctime does.
    identity->changedNs = hasBasic ? basic.ChangeTime.QuadPart * 100 : 0;
    if (got)
        *got = info;
    return true;
}

bool identityAt(const QString& path, Identity* identity, DWORD* attributes = nullptr)
{
    WinFile::Handle h(WinFile::open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info {};
    if (!h.valid() || !identityFrom(h.get(), identity, &info))
        return false;
    if (attributes)
        *attributes = info.dwFileAttributes;
    return true;
}

bool sameFile(const Identity& a, const Identity& b)
{
    return a.device == b.device && a.inode == b.inode;
}

// One byte far past any save state's end: it keeps other Wallabrix out
// without keeping anyone from reading or writing the file's bytes.
OVERLAPPED lockPlace()
{
    OVERLAPPED place {};
    place.Offset = 0xfffffff0u;
    place.OffsetHigh = 0x7fffffffu;
    return place;
}

bool lock(HANDLE h)
{
    OVERLAPPED place = lockPlace();
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place);
}

// The old file's access list (DACL), protected or inherited as it was, on the new one.
QString keepAccessList(const QString& from, const QString& to)
{
    const std::wstring source = WinFile::native(from);
    std::wstring target = WinFile::native(to);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    const DWORD read = GetNamedSecurityInfoW(source.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                             nullptr, &dacl, nullptr, &security);
    if (read == ERROR_NOT_SUPPORTED) // a disk without access lists has none to keep
        return QString();
    if (read != ERROR_SUCCESS)
        return QStringLiteral("its access list could not be read (%1)").arg(WinFile::says(read));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(security, &control, &revision);
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION
        | ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD written = SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    LocalFree(security);
    if (written != ERROR_SUCCESS)
        return QStringLiteral("the new version could not keep the file's access list (%1)").arg(WinFile::says(written));
    return QString();
}

} // namespace

Handle::~Handle() = default;

const bool Handle::kFollowsLinks = false;

bool Handle::open(const QString& path, QString* reason)
{
    if (!checkName(path, reason))
        return false;
    const QFileInfo info(path);
    // Windows links and junctions are not followed: the file is named as it is.
    m_path = info.absoluteFilePath();
    m_folder = info.absolutePath();
    m_name = info.fileName();
    DWORD folderAttributes = 0;
    if (!identityAt(m_folder, &m_folderIdentity, &folderAttributes)) {
        *reason = QStringLiteral("its folder \"%1\" could not be opened (%2)").arg(native(m_folder), lastSays());
        return false;
    }
    WinFile::Handle h(WinFile::open(m_path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS));
    if (!h.valid()) {
        *reason = QStringLiteral("it could not be read (%1)").arg(lastSays());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION held {};
    if (!identityFrom(h.get(), &m_identity, &held)) {
        *reason = QStringLiteral("it could not be looked at (%1)").arg(lastSays());
        return false;
    }
    if (held.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        *reason = QStringLiteral("it is a link or junction, which Wallabrix does not follow on Windows");
        return false;
    }
    if (held.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        *reason = QStringLiteral("it is a folder, not a save state");
        return false;
    }
    // Two Wallabrix from different folders share no working lock; this one they share.
    if (!lock(h.get())) {
        const DWORD error = GetLastError();
        *reason = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
            ? QStringLiteral("another Wallabrix is working on this file right now; try again when it has finished")
            : QStringLiteral("it could not be locked (%1)").arg(WinFile::says(error));
        return false;
    }
    const int fd = ::_open_osfhandle(intptr_t(h.get()), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        *reason = QStringLiteral("it could not be read");
        return false;
    }
    h.release();
    m_file = Disk::File::adopt(fd);
    Identity atPath;
    if (!identityAt(m_path, &atPath) || !sameFile(atPath, m_identity)) {
        *reason = QStringLiteral("another program replaced it just now; open it again");
        return false;
    }
    m_links = int(held.nNumberOfLinks);
    return true;
}

QString Handle::whyNotWritable() const
{
    const DWORD attributes = GetFileAttributesW(WinFile::native(m_path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return QStringLiteral("it could not be looked at (%1)").arg(lastSays());
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return QStringLiteral("it is read-only");
    // Access lists and write-protected disks answer only to an attempt.
    WinFile::Handle h(WinFile::open(m_path, GENERIC_WRITE, OPEN_EXISTING));
    if (!h.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_WRITE_PROTECT)
            return QStringLiteral("it is on a disk that cannot be written");
        return QStringLiteral("Windows does not let you write it (%1)").arg(WinFile::says(error));
    }
    return QString();
}

bool Handle::linkTo(const QString& linkPath, QString* /*why: Windows tells no failed look apart*/)
{
    bool couldNotLook = false;
    const bool untouched = whyChanged(&couldNotLook).isEmpty();
    if (!CreateHardLinkW(WinFile::native(linkPath).c_str(), WinFile::native(m_path).c_str(), nullptr))
        return false;
    Identity linked;
    if (identityFrom(WinFile::osHandle(m_file.handle()), &linked)) {
        const qint64 changed = linked.changedNs;
        linked.changedNs = m_identity.changedNs;
        if (untouched && linked == m_identity) // nothing but our own link moved the change time
            m_identity.changedNs = changed;
    }
    m_links += 1;
    return true;
}

void Handle::removeLeftovers() const
{
    // Older editors named them after their process.
    static const QRegularExpression older(QStringLiteral("^\\.wallabrix-\\d+-\\d+\\.tmp$"));
    const QStringList names = QDir(m_folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        if (!isBesideName(name) && !older.match(name).hasMatch())
            continue;
        const QString path = QDir(m_folder).filePath(name);
        // A live writer holds its lock on it.
        WinFile::Handle h(WinFile::open(path, GENERIC_READ | DELETE, OPEN_EXISTING));
        BY_HANDLE_FILE_INFORMATION info {};
        if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)
            || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) || !lock(h.get()))
            continue;
        FILE_DISPOSITION_INFO gone {TRUE};
        SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
    }
}

QString Handle::whyChanged(bool* /*couldNotLook: Windows tells no failed look apart*/) const
{
    Identity atPath, held;
    if (!identityAt(m_path, &atPath) || !identityFrom(WinFile::osHandle(m_file.handle()), &held)
        || !sameFile(atPath, held) || held != m_identity)
        return QStringLiteral("another program changed or moved it while Wallabrix was working on it");
    return QString();
}

QString Handle::whyFolderMoved() const
{
    Identity folder;
    if (!identityAt(m_folder, &folder) || !sameFile(folder, m_folderIdentity))
        return QStringLiteral("its folder \"%1\" was moved or replaced while Wallabrix was working on it")
            .arg(native(m_folder));
    return QString();
}

// The new version beside the player's file, locked while it lives, on disk.
namespace {

bool writeAll(HANDLE to, const QByteArray& bytes)
{
    for (qsizetype done = 0; done < bytes.size();) {
        DWORD written = 0;
        const DWORD piece = DWORD(qMin<qsizetype>(bytes.size() - done, 1 << 20));
        if (!WriteFile(to, bytes.constData() + done, piece, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

} // namespace

bool Handle::writeBeside(const QByteArray& bytes, const Disk::File& timesOf, Disk::File* beside, QString* name,
                         QString* reason) const
{
    WinFile::Handle out;
    for (int attempt = 0; attempt < 16 && !out.valid(); ++attempt) {
        *name = newBesideName();
        out.reset(WinFile::open(QDir(m_folder).filePath(*name), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                                CREATE_NEW));
        if (!out.valid() && GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (!out.valid()) {
        *reason = QStringLiteral("a new file could not be made beside it in its folder \"%1\" (%2)")
                      .arg(native(m_folder), lastSays());
        return false;
    }
    // Held while it lives: the next cycle removes it only once nobody holds it.
    lock(out.get());
    QString why;
    FILETIME created {}, accessed {}, written {};
    if (!writeAll(out.get(), bytes))
        why = QStringLiteral("writing beside it in its folder \"%1\" failed (%2)").arg(native(m_folder), lastSays());
    else if (GetFileTime(WinFile::osHandle(timesOf.handle()), &created, &accessed, &written))
        SetFileTime(out.get(), nullptr, &accessed, &written);
    if (why.isEmpty() && !FlushFileBuffers(out.get()))
        why = QStringLiteral("writing beside it in its folder \"%1\" failed (%2)").arg(native(m_folder), lastSays());
    if (!why.isEmpty()) {
        FILE_DISPOSITION_INFO gone {TRUE};
        SetFileInformationByHandle(out.get(), FileDispositionInfo, &gone, sizeof gone);
        *reason = why;
        return false;
    }
    const int fd = ::_open_osfhandle(intptr_t(out.get()), _O_RDWR | _O_BINARY);
    if (fd < 0) {
        *reason = QStringLiteral("writing beside it in its folder \"%1\" failed").arg(native(m_folder));
        DeleteFileW(WinFile::native(QDir(m_folder).filePath(*name)).c_str());
        return false;
    }
    out.release();
    *beside = Disk::File::adopt(fd);
    return true;
}

// A rename within the folder never crosses a volume, and the new file is on
// disk before it gets the file's name.
Handle::Outcome Handle::replaceWith(const QByteArray& bytes, const Disk::File& timesOf,
                                    const std::function<bool(QString*)>& beforeReplace, QString* reason)
{
    Disk::File beside;
    QString name;
    if (!writeBeside(bytes, timesOf, &beside, &name, reason))
        return Outcome::Failed;
    const QString besidePath = QDir(m_folder).filePath(name);
    const std::wstring from = WinFile::native(besidePath);
    auto dropBeside = [&] {
        SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(from.c_str());
        beside.close();
    };
    QString why = keepAccessList(m_path, besidePath);
    const DWORD attributes = GetFileAttributesW(WinFile::native(m_path).c_str());
    const DWORD kept = attributes == INVALID_FILE_ATTRIBUTES
        ? 0
        : attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (why.isEmpty() && !SetFileAttributesW(from.c_str(), kept ? kept : FILE_ATTRIBUTE_NORMAL))
        why = QStringLiteral("the new version could not keep the file's attributes (%1)").arg(lastSays());
    if (!why.isEmpty()) {
        dropBeside();
        *reason = why;
        return Outcome::Failed;
    }
    // Every flush is done: from the last check to the rename nothing waits.
    if (const Outcome ready = readyToReplace(beforeReplace, reason); ready != Outcome::Replaced) {
        dropBeside();
        return ready;
    }
    // Wine refuses to rename over a file that is held open (and locked), even
    // by the renamer: let go of both, then replace at once.
    beside.close();
    m_file.close();
    if (!MoveFileExW(from.c_str(), WinFile::native(m_path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *reason = QStringLiteral("its folder \"%1\" does not let Wallabrix replace it (%2)").arg(native(m_folder), lastSays());
        dropBeside();
        return Outcome::Failed;
    }
    beside.close();
    QString unflushed;
    Disk::syncFolder(m_folder, &unflushed); // the rename is done; a failed flush cannot undo it
    return Outcome::Replaced;
}

} // namespace PlayerFile
