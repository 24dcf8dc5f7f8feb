// The compressor runner against the real gzip, and against small stand-in
// programs where a test needs a child that misbehaves in a particular way.

#include "compressor/gzip.h"
#include "files/disk.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#endif


using namespace TestSupport;

namespace {

const QString kStartFailure = QStringLiteral("An unexpected error occured.");

// gzip on the file at path as a cycle runs it: in the file's folder, held.
GZIP::RunResult runAt(const QString& appDir, const QString& path, bool unpacking)
{
    Disk::Folder folder;
    QString why;
    if (!folder.open(QFileInfo(path).absolutePath(), true, &why)) {
        GZIP::RunResult unopened;
        unopened.startError = why;
        return unopened;
    }
    const QString name = QFileInfo(path).fileName();
    return unpacking ? GZIP::DecompressFile(appDir, folder, name) : GZIP::CompressFile(appDir, folder, name);
}

GZIP::RunResult unpackAt(const QString& appDir, const QString& path)
{
    return runAt(appDir, path, true);
}

GZIP::RunResult packAt(const QString& appDir, const QString& path)
{
    return runAt(appDir, path, false);
}

quint32 storedTime(const QByteArray& gz)
{
    return quint32(quint8(gz[4])) | quint32(quint8(gz[5])) << 8 | quint32(quint8(gz[6])) << 16
           | quint32(quint8(gz[7])) << 24;
}

// Compressed data whose header claims another file name, as a save state
// renamed by the player would carry.
QByteArray withStoredName(const QByteArray& gz, const QByteArray& name)
{
    QByteArray out = gz;
    out[3] = char(quint8(out[3]) | 0x08);
    out.insert(10, name + '\0');
    return out;
}

// What stops a hanging compressor: Cancel while it runs, Cancel before it
// starts, or its time limit.
enum class Stop { Cancel, CancelBeforeStart, TimeLimit };

} // namespace

Q_DECLARE_METATYPE(Stop)

class TestGzip : public QObject
{
    Q_OBJECT

private slots:
    void decompressThenCompress_data();
    void decompressThenCompress();
    void handsGzipTheBareName_data();
    void handsGzipTheBareName();
    void failedStart_data();
    void failedStart();
    void failedStartIsTriedAgain();
    void missingFolderIsAFailedStart();
    void standardInputIsNotInherited();
    void reportsExitAndErrorOutput_data();
    void reportsExitAndErrorOutput();
    void reportsRealGzipFailure_data();
    void reportsRealGzipFailure();
    void dispatchesEventsWhileWaiting();
    void boundsWhatItKeeps_data();
    void boundsWhatItKeeps();
    void sleepsWhileWaiting();
    void stopsRun_data();
    void stopsRun();
    void stopEndsWhatItStarted_data();
    void stopEndsWhatItStarted();
    void detachedChildEndsWithTheRun();
    void cancelAsksBeforeItKills();
    void fileExists_data();
    void fileExists();
};

#ifdef Q_OS_UNIX // its tests are shell scripts
// Has watch cancel the run once the file is there: the child is surely
// running then, as when a player presses Cancel. Started by the caller.
static void cancelOnceThere(QTimer* watch, GZIP::RunControl* control, const QString& file)
{
    watch->setInterval(10);
    QObject::connect(watch, &QTimer::timeout, [watch, control, file] {
        if (QFileInfo::exists(file)) {
            watch->stop();
            control->cancel();
        }
    });
}
#endif

void TestGzip::decompressThenCompress_data()
{
    QTest::addColumn<QString>("name"); // relative to the app dir, without ".gz"

    QTest::newRow("staging name") << QStringLiteral("sgm");
    QTest::newRow("blanks in folder and name") << QStringLiteral("my saves/Level 12 done.sgm");
    QTest::newRow("leading dash") << QStringLiteral("-d");
    QTest::newRow("dashes and blanks") << QStringLiteral("-- x/-1 -N -f");
    // A folder name no narrow code page holds: gzip never sees it.
    QTest::newRow("Japanese folder") << QStringLiteral("ゲーム フォルダ/sgm");
#ifdef Q_OS_UNIX // '*' and '`' cannot be in a Windows file name
    QTest::newRow("shell characters") << QStringLiteral("it's $HOME; `rm` *.sgm");
#else
    QTest::newRow("shell characters") << QStringLiteral("it's $HOME; %TEMP% & ^rm.sgm");
#endif
}

