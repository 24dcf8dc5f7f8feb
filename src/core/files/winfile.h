#pragma once

// Windows only: the file calls the player-file, lock, backup and disk code
// share there.

#include <QString>

#include <windows.h>

namespace WinFile {

// The path as Windows takes it: backslashes, UTF-16.
std::wstring native(const QString& path);

// What Windows says of an error code, in its own words.
QString says(DWORD error);

// Closes a handle on every way out.
class Handle
{
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return m_h; }
    bool valid() const { return m_h != INVALID_HANDLE_VALUE; }
    // Hands the handle over: it is no longer closed here.
    HANDLE release()
    {
        const HANDLE h = m_h;
        m_h = INVALID_HANDLE_VALUE;
        return h;
    }
    void reset(HANDLE h = INVALID_HANDLE_VALUE)
    {
        if (valid())
            CloseHandle(m_h);
        m_h = h;
    }

private:
    HANDLE m_h;
};

// Opens path itself, never what a link or junction at path points to; every
// other opener may go on reading, writing and renaming.
HANDLE open(const QString& path, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL);

// The Windows handle under a C runtime descriptor.
HANDLE osHandle(int fd);

// Every byte from one handle to the other, and false with GetLastError() set on failure.
bool copyAll(HANDLE from, HANDLE to, bool* inRead);

} // namespace WinFile
