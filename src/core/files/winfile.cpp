/*
 * Wraps the Win32 file calls the other Windows code shares: paths become the form CreateFileW
 * accepts, long ones prefixed with \\?\, and error codes become trimmed system text. Every open
 * shares reading, writing and deleting, and never follows a reparse point. copyAll streams 64 KiB
 * pieces until a read returns nothing.
 */
#include "files/winfile.h"

#include <QByteArray>
#include <QDir>

#include <io.h>

namespace WinFile {

std::wstring native(const QString& path)
{
    const QString n = QDir::toNativeSeparators(path);
    // Past MAX_PATH only the \\?\ form of a full path reaches the file.
    if (n.size() < MAX_PATH - 12 || n.startsWith(QLatin1String("\\\\?\\")))
        return n.toStdWString();
    // A UNC share such as \\server\share becomes \\?\UNC\server\share, dropping its two leading
    // backslashes.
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
    QString said = n ? QString::fromWCharArray(text, int(n)).trimmed() : QStringLiteral("Windows error %1").arg(error);
    LocalFree(text);
    // System messages end with a full stop, dropped so the text fits inside the callers'
    // sentences.
    if (said.endsWith(QLatin1Char('.')))
        said.chop(1);
    return said;
}

HANDLE open(const QString& path, DWORD access, DWORD disposition, DWORD flags)
{
    return CreateFileW(native(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

HANDLE osHandle(int fd)
{
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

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
            // A short write can leave no error set; ERROR_WRITE_FAULT gives the caller one to
            // report.
            if (GetLastError() == ERROR_SUCCESS)
                SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
    }
}

} // namespace WinFile