void TestGzip::decompressThenCompress()
{
    QFETCH(QString, name);
    QTemporaryDir app;
    QVERIFY(makeAppDir(app));
    const QDir dir(app.path());
    const QString plain = dir.filePath(name);
    const QString packed = plain + QStringLiteral(".gz");
    QVERIFY(QFileInfo(plain).dir().mkpath(QStringLiteral(".")));

    // The header names a decoy: the output must be named after the path, not the header.
    const QByteArray raw = makeState();
    QVERIFY(writeFile(packed, withStoredName(compress(raw), "decoy")));

    GZIP::RunResult run = unpackAt(app.path(), packed);
    QVERIFY2(run.ok(), qPrintable(run.errorOutput));
    QVERIFY(!QFileInfo::exists(packed));
    QCOMPARE(readFile(plain), raw);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("decoy"))));
    QVERIFY(!QFileInfo::exists(QFileInfo(plain).dir().filePath(QStringLiteral("decoy"))));

    // -N stores the name and time stamp; -1 marks the header as fastest (XFL 4).
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1000000000, Qt::UTC);
    {
        QFile f(plain);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    run = packAt(app.path(), plain);
    QVERIFY2(run.ok(), qPrintable(run.errorOutput));
    QVERIFY(!QFileInfo::exists(plain));
    const QByteArray gz = readFile(packed);
    QVERIFY(gz.size() > 18);
    QCOMPARE(quint8(gz[0]), quint8(0x1f));
    QCOMPARE(quint8(gz[1]), quint8(0x8b));
    QCOMPARE(quint8(gz[8]), quint8(4));
    QCOMPARE(storedName(gz), std::optional<QByteArray>(QFile::encodeName(QFileInfo(plain).fileName())));
    QCOMPARE(storedTime(gz), quint32(stamp.toSecsSinceEpoch()));
    QCOMPARE(decompress(gz), raw);

}

void TestGzip::handsGzipTheBareName_data()
{
    QTest::addColumn<QString>("folder"); // the target's, inside the app dir
    QTest::addColumn<bool>("unpacking");
    QTest::addColumn<QStringList>("arguments");

    const QStringList unpack{QStringLiteral("-d"), QStringLiteral("sgm.gz")};
    const QStringList pack{QStringLiteral("-1"), QStringLiteral("-N"), QStringLiteral("sgm.sgd")};
    QTest::newRow("unpack, blanks") << QStringLiteral("my saves") << true << unpack;
    QTest::newRow("unpack, Latin-1") << QStringLiteral("Jörg's Spiele ü") << true << unpack;
    QTest::newRow("unpack, Japanese") << QStringLiteral("ゲーム フォルダ") << true << unpack;
    QTest::newRow("pack, Japanese") << QStringLiteral("ゲーム フォルダ") << false << pack;
}

// Runs in the target's folder with its bare name: no path to misread.
void TestGzip::handsGzipTheBareName()
{
    QFETCH(QString, folder);
    QFETCH(bool, unpacking);
    QFETCH(QStringList, arguments);
    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QDir dir(app.path());
    const QString record = dir.filePath(QStringLiteral("args.txt"));
    QVERIFY(putStandIn(GZIP::compressorPath(app.path()), {QStringLiteral("args ") + record}));
    QVERIFY(dir.mkpath(folder));
    const QString work = dir.filePath(folder);

    const GZIP::RunResult run = unpacking
        ? unpackAt(app.path(), QDir(work).filePath(QStringLiteral("sgm.gz")))
        : packAt(app.path(), QDir(work).filePath(QStringLiteral("sgm.sgd")));

    QVERIFY2(run.ok(), qPrintable(run.errorOutput));
    const QStringList seen = QString::fromUtf8(readFile(record)).split(QLatin1Char('\n'));
    QCOMPARE(seen.mid(1), arguments);
    QCOMPARE(QFileInfo(seen.value(0)).canonicalFilePath(), QFileInfo(work).canonicalFilePath());
}

