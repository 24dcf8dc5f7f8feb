#pragma once

// Windows only: what the kernel does for a gzip run on Linux, done by hand.

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <windows.h>

class QProcess;

namespace GZIP {

// Puts the started child in a job object that kills it when the editor dies,
// and watches the files it makes in the given folders while it runs: one that
// grows past OutputCeiling gets the child killed and is removed.
class WindowsChild : public QObject
{
public:
    WindowsChild(QProcess& process, const QStringList& folders);
    ~WindowsChild() override;
    // Looked at once more when the child has ended: a fast one can outrun the polls.
    bool hitCeiling()
    {
        if (!m_hitCeiling)
            watch();
        return m_hitCeiling;
    }

private:
    void adopt();
    void watch();

    QProcess& m_process;
    QStringList m_folders;
    HANDLE m_job = nullptr;
    QTimer m_poll;
    QStringList m_before; // what the folders held when the child started
    bool m_hitCeiling = false;
};

// The path gzip is given: its folder by its short (8.3) name, which the
// compressor's narrow command line can always carry, and its own name as it is.
QString targetArgument(const QString& path);

} // namespace GZIP
