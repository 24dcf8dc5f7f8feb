#include "compressor/gzip.h"

#include "compressor/childwatch.h"
#include "files/disk.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <algorithm>

namespace GZIP {

void RunControl::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    emit cancelRequested();
}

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
    // Binary junk is no words a player could act on, nor show.
    const bool text = std::none_of(line.cbegin(), line.cend(), [](QChar c) {
        return (c.category() == QChar::Other_Control && c != QLatin1Char('\t')) || c == QChar::ReplacementCharacter;
    });
    if (!text)
        return QStringLiteral("what it wrote on its error output is not readable text");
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

// gzip must never stop to ask a question, nor read GZIP or GZIP_OPT.
static void setUp(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    // Only when they are there: an environment of its own costs each start a copy.
    if (qEnvironmentVariableIsSet("GZIP") || qEnvironmentVariableIsSet("GZIP_OPT")) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("GZIP"));
        environment.remove(QStringLiteral("GZIP_OPT"));
        process.setProcessEnvironment(environment);
    }
}

static void startQuietly(QProcess& process)
{
    // A start that fails says why in its result, which the player reads;
    // Qt's own line about it on standard error would only say it twice.
    const QuietStart quiet;
    process.start();
}

// Keeps the last ErrorOutputKept bytes the child writes on standard error.
static void keepErrorTail(QProcess& process, QObject* context, QByteArray* tail)
{
    QObject::connect(&process, &QProcess::readyReadStandardError, context, [&process, tail] {
        *tail += process.readAllStandardError();
        if (tail->size() > ErrorOutputKept)
            *tail = tail->right(ErrorOutputKept);
    });
}

static RunResult runOnce(const QString& program, const QStringList& arguments, const Disk::Folder& folder,
                         RunControl* control)
{
    RunResult result;
    if (control && control->isCancelled()) {
        result.cancelled = true;
        return result;
    }
    QProcess process;
    setUp(process, program, arguments);
    ChildWatch child(process, folder, &result);

    // Sleep in a nested event loop rather than polling: the windows stay
    // live and the editor uses no processor time while gzip works.
    QEventLoop loop;
    QByteArray errorTail;
    keepErrorTail(process, &loop, &errorTail);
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
    QObject::connect(&grace, &QTimer::timeout, &loop, [&] { child.forceStop(); });
    auto stop = [&](bool* reason) {
        if (done || result.cancelled || result.timedOut)
            return;
        *reason = true;
        limit.stop();
        child.askToStop();
        grace.start(StopGrace);
    };
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] { stop(&result.timedOut); });
    if (control)
        QObject::connect(control, &RunControl::cancelRequested, &loop, [&] { stop(&result.cancelled); });

    startQuietly(process);
    if (!done) {
        limit.start(control ? control->timeLimit() : RunTimeLimit);
        loop.exec();
    }

    if (failedToStart) {
        result.startError = process.errorString();
        return result;
    }
    result.started = true;
    result.normalExit = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    errorTail += process.readAllStandardError();
    result.errorOutput = QString::fromLocal8Bit(errorTail.right(ErrorOutputKept)).trimmed();
    child.finish(&result);
    return result;
}

RunResult ShellAndWait(const QString& program, const QStringList& arguments, const Disk::Folder& folder,
                       RunControl* control)
{
    RunResult result = runOnce(program, arguments, folder, control);
    if (result.started || result.cancelled)
        return result;
    // A start can fail for a moment (a busy system, a virus scanner holding
    // the program); gzip has touched nothing yet, so one more try is safe.
    QEventLoop pause;
    QTimer::singleShot(RetryPause, &pause, &QEventLoop::quit);
    pause.exec();
    return runOnce(program, arguments, folder, control);
}

RunResult ShellAndWait(const QString& program, const QStringList& arguments, const QString& workingDirectory,
                       RunControl* control)
{
    Disk::Folder folder;
    QString why;
    if (!folder.open(workingDirectory, true, &why)) {
        RunResult result;
        result.startError = QStringLiteral("%1: %2").arg(Disk::native(workingDirectory), why);
        return result;
    }
    return ShellAndWait(program, arguments, folder, control);
}

// gzip runs in the held folder and is handed the bare name: no path it could
// misread (a narrow command line, short names turned off), nor follow elsewhere.
static RunResult runOn(const QString& appDir, QStringList arguments, const Disk::Folder& folder, const QString& name,
                       RunControl* control)
{
    // A name that starts with a dash would be read as an option.
    arguments << (name.startsWith(QLatin1Char('-')) ? QDir::toNativeSeparators(QStringLiteral("./") + name) : name);
    return ShellAndWait(compressorPath(appDir), arguments, folder, control);
}

RunResult DecompressFile(const QString& appDir, const Disk::Folder& folder, const QString& name, RunControl* control)
{
    return runOn(appDir, {QStringLiteral("-d")}, folder, name, control);
}

RunResult CompressFile(const QString& appDir, const Disk::Folder& folder, const QString& name, RunControl* control)
{
    return runOn(appDir, {QStringLiteral("-1"), QStringLiteral("-N")}, folder, name, control);
}

bool FileExists(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && !info.isHidden();
}

} // namespace GZIP