void TestGzip::failedStart_data()
{
    QTest::addColumn<QString>("program"); // in a fresh temp dir; empty: DecompressFile without gzip

    QTest::newRow("missing program") << QStringLiteral("no-such-program");
    QTest::newRow("not executable") << QStringLiteral("plain.sh");
    QTest::newRow("a folder") << QStringLiteral("folder");
    QTest::newRow("compressor removed from the app dir") << QString();
}

void TestGzip::failedStart()
{
    QFETCH(QString, program);
    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QDir dir(app.path());
    // No execute bit anywhere: even root cannot run it.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("plain.sh")), "#!/bin/sh\nexit 0\n"));
    QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("plain.sh")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QVERIFY(dir.mkdir(QStringLiteral("folder")));
    const QString target = dir.filePath(QStringLiteral("sgm.gz"));
    const QByteArray packed = compress(makeState());
    QVERIFY(writeFile(target, packed));

    const GZIP::RunResult run = program.isEmpty()
        ? unpackAt(app.path(), target)
        : GZIP::ShellAndWait(dir.filePath(program), {QStringLiteral("-d"), target}, app.path());

    QVERIFY(!run.started);
    QVERIFY(!run.ok());
    // What the window tells the player once the run is over.
    QCOMPARE(GZIP::unexpectedError(), kStartFailure);
    QCOMPARE(readFile(target), packed);
}

// A working folder that cannot be held: nothing is started, and why names it.
void TestGzip::missingFolderIsAFailedStart()
{
    QTemporaryDir app;
    QVERIFY(makeAppDir(app));
    const QString gone = QDir(app.path()).filePath(QStringLiteral("gone"));

    const GZIP::RunResult run = GZIP::ShellAndWait(GZIP::compressorPath(app.path()), {QStringLiteral("-h")}, gone);

    QVERIFY(!run.started);
    QVERIFY(!run.ok());
    // The system's own words for a missing folder follow its name.
    const QString named = QDir::toNativeSeparators(gone) + QStringLiteral(": ");
    QVERIFY2(run.startError.startsWith(named) && run.startError.size() > named.size(), qPrintable(run.startError));
#ifndef Q_OS_WIN
    QCOMPARE(run.startError, named + QString::fromLocal8Bit(std::strerror(ENOENT)));
#endif
}

void TestGzip::failedStartIsTriedAgain()
{
    QTemporaryDir app;
    QVERIFY(makeAppDir(app));
    const QDir dir(app.path());
    const QString target = dir.filePath(QStringLiteral("sgm.gz"));
    const QByteArray raw = makeState();
    QVERIFY(writeFile(target, compress(raw)));

    // The program appears only after the first start has failed, as one held
    // for a moment by a scanner or a busy system would.
    const QString late = dir.filePath(QStringLiteral("late-") + QFileInfo(GZIP::compressorPath(app.path())).fileName());
    // The timer dies with the test: however late it comes, it never fires
    // in a later one with this test's locals gone.
    const QObject scope;
    QTimer::singleShot(GZIP::RetryPause / 2, &scope, [&] { QFile::copy(GZIP::compressorPath(app.path()), late); });
    const GZIP::RunResult run = GZIP::ShellAndWait(late, {QStringLiteral("-d"), target}, app.path());

    QVERIFY2(run.ok(), qPrintable(run.startError + run.errorOutput));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("sgm"))), raw);
}

