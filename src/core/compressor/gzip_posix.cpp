// The compressor where the system is POSIX: its name, and the signals that end it.

#include "compressor/gzip.h"

#include <QDir>

#include <csignal>

namespace GZIP {

QString compressorPath(const QString& appDir)
{
    return QDir(appDir).filePath(QStringLiteral("gzip"));
}

// QProcess gives the signal's number for a run that did not exit.
Ending howItEnded(const RunResult& run)
{
    struct Known
    {
        int number;
        const char* name;
        bool crash; // the program's own fault rather than a stop from outside
    };
    static const Known known[] = {
        {SIGHUP, "SIGHUP", false},   {SIGINT, "SIGINT", false},   {SIGQUIT, "SIGQUIT", false},
        {SIGILL, "SIGILL", true},    {SIGTRAP, "SIGTRAP", true},  {SIGABRT, "SIGABRT", true},
        {SIGBUS, "SIGBUS", true},    {SIGFPE, "SIGFPE", true},    {SIGKILL, "SIGKILL", false},
        {SIGSEGV, "SIGSEGV", true},  {SIGPIPE, "SIGPIPE", false}, {SIGTERM, "SIGTERM", false},
        {SIGXCPU, "SIGXCPU", false}, {SIGXFSZ, "SIGXFSZ", false}, {SIGSYS, "SIGSYS", true},
    };
    for (const Known& signal : known) {
        if (signal.number == run.exitCode)
            return {signal.crash ? QStringLiteral("crashed") : QStringLiteral("was stopped"),
                    QStringLiteral("signal %1, %2").arg(run.exitCode).arg(QLatin1String(signal.name))};
    }
    return {QStringLiteral("was stopped"), QStringLiteral("signal %1").arg(run.exitCode)};
}

} // namespace GZIP
