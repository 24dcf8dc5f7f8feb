#include "compressor/gzip_win.h"
#include "compressor/gzip.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace GZIP {

// Often enough that a runaway child writes little past the ceiling, seldom
// enough that the wait stays asleep.
constexpr int kPollMs = 25;

WindowsChild::WindowsChild(QProcess& process, const QStringList& folders)
    : m_process(process), m_folders(folders)
{
    m_job = CreateJobObjectW(nullptr, nullptr);
    if (m_job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(m_job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    QObject::connect(&process, &QProcess::started, this, [this] { adopt(); });
    QObject::connect(&m_poll, &QTimer::timeout, this, [this] { watch(); });
}

WindowsChild::~WindowsChild()
{
    // Closing the job kills whatever of the run is still alive.
    if (m_job)
        CloseHandle(m_job);
}

void WindowsChild::adopt()
{
    if (m_job) {
        if (HANDLE child = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(m_process.processId()))) {
            AssignProcessToJobObject(m_job, child);
            CloseHandle(child);
        }
    }
    for (const QString& folder : m_folders)
        for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
            m_before << file.absoluteFilePath();
    m_poll.start(kPollMs);
}

void WindowsChild::watch()
{
    for (const QString& folder : m_folders) {
        const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo& file : files) {
            if (file.size() <= OutputCeiling || m_before.contains(file.absoluteFilePath()))
                continue;
            m_poll.stop();
            m_hitCeiling = true;
            m_process.kill();
            m_process.waitForFinished(); // the file is free only once the child has gone
            QFile::remove(file.absoluteFilePath());
            return;
        }
    }
}

QString GetShortName(const QString& path)
{
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetShortPathNameW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()), buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return QString();
    return QString::fromWCharArray(buffer, int(n));
}

namespace {

QString longName(const QString& path)
{
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetLongPathNameW(reinterpret_cast<LPCWSTR>(path.utf16()), buffer, MAX_PATH);
    return n == 0 || n >= MAX_PATH ? QString() : QString::fromWCharArray(buffer, int(n));
}

} // namespace

QString targetArgument(const QString& path)
{
    const QFileInfo info(path);
    const QString folder = QDir::toNativeSeparators(info.absolutePath());
    // Where short names are off the long name is all there is; a short name
    // that leads elsewhere (Wine makes them up, and they can clash) is not used.
    const QString shortFolder = GetShortName(folder);
    const bool leadsBack = !shortFolder.isEmpty()
        && longName(shortFolder).compare(longName(folder), Qt::CaseInsensitive) == 0;
    return QDir::toNativeSeparators(QDir(leadsBack ? shortFolder : folder).filePath(info.fileName()));
}

} // namespace GZIP