void TestGzip::standardInputIsNotInherited()
{
    // A child that reads its standard input would wait forever on an inherited
    // or open pipe; with it closed or null the read ends at once.
    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QDir dir(app.path());
    const QString script = dir.filePath(QStringLiteral("reader.exe"));
    QVERIFY(putStandIn(script, {QStringLiteral("pid %1/pid").arg(app.path()), QStringLiteral("read-input %1/out").arg(app.path())}));

    // Only a guard against hanging the whole run: kill the child so the wait ends and the test fails.
    bool guardFired = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
        guardFired = true;
        const qint64 pid = readFile(dir.filePath(QStringLiteral("pid"))).trimmed().toLongLong();
        if (pid > 0)
            killProcess(pid);
    });
    guard.start(20000);

    const GZIP::RunResult run = GZIP::ShellAndWait(script, {app.path()}, app.path());
    guard.stop();

    QVERIFY2(!guardFired, "the child was still reading its standard input");
    QVERIFY(run.started);
    QVERIFY(run.normalExit);
    QVERIFY(QFileInfo::exists(dir.filePath(QStringLiteral("out"))));
    QCOMPARE(readFile(dir.filePath(QStringLiteral("out"))), QByteArray());
}

void TestGzip::reportsExitAndErrorOutput_data()
{
    QTest::addColumn<QStringList>("steps"); // the stand-in child's
    QTest::addColumn<bool>("normalExit");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorOutput");
    QTest::addColumn<bool>("ok");

    QTest::newRow("success, chatter on stdout") << QStringList{"out done", "exit 0"} << true << 0 << QString() << true;
    QTest::newRow("status 1 with a message")
        << QStringList{"err gzip: sgm.gz: not in gzip format", "exit 1"} << true << 1
        << QStringLiteral("gzip: sgm.gz: not in gzip format") << false;
    QTest::newRow("status 3, two lines")
        << QStringList{"err first\\nsecond", "exit 3"} << true << 3 << QStringLiteral("first\nsecond") << false;
    QTest::newRow("message but status 0")
        << QStringList{"err warning only", "exit 0"} << true << 0 << QStringLiteral("warning only") << true;
    QTest::newRow("killed") << QStringList{"crash"} << false << -1 << QString() << false;
}

void TestGzip::reportsExitAndErrorOutput()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, normalExit);
    QFETCH(int, exitCode);
    QFETCH(QString, errorOutput);
    QFETCH(bool, ok);

    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QString script = QDir(app.path()).filePath(QStringLiteral("child.exe"));
    QVERIFY(putStandIn(script, steps));

    const GZIP::RunResult run = GZIP::ShellAndWait(script, {}, app.path());
    QVERIFY(run.started);
    QCOMPARE(run.normalExit, normalExit);
    if (normalExit)
        QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(run.errorOutput, errorOutput);
    QCOMPARE(run.ok(), ok);
}

void TestGzip::reportsRealGzipFailure_data()
{
    QTest::addColumn<bool>("outputExists");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");

    QTest::newRow("not gzip data") << false << 1 << QStringLiteral("not in gzip format");
    QTest::newRow("output already there") << true << 2 << QStringLiteral("already exists");
}

void TestGzip::reportsRealGzipFailure()
{
    QFETCH(bool, outputExists);
    QFETCH(int, exitCode);
    QFETCH(QString, says);

    QTemporaryDir app;
    QVERIFY(makeAppDir(app));
    const QDir dir(app.path());
    const QString packed = dir.filePath(QStringLiteral("sgm.gz"));
    const QByteArray input = outputExists ? compress(makeState()) : makeState();
    QVERIFY(writeFile(packed, input));
    if (outputExists)
        QVERIFY(writeFile(dir.filePath(QStringLiteral("sgm")), "older"));

    const GZIP::RunResult run = unpackAt(app.path(), packed);
    QVERIFY(run.started);
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY(!run.ok());
    QVERIFY2(run.errorOutput.contains(says), qPrintable(run.errorOutput));
    // gzip keeps its input when it fails, and never overwrites without being told to.
    QCOMPARE(readFile(packed), input);
    if (outputExists)
        QCOMPARE(readFile(dir.filePath(QStringLiteral("sgm"))), QByteArray("older"));
}

