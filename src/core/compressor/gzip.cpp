#include "compressor/gzip.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#ifdef Q_OS_WIN
#include "compressor/gzip_win.h"
#else
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

namespace GZIP {

QString compressorPath(const QString& appDir)
{
#ifdef Q_OS_WIN
    return QDir(appDir).filePath(QStringLiteral("gzip.exe"));
#else
    return QDir(appDir).filePath(QStringLiteral("gzip"));
#endif
}

void RunControl::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    emit cancelRequested();
}

#ifdef Q_OS_UNIX
// Runs in the child between fork and exec: async-signal-safe calls only.
static void prepareChild([[maybe_unused]] pid_t editor, rlimit ceiling)
{
    // A group of its own: every stop, and every end, reaches whatever the
    // compressor started too.
    ::setpgid(0, 0);
    // The kernel stops the compressor at the ceiling, before the disk fills.
    ::setrlimit(RLIMIT_FSIZE, &ceiling);
    // An inherited "ignore" would turn the stop into a write error gzip reports as its own.
    ::signal(SIGXFSZ, SIG_DFL);
#ifdef Q_OS_LINUX
    // An orphaned compressor must not go on writing into a later cycle's
    // working files: it dies with the editor.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != editor) // the editor died before the line above
        ::_exit(127);
#endif
}

// Ends whatever is left of a run's process group and waits until it is gone:
// nothing of the compressor's may write on after the run. The editor is the
// group's subreaper, so the orphans it kills come back to it to be reaped.
static void endGroup(pid_t group)
{
    if (group <= 0)
        return;
    ::kill(-group, SIGKILL);
    while (::waitpid(-group, nullptr, 0) > 0 || errno == EINTR) {
    }
}
#endif

QString unexpectedError()
{
    return QStringLiteral("An unexpected error occured.");
}

QString says(const RunResult& run)
{
    QString line = run.errorOutput.section(QLatin1Char('\n'), -1).trimmed();
    line = line.section(QStringLiteral(": "), -1).trimmed();
    if (line.isEmpty() && !run.normalExit)
        return QStringLiteral("gzip stopped abnormally");
    if (line.isEmpty())
        return QStringLiteral("gzip exit status %1").arg(run.exitCode);
    return line;
}

bool blamesInput(const RunResult& run)
{
    static const char* const phrases[] = {
        "not in gzip format", "unexpected end of file", "invalid compressed data",
        "crc error", "length error", "format violated", "trailing garbage", "multi-part",
    };
    const QString said = says(run);
    for (const char* phrase : phrases) {
        if (said.contains(QLatin1String(phrase), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

#ifdef Q_OS_UNIX
// The ceiling, or the user's own limit where that is lower (and cannot be raised).
static rlimit ceilingFor(RunResult* result)
{
    rlimit own{};
    ::getrlimit(RLIMIT_FSIZE, &own);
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
#endif

namespace {

// While it lives, Qt's complaints about a pipe it could not make for a child
// are dropped; every other message goes where it went.
class QuietStart
{
public:
    QuietStart() { s_before = qInstallMessageHandler(&QuietStart::handle); }
    ~QuietStart() { qInstallMessageHandler(s_before); }
    QuietStart(const QuietStart&) = delete;
    QuietStart& operator=(const QuietStart&) = delete;

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (message.startsWith(QLatin1String("QProcessPrivate::createPipe")))
            return;
        s_before(type, context, message);
    }
    static inline QtMessageHandler s_before = nullptr;
};

} // namespace

static RunResult runOnce(const QString& program, const QStringList& arguments,
                         const QString& workingDirectory, RunControl* control)
{
    RunResult result;
    if (control && control->isCancelled()) {
        result.cancelled = true;
        return result;
    }
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingDirectory);
    // gzip must never stop to ask a question.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    // Only when they are there: an environment of its own costs each start a copy.
    if (qEnvironmentVariableIsSet("GZIP") || qEnvironmentVariableIsSet("GZIP_OPT")) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("GZIP"));
        environment.remove(QStringLiteral("GZIP_OPT"));
        process.setProcessEnvironment(environment);
    }
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
    });
    WindowsChild child(process, workingDirectory);
#else
    process.setChildProcessModifier([editor = ::getpid(), ceiling = ceilingFor(&result)] { prepareChild(editor, ceiling); });
#ifdef Q_OS_LINUX
    // What the compressor leaves behind comes back to the editor when it ends.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    pid_t group = 0;
    QObject::connect(&process, &QProcess::started, &process, [&] { group = pid_t(process.processId()); });
