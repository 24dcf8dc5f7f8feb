#include "console.h"

#include <windows.h>
#include <shellapi.h>

QStringList systemArguments(int, char**)
{
    QStringList arguments;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return arguments;
    for (int i = 0; i < count; ++i)
        arguments.append(QString::fromWCharArray(wide[i]));
    LocalFree(wide);
    return arguments;
}

namespace {

bool writeAll(HANDLE handle, const QByteArray& bytes)
{
    DWORD written = 0;
    return WriteFile(handle, bytes.constData(), DWORD(bytes.size()), &written, nullptr) && written == DWORD(bytes.size());
}

} // namespace

void printText(const QString& text, bool toError)
{
    const QString lines = QString(text).replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    HANDLE handle = GetStdHandle(toError ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    // Sent to a file or pipe: UTF-8, so no name is lost to the code page.
    if (handle && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_CHAR
        && GetFileType(handle) != FILE_TYPE_UNKNOWN) {
        writeAll(handle, lines.toUtf8());
        return;
    }
    // Started from a console (cmd.exe, PowerShell): write into it as text.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED)
        return; // started from Explorer: no console to tell
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    if (!WriteConsoleW(console, lines.utf16(), DWORD(lines.size()), &written, nullptr))
        writeAll(console, lines.toLocal8Bit());
    CloseHandle(console);
}