void TestGzip::dispatchesEventsWhileWaiting()
{
    // The child only finishes once the event handler has let it go, so it ends
    // cleanly only if events were dispatched during the wait; it gives up with
    // status 7 rather than hang when they are not.
    QTemporaryDir app;
    QVERIFY(makeAppDir(app));
    const QDir dir(app.path());
    const QString go = dir.filePath(QStringLiteral("go"));
    const QString waiter = dir.filePath(QStringLiteral("waiter.exe"));
    QVERIFY(putStandIn(waiter, {QStringLiteral("wait-for ") + go}));
    // A command issued meanwhile runs nested inside the wait: here a whole gzip run.
    const QString nested = dir.filePath(QStringLiteral("nested"));
    QVERIFY(writeFile(nested, makeState()));

    bool fired = false;
    GZIP::RunResult inner;
    const QObject scope; // the timer dies with the test and its locals
    QTimer::singleShot(10, &scope, [&] {
        fired = true;
        inner = packAt(app.path(), nested);
        writeFile(go, "");
    });

    const GZIP::RunResult outer = GZIP::ShellAndWait(waiter, {go}, app.path());
    QVERIFY(fired);
    QVERIFY2(inner.ok(), qPrintable(inner.errorOutput));
    QVERIFY(QFileInfo::exists(nested + QStringLiteral(".gz")));
    QVERIFY(outer.started);
    QCOMPARE(outer.exitCode, 0);
}

void TestGzip::boundsWhatItKeeps_data()
{
    QTest::addColumn<QStringList>("steps"); // %T is the folder the child writes "out" in
    QTest::addColumn<bool>("hitCeiling");
    QTest::newRow("a file past the ceiling") << QStringList{"zeros %T/out 20000000"} << true;
    QTest::newRow("a file just below it") << QStringList{"zeros %T/out 16777000"} << false;
    QTest::newRow("endless error output") << QStringList{"err-flood 5000000", "err the last word", "exit 1"} << false;
}

void TestGzip::boundsWhatItKeeps()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, hitCeiling);
    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QString script = QDir(app.path()).filePath(QStringLiteral("child.exe"));
    QVERIFY(putStandIn(script, steps));

    // As the editor does: a write past the limit fails instead of ending it.
    // The compressor must still be stopped by the signal at the ceiling.
#ifdef Q_OS_UNIX
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
#endif
    const GZIP::RunResult run = GZIP::ShellAndWait(script, {app.path()}, app.path());
#ifdef Q_OS_UNIX
    std::signal(SIGXFSZ, previous);
#endif

    QVERIFY(run.started);
    QCOMPARE(run.hitCeiling, hitCeiling);
    // However it ended, a run that wrote past the ceiling did not go well.
    if (hitCeiling)
        QVERIFY(!run.ok());
    QVERIFY(QFileInfo(QDir(app.path()).filePath(QStringLiteral("out"))).size() <= GZIP::OutputCeiling);
    QVERIFY(run.errorOutput.size() <= GZIP::ErrorOutputKept);
    if (steps.contains(QStringLiteral("err the last word")))
        QVERIFY2(run.errorOutput.endsWith(QStringLiteral("the last word")), qPrintable(run.errorOutput.right(80)));
}

void TestGzip::sleepsWhileWaiting()
{
    // A resource bound, not a timing: a wait that spins burns as much
    // processor time as the wait lasts.
    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QString script = QDir(app.path()).filePath(QStringLiteral("child.exe"));
    QVERIFY(putStandIn(script, {QStringLiteral("sleep 1000")}));

    QElapsedTimer wall;
    const double cpuBefore = ownCpuMs();
    wall.start();
    const GZIP::RunResult run = GZIP::ShellAndWait(script, {}, app.path());
    const double waitedMs = double(wall.elapsed());
    const double spentMs = ownCpuMs() - cpuBefore;

    QVERIFY(run.ok());
    QVERIFY(waitedMs >= 900);
    QVERIFY2(spentMs < waitedMs / 10, qPrintable(QStringLiteral("%1 ms of processor time in a %2 ms wait").arg(spentMs).arg(waitedMs)));
}

