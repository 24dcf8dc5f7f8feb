#include "savestate/winfile.h"

#include <QByteArray>
#include <QDir>

namespace WinFile {

std::wstring native(const QString& path)
{
    const QString n = QDir::toNativeSeparators(path);
    // Past MAX_PATH only the \\?\ form of a full path reaches the file.
    if (n.size() < MAX_PATH - 12 || n.startsWith(QLatin1String("\\\\?\\")))
        return n.toStdWString();
    // A UNC path such as \\server\share\x loses its two leading backslashes and becomes
    // \\?\UNC\server\share\x.
    if (n.startsWith(QLatin1String("\\\\")))
        return (QStringLiteral("\\\\?\\UNC\\") + n.mid(2)).toStdWString();
    if (n.size() > 2 && n.at(1) == QLatin1Char(':'))
        return (QStringLiteral("\\\\?\\") + n).toStdWString();
    return n.toStdWString();
}

QString says(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    // FormatMessageW returns 0 on failure and text stays null, so the error's number is shown
    // instead.
    QString said = n ? QString::fromWCharArray(text, int(n)).trimmed() : QStringLiteral("Windows error %1").arg(error);
    LocalFree(text);
    // System messages end with a full stop; with it gone, the text can sit inside a longer
    // sentence.
    if (said.endsWith(QLatin1Char('.')))
        said.chop(1);
    return said;
}

HANDLE open(const QString& path, DWORD access, DWORD disposition, DWORD flags)
{
    return CreateFileW(native(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Copies 64 KiB pieces until a read returns no bytes, which is end of file; on failure inRead says
// which side failed and GetLastError holds the reason.
bool copyAll(HANDLE from, HANDLE to, bool* inRead)
{
    QByteArray piece(64 * 1024, Qt::Uninitialized);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(from, piece.data(), DWORD(piece.size()), &got, nullptr)) {
            *inRead = true;
            return false;
        }
        if (got == 0)
            return true;
        DWORD put = 0;
        if (!WriteFile(to, piece.constData(), got, &put, nullptr) || put != got) {
            *inRead = false;
            // A short write can leave no error set; ERROR_WRITE_FAULT gives says() something to
            // name.
            if (GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
    }
}

} // namespace WinFile

#include <io.h>

namespace WinFile {

namespace {

bool infoOf(const QString& path, BY_HANDLE_FILE_INFORMATION* info)
{
    Handle h(open(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
    return h.valid() && GetFileInformationByHandle(h.get(), info);
}

} // namespace

int linkCount(const QString& path)
{
    BY_HANDLE_FILE_INFORMATION info {};
    // A path that cannot be opened counts as 0 links.
    return infoOf(path, &info) ? int(info.nNumberOfLinks) : 0;
}

bool sameFile(const QString& a, const QString& b)
{
    BY_HANDLE_FILE_INFORMATION x {}, y {};
    // Equal volume serial and file index mean one file, as with two hard links or two spellings of
    // one path.
    return infoOf(a, &x) && infoOf(b, &y) && x.dwVolumeSerialNumber == y.dwVolumeSerialNumber
        && x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow;
}

bool hardLink(const QString& file, const QString& link)
{
    return CreateHardLinkW(native(link).c_str(), native(file).c_str(), nullptr);
}

bool flush(int fd)
{
    const intptr_t h = _get_osfhandle(fd);
    // _get_osfhandle gives -1 for a descriptor that is not open.
    return h != -1 && FlushFileBuffers(reinterpret_cast<HANDLE>(h));
}

} // namespace WinFile
