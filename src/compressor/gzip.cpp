#include "compressor/gzip.h"
#include "compressor/messenger.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <sys/resource.h>
#endif

namespace GZIP {

QString CompressorPath(const QString& appDir)
{
#ifdef Q_OS_WIN
    return QDir(appDir).filePath(QStringLiteral("gzip.exe"));
#else
    return QDir(appDir).filePath(QStringLiteral("gzip"));
#endif
}

#ifdef Q_OS_UNIX
// Runs in the child between fork and exec: only async-signal-safe calls.
static void prepareChild()
{
    // The kernel stops the compressor at the ceiling, before the disk fills.
    const rlimit ceiling{rlim_t(OutputCeiling), rlim_t(OutputCeiling)};
    ::setrlimit(RLIMIT_FSIZE, &ceiling);
    // An inherited "ignore" would turn the stop into a write error gzip reports as its own.
    ::signal(SIGXFSZ, SIG_DFL);
}
#endif

RunResult ShellAndWait(const QString& program, const QStringList& arguments,
                       const QString& workingDirectory, Messenger& owner)
{
    RunResult result;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setWorkingDirectory(workingDirectory);
    // gzip must never stop to ask a question.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
    });
#else
    process.setChildProcessModifier(prepareChild);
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
    process.start();
    if (!done)
        loop.exec();

    if (failedToStart) {
        owner.MsgBox(QStringLiteral("An unexpected error occured."), MsgStyle::Plain);
        return result;
    }
    result.started = true;
    result.normalExit = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    errorTail += process.readAllStandardError();
    result.errorOutput = QString::fromLocal8Bit(errorTail.right(ErrorOutputKept)).trimmed();
#ifdef Q_OS_UNIX
    result.hitCeiling = !result.normalExit && result.exitCode == SIGXFSZ;
#endif
    return result;
}

#ifdef Q_OS_WIN
QString GetShortName(const QString& path)
{
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetShortPathNameW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()),
                                      buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return QString();
    return QString::fromWCharArray(buffer, int(n));
}
#endif

static QString targetArgument(const QString& path)
{
#ifdef Q_OS_WIN
    const QString shortName = GetShortName(path);
    return shortName.isEmpty() ? QDir::toNativeSeparators(path) : shortName;
#else
    // No short names here: the path goes over as one argument, no shell involved.
    return path;
#endif
}

RunResult DecompressFile(Messenger& owner, const QString& appDir, const QString& path)
{
    return ShellAndWait(CompressorPath(appDir), {QStringLiteral("-d"), targetArgument(path)}, appDir, owner);
}

RunResult CompressFile(Messenger& owner, const QString& appDir, const QString& path)
{
    return ShellAndWait(CompressorPath(appDir),
                        {QStringLiteral("-1"), QStringLiteral("-N"), targetArgument(path)}, appDir, owner);
}

bool FileExists(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isHidden();
}

} // namespace GZIP