void TestGzip::stopsRun_data()
{
    QTest::addColumn<QStringList>("steps");   // %T is the file the child writes its pid into
    QTest::addColumn<Stop>("how");

    const QStringList hangs{"pid %T", "sleep 1000000"};
    QTest::newRow("cancelled") << hangs << Stop::Cancel;
    // Only the kill that follows ends it (Windows has no polite stop to ignore).
    QTest::newRow("cancelled, ignores terminate") << QStringList{"ignore-stop"} + hangs << Stop::Cancel;
    QTest::newRow("cancelled before start") << hangs << Stop::CancelBeforeStart;
    QTest::newRow("outlasts the time limit") << hangs << Stop::TimeLimit;
    QTest::newRow("outlasts the time limit, ignores terminate") << QStringList{"ignore-stop"} + hangs
                                                                  << Stop::TimeLimit;
}

void TestGzip::stopsRun()
{
    QFETCH(QStringList, steps);
    QFETCH(Stop, how);

    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QDir dir(app.path());
    const QString script = dir.filePath(QStringLiteral("hangs.exe"));
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    QVERIFY(putStandIn(script, steps));

    GZIP::RunControl control;
    if (how == Stop::CancelBeforeStart)
        control.cancel();
    if (how == Stop::TimeLimit)
        // Long enough for the child to start and write its process id, also
        // under Wine on a busy machine, where a start has taken over 2 s.
        control.setTimeLimit(std::chrono::milliseconds(6000));
    // Cancels once the child is surely running, as a player pressing Cancel would.
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (how == Stop::Cancel && readFile(pidFile).endsWith('\n')) {
            watch.stop();
            control.cancel();
        }
    });
    watch.start();

    const GZIP::RunResult run = GZIP::ShellAndWait(script, {pidFile}, app.path(), &control);
    watch.stop();

    QVERIFY(!run.ok());
    QCOMPARE(run.cancelled, how != Stop::TimeLimit);
    QCOMPARE(run.timedOut, how == Stop::TimeLimit);
    if (how == Stop::CancelBeforeStart) {
        QVERIFY(!run.started);
        QVERIFY(!QFileInfo::exists(pidFile));
        return;
    }
    QVERIFY(run.started);
    QVERIFY(!run.normalExit);
    // The child is gone, not left running behind the editor.
    const qint64 pid = readFile(pidFile).trimmed().toLongLong();
    QVERIFY(pid > 0);
    QVERIFY(processGone(pid));
}

void TestGzip::stopEndsWhatItStarted_data()
{
    QTest::addColumn<bool>("cancelled"); // else the run ends by itself
    QTest::newRow("cancelled") << true;
    QTest::newRow("ended by itself") << false;
}

// A compressor's own child (one that ignores the polite stop, too) ends with
// the run, whether it was stopped or ended by itself.
void TestGzip::stopEndsWhatItStarted()
{
#ifndef Q_OS_UNIX
    QSKIP("a shell script with a child of its own: the job object ends them on Windows");
#else
    QFETCH(bool, cancelled);
    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QDir dir(app.path());
    const QString script = dir.filePath(QStringLiteral("leaves-a-child"));
    const QString pidFile = dir.filePath(QStringLiteral("child"));
    QVERIFY(writeScript(script, QByteArray("sh -c 'trap \"\" TERM; sleep 30' &\necho $! > \"$1.part\"; mv \"$1.part\" \"$1\"\n")
                                    + (cancelled ? "sleep 30\n" : "exit 0\n")));
    GZIP::RunControl control;
    QTimer watch;
    cancelOnceThere(&watch, &control, pidFile);
    if (cancelled)
        watch.start();

    const GZIP::RunResult run = GZIP::ShellAndWait(script, {pidFile}, app.path(), &control);

    QCOMPARE(run.cancelled, cancelled);
    const qint64 child = readFile(pidFile).trimmed().toLongLong();
    QVERIFY(child > 0);
    QVERIFY2(processGone(child), "the compressor's child outlived the run");
#endif
}

