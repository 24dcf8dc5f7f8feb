// A compressor run on Linux: the kernel keeps it under the ceiling, kills it
// with the editor, and hands back whatever it leaves behind, inside its
// group or out of it.

#include "compressor/childwatch.h"
#include "files/disk.h"

#include <QProcess>
#include <QSet>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace GZIP {

namespace {

// The ceiling, or the user's own limit where that is lower (and cannot be raised).
rlimit ceilingFor(RunResult* result)
{
    rlimit own{};
    if (::getrlimit(RLIMIT_FSIZE, &own) != 0) // only for a limit the system does not know: none of the user's own
        own = {RLIM_INFINITY, RLIM_INFINITY};
    rlimit ceiling{rlim_t(OutputCeiling), rlim_t(OutputCeiling)};
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < ceiling.rlim_max)
        ceiling.rlim_max = own.rlim_max;
    // The user's own soft limit binds gzip too.
    if (own.rlim_cur != RLIM_INFINITY && own.rlim_cur < ceiling.rlim_cur)
        ceiling.rlim_cur = own.rlim_cur;
    if (ceiling.rlim_cur > ceiling.rlim_max)
        ceiling.rlim_cur = ceiling.rlim_max;
    result->sizeLimit = qint64(ceiling.rlim_cur);
    return ceiling;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
void prepareChild(pid_t editor, rlimit ceiling, int folder)
{
    // The folder held, wherever its path leads by now.
    if (::fchdir(folder) != 0) {
        static const char said[] = "could not enter the working folder\n";
        (void)!::write(STDERR_FILENO, said, sizeof said - 1);
        ::_exit(127);
    }
    // A group of its own: every stop, and every end, reaches whatever the
    // compressor started too.
    ::setpgid(0, 0);
    // The kernel stops the compressor at the ceiling, before the disk fills.
    ::setrlimit(RLIMIT_FSIZE, &ceiling);
    // An inherited "ignore" would turn the stop into a write error gzip reports as its own.
    (void)::signal(SIGXFSZ, SIG_DFL); // fails only for a signal that does not exist
    // An orphaned compressor must not go on writing into a later cycle's
    // working files: it dies with the editor.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != editor) // the editor died before the line above
        ::_exit(127);
}

// Ends whatever is left of a run's process group and waits until it is gone:
// nothing of the compressor's may write on after the run. The editor is the
// group's subreaper, so the orphans it kills come back to it to be reaped.
void endGroup(pid_t group)
{
    if (group <= 0)
        return;
    ::kill(-group, SIGKILL);
    while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
    }
}

// Whether a file in the folder held has reached limit: the system stops a
// write there, so a run ended by its signal but leaving no such file was
// stopped by someone else (gzip itself removes its output when it is).
bool holdsFileAt(int folder, qint64 limit)
{
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!entries) {
        if (listed >= 0)
            ::close(listed);
        return false;
    }
    bool found = false;
    // cppcheck-suppress readdirCalled ; the stream is this call's alone, and glibc deprecates readdir_r
    while (const dirent* entry = ::readdir(entries)) {
        struct stat seen {};
        if (::fstatat(folder, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(seen.st_mode)
            && qint64(seen.st_size) >= limit)
            found = true;
    }
    ::closedir(entries);
    return found;
}

// The processes whose parent is the editor now: of the ids /proc lists,
// those that waitid knows as the editor's children (never reaped here). One
// folder read and a wait per process, not a file per process: the calls the
// editor makes stay the same in number however many processes the machine has.
QSet<pid_t> editorsChildren()
{
    QSet<pid_t> found;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return found;
    static thread_local char entries[64 * 1024];
    for (;;) {
        const long size = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (size <= 0)
            break;
        for (long at = 0; at < size;) {
            struct Entry // linux_dirent64
            {
                quint64 inode;
                qint64 offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(entries + at);
            at += entry->length;
            char* end = nullptr;
            const long pid = std::strtol(entry->name, &end, 10);
            if (pid <= 0 || *end != '\0')
                continue;
            siginfo_t info {};
            if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
                found.insert(pid_t(pid));
        }
    }
    ::close(proc);
    return found;
}

// What left the run's group (setsid, a double fork) came back to the editor,
// its subreaper, when its parent ended: each is ended and reaped, and so is
// whatever comes back when it ends, until nothing new is left. The editor's
// own children from before the run are not the run's.
void endEscaped(const QSet<pid_t>& before)
{
    // Bounded: a process that forks faster than it is ended would keep this going.
    for (int round = 0; round < 1000; ++round) {
        const QSet<pid_t> escaped = editorsChildren() - before;
        if (escaped.isEmpty())
            return;
        for (const pid_t pid : escaped)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : escaped) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
}

} // namespace

struct ChildWatch::System
{
    QProcess& process;
    int folder; // where it runs, held
    pid_t group = 0;
    QSet<pid_t> before; // the editor's children when the run began

    // Never kill(0, …): before the start is known that would be the editor's own group.
    void send(int signal) const
    {
        if (group > 0)
            ::kill(-group, signal);
        else if (const pid_t pid = pid_t(process.processId()); pid > 0)
            ::kill(pid, signal);
    }
};

ChildWatch::ChildWatch(QProcess& process, const Disk::Folder& folder, RunResult* result)
    : m_system(new System{process, int(folder.handle()), 0, {}})
{
    process.setChildProcessModifier([editor = ::getpid(), ceiling = ceilingFor(result), held = int(folder.handle())] {
        prepareChild(editor, ceiling, held);
    });
    // What the compressor leaves behind comes back to the editor when it ends.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    m_system->before = editorsChildren();
    QObject::connect(&process, &QProcess::started, &process,
                     [system = m_system.get()] { system->group = pid_t(system->process.processId()); });
}

ChildWatch::~ChildWatch() = default;

void ChildWatch::askToStop()
{
    m_system->send(SIGTERM);
}

void ChildWatch::forceStop()
{
    m_system->send(SIGKILL);
}

void ChildWatch::finish(RunResult* result)
{
    endGroup(m_system->group);
    endEscaped(m_system->before);
    result->sizeSignalled = !result->normalExit && result->exitCode == SIGXFSZ;
    result->hitCeiling = result->sizeSignalled && holdsFileAt(m_system->folder, result->sizeLimit);
}

} // namespace GZIP
