#pragma once

// Windows only: what the kernel does for a gzip run on Linux, done by hand.

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <windows.h>

class QProcess;

namespace GZIP {

// Puts the child, started suspended, in a job object before it runs (so that
// all it starts is in the job too) that kills it when the editor dies,
// and watches the files it makes in its working folder while it runs: one
// that grows past OutputCeiling gets the child killed and is removed.
class WindowsChild : public QObject
{
public:
    WindowsChild(QProcess& process, const QString& folder);
    ~WindowsChild() override;
    // Looked at once more when the child has ended: a fast one can outrun the polls.
    bool hitCeiling()
    {
        if (!m_hitCeiling)
            watch();
        return m_hitCeiling;
    }
    // Ends every process of the run's job, and returns once none is left.
    void endAll();

private:
    void adopt();
    void watch();

    QProcess& m_process;
    QString m_folder;
    HANDLE m_job = nullptr;
    QTimer m_poll;
    QStringList m_before; // what the folder held when the child started
    bool m_hitCeiling = false;
};

} // namespace GZIP