// A child the compressor detaches (a session of its own after a double fork
// on Linux, a process with no console of its parent's on Windows) that would
// write into the folder later is ended with the run, which ends well.
void TestGzip::detachedChildEndsWithTheRun()
{
    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QDir dir(app.path());
    const QString late = dir.filePath(QStringLiteral("late"));
    const QString pidFile = dir.filePath(QStringLiteral("writer"));
    const QString compressor = dir.filePath(QStringLiteral("leaves-a-writer.exe"));
    QVERIFY(putStandIn(compressor, {QStringLiteral("late-writer %1 1500 %2").arg(late, pidFile)}));

    const GZIP::RunResult run = GZIP::ShellAndWait(compressor, {}, app.path());

    QVERIFY2(run.ok(), qPrintable(run.errorOutput));
    const qint64 writer = readFile(pidFile).trimmed().toLongLong();
    QVERIFY(writer > 0);
    QVERIFY2(processGone(writer), "the compressor's detached child outlived the run");
    QTest::qWait(2000);
    QVERIFY2(!QFileInfo::exists(late) && !QFileInfo::exists(late + QStringLiteral(".late")),
             "the compressor's detached child wrote after the run");
}

// Cancel asks the compressor to stop before it is killed, so that gzip can
// remove its partial output itself.
void TestGzip::cancelAsksBeforeItKills()
{
#ifndef Q_OS_UNIX
    QSKIP("a console gzip on Windows has no polite stop to ask for: it is ended at once");
#else
    QTemporaryDir app;
    QVERIFY(app.isValid());
    const QDir dir(app.path());
    const QString script = dir.filePath(QStringLiteral("stops-when-asked"));
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    QVERIFY(writeScript(script, "trap ': > \"$1.asked\"; exit 143' TERM\n"
                                "echo $$ > \"$1.part\"; mv \"$1.part\" \"$1\"\n"
                                "while :; do sleep 0.05; done\n"));
    GZIP::RunControl control;
    QTimer watch;
    cancelOnceThere(&watch, &control, pidFile);
    watch.start();

    const GZIP::RunResult run = GZIP::ShellAndWait(script, {pidFile}, app.path(), &control);

    QVERIFY(run.cancelled);
    QVERIFY2(QFileInfo::exists(pidFile + QStringLiteral(".asked")), "the compressor was killed without being asked");
    QVERIFY(run.normalExit);
    QCOMPARE(run.exitCode, 143);
#endif
}

void TestGzip::fileExists_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("exists");

    QTest::newRow("ordinary file") << compressorName() << true;
    QTest::newRow("folder") << QStringLiteral("folder") << false;
    QTest::newRow("missing") << QStringLiteral("missing") << false;
    QTest::newRow("hidden file") << QStringLiteral(".gzip") << false;
    QTest::newRow("empty path") << QString() << false;
#ifdef Q_OS_UNIX // QFile::link makes shortcuts on Windows, not links
    QTest::newRow("symbolic link to a file") << QStringLiteral("link-to-file") << true;
    QTest::newRow("symbolic link to a folder") << QStringLiteral("link-to-folder") << false;
    QTest::newRow("dangling symbolic link") << QStringLiteral("dangling") << false;
#endif
}

void TestGzip::fileExists()
{
    QFETCH(QString, name);
    QFETCH(bool, exists);

    QTemporaryDir app;
    QVERIFY(makeAppDir(app));
    const QDir dir(app.path());
    QVERIFY(dir.mkdir(QStringLiteral("folder")));
    QVERIFY(writeFile(dir.filePath(QStringLiteral(".gzip")), "hidden"));
#ifdef Q_OS_WIN // hidden is an attribute there, not a leading dot
    QVERIFY(SetFileAttributesW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(dir.filePath(QStringLiteral(".gzip"))).utf16()),
                               FILE_ATTRIBUTE_HIDDEN));
#else
    QVERIFY(QFile::link(dir.filePath(compressorName()), dir.filePath(QStringLiteral("link-to-file"))));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("folder")), dir.filePath(QStringLiteral("link-to-folder"))));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), dir.filePath(QStringLiteral("dangling"))));
#endif

    QCOMPARE(GZIP::FileExists(name.isEmpty() ? QString() : dir.filePath(name)), exists);
}

QTEST_GUILESS_MAIN(TestGzip)
#include "test_gzip.moc"