#endif

    // Sleep in a nested event loop rather than polling: the windows stay
    // live and the editor uses no processor time while gzip works.
    QEventLoop loop;
    QByteArray errorTail;
    QObject::connect(&process, &QProcess::readyReadStandardError, &loop, [&] {
        errorTail += process.readAllStandardError();
        if (errorTail.size() > ErrorOutputKept)
            errorTail = errorTail.right(ErrorOutputKept);
    });
    bool done = false;
    bool failedToStart = false;
    QObject::connect(&process, &QProcess::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            failedToStart = true;
            done = true;
            loop.quit();
        }
    });

    // Stopping asks first (gzip then removes its partial output) and kills
    // only a child that does not end by itself; the wait goes on until it has.
    QTimer limit;
    limit.setSingleShot(true);
    QTimer grace;
    grace.setSingleShot(true);
#ifdef Q_OS_WIN
    QObject::connect(&grace, &QTimer::timeout, &process, &QProcess::kill);
#else
    // Never kill(0, …): before the start is known that would be the editor's own group.
    auto signalRun = [&](int signal) {
        if (group > 0)
            ::kill(-group, signal);
        else if (const pid_t pid = pid_t(process.processId()); pid > 0)
            ::kill(pid, signal);
    };
    QObject::connect(&grace, &QTimer::timeout, &process, [&] { signalRun(SIGKILL); });
#endif
    auto stop = [&](bool* reason) {
        if (done || result.cancelled || result.timedOut)
            return;
        *reason = true;
        limit.stop();
#ifdef Q_OS_WIN
        process.kill(); // TerminateProcess: a console gzip has no window to ask
#else
        signalRun(SIGTERM);
#endif
        grace.start(StopGrace);
    };
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] { stop(&result.timedOut); });
    if (control)
        QObject::connect(control, &RunControl::cancelRequested, &loop, [&] { stop(&result.cancelled); });

    {
        // A start that fails says why in its result, which the player reads;
        // Qt's own line about it on standard error would only say it twice.
        const QuietStart quiet;
        process.start();
    }
    if (!done) {
        limit.start(control ? control->timeLimit() : RunTimeLimit);
        loop.exec();
    }

    if (failedToStart) {
        result.startError = process.errorString();
        return result;
    }
#ifdef Q_OS_UNIX
    endGroup(group);
#endif
    result.started = true;
    result.normalExit = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    errorTail += process.readAllStandardError();
    result.errorOutput = QString::fromLocal8Bit(errorTail.right(ErrorOutputKept)).trimmed();
#ifdef Q_OS_UNIX
    result.hitCeiling = !result.normalExit && result.exitCode == SIGXFSZ;
#else
    result.hitCeiling = child.hitCeiling();
    result.errorOutput.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
#endif
    return result;
}

RunResult ShellAndWait(const QString& program, const QStringList& arguments,
                       const QString& workingDirectory, RunControl* control)
{
    RunResult result = runOnce(program, arguments, workingDirectory, control);
    if (result.started || result.cancelled)
        return result;
    // A start can fail for a moment (a busy system, a virus scanner holding
    // the program); gzip has touched nothing yet, so one more try is safe.
    QEventLoop pause;
    QTimer::singleShot(RetryPause, &pause, &QEventLoop::quit);
    pause.exec();
    return runOnce(program, arguments, workingDirectory, control);
}

// gzip runs in the target's own folder and is handed its bare name: no path
// it could misread (a narrow command line, short names turned off).
static RunResult runOn(const QString& appDir, QStringList arguments, const QString& path, RunControl* control)
{
    const QFileInfo target(path);
    // A name that starts with a dash would be read as an option.
    const QString name = target.fileName();
    arguments << (name.startsWith(QLatin1Char('-')) ? QDir::toNativeSeparators(QStringLiteral("./") + name) : name);
    return ShellAndWait(compressorPath(appDir), arguments, target.absolutePath(), control);
}

RunResult DecompressFile(const QString& appDir, const QString& path, RunControl* control)
{
    return runOn(appDir, {QStringLiteral("-d")}, path, control);
}

RunResult CompressFile(const QString& appDir, const QString& path, RunControl* control)
{
    return runOn(appDir, {QStringLiteral("-1"), QStringLiteral("-N")}, path, control);
}

bool FileExists(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isHidden();
}

} // namespace GZIP
