#include "compressor/gzip_win.h"
#include "compressor/childwatch.h"
#include "files/disk.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <tlhelp32.h>

namespace GZIP {

// Often enough that a runaway child writes little past the ceiling, seldom
// enough that the wait stays asleep.
constexpr int kPollMs = 25;

namespace {

// Lets a process made suspended run: it has its first thread alone.
bool resumeThreadsOf(DWORD pid)
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return false;
    bool resumed = false;
    THREADENTRY32 entry {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != pid)
            continue;
        if (const HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID)) {
            resumed = ResumeThread(thread) != DWORD(-1) || resumed;
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
    return resumed;
}

} // namespace

WindowsChild::WindowsChild(QProcess& process, const QString& folder)
    : m_process(process), m_folder(folder), m_job(CreateJobObjectW(nullptr, nullptr))
{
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

// The child was made suspended: it is in the job before it can start anything.
void WindowsChild::adopt()
{
    const DWORD pid = DWORD(m_process.processId());
    if (m_job) {
        if (HANDLE child = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, pid)) {
            AssignProcessToJobObject(m_job, child);
            CloseHandle(child);
        }
    }
    for (const QFileInfo& file : QDir(m_folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
        m_before << file.absoluteFilePath();
    m_poll.start(kPollMs);
    // Never left asleep: a child that cannot be woken is ended, and the run fails as a stop would.
    if (!resumeThreadsOf(pid))
        m_process.kill();
}

void WindowsChild::watch()
{
    const QFileInfoList files = QDir(m_folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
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

void WindowsChild::endAll()
{
    if (!m_job)
        return;
    TerminateJobObject(m_job, 1);
    // Bounded: a process Windows cannot end (one stuck in the kernel) does not hang the editor.
    for (int waited = 0; waited < 5000; waited += kPollMs) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info {};
        if (!QueryInformationJobObject(m_job, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)
            || info.ActiveProcesses == 0)
            return;
        Sleep(kPollMs);
    }
}

QString compressorPath(const QString& appDir)
{
    return QDir(appDir).filePath(QStringLiteral("gzip.exe"));
}

struct ChildWatch::System
{
    QProcess& process;
    WindowsChild child;
};

// The held folder cannot be moved (see Disk::Folder::open): its path leads to it.
ChildWatch::ChildWatch(QProcess& process, const Disk::Folder& folder, RunResult* /*result: no lower limit of the user's here*/)
    : m_system(new System{process, {process, folder.path()}})
{
    process.setWorkingDirectory(folder.path());
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
    });
}

ChildWatch::~ChildWatch() = default;

// TerminateProcess: a console gzip has no window to ask.
void ChildWatch::askToStop()
{
    m_system->process.kill();
}

void ChildWatch::forceStop()
{
    m_system->process.kill();
}

void ChildWatch::finish(RunResult* result)
{
    result->hitCeiling = m_system->child.hitCeiling();
    // Whatever the compressor started is ended now, not when the job is closed:
    // nothing of the run may write on after it.
    m_system->child.endAll();
    result->errorOutput.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// Qt counts an exit code with the top bit set as a crash: it is the NTSTATUS
// of the exception that ended the program (0xC0000005: an access violation).
Ending howItEnded(const RunResult& run)
{
    const quint32 code = quint32(run.exitCode);
    if (code & 0x80000000u)
        return {QStringLiteral("crashed"),
                QStringLiteral("exception 0x%1").arg(QString::number(code, 16).toUpper().rightJustified(8, QLatin1Char('0')))};
    // Another's TerminateProcess, or Qt's own kill (0xF291).
    return {QStringLiteral("was stopped"), QStringLiteral("exit code 0x%1").arg(QString::number(code, 16).toUpper())};
}

} // namespace GZIP
