// A cycle killed half-way must not cost the player the file, and must not
// stand in the way of the next cycle.

#include "files/backup.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QDir>
#include <QMap>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif

using namespace TestSupport;

namespace {

// A gzip that, for the chosen run, parks before doing anything: it starts a
// long sleep, reports its own pid and the sleep's in the marker, and waits.
// Any other run goes straight to the real gzip.
QByteArray parkingGzip(const QString& parkOn, const QString& marker)
{
    return "#!/bin/sh\n"
           "case \"$1\" in -d) run=decompress ;; *) run=compress ;; esac\n"
           "if [ \"$run\" = " + shellQuoted(parkOn) + " ]; then\n"
           "  sleep 60 &\n"
           "  echo \"$$ $!\" > " + shellQuoted(marker + QStringLiteral(".part")) + "\n"
           "  mv " + shellQuoted(marker + QStringLiteral(".part")) + " " + shellQuoted(marker) + "\n"
           "  wait $!\n"
           "fi\n"
           "exec " + shellQuoted(builtGzip()) + " \"$@\"\n";
}

// Starts the runner and waits until its compressor has written marker. Ends
// either way: the compressor writes it, or the runner finishes without that.
bool runUntilMarker(QProcess& runner, const QStringList& arguments, const QString& marker)
{
    runner.start(QStringLiteral(CYCLE_RUNNER), arguments);
    if (!runner.waitForStarted(-1))
        return false;
    while (!QFileInfo::exists(marker) && runner.state() != QProcess::NotRunning)
        runner.waitForFinished(20);
    return QFileInfo::exists(marker);
}

bool putRealGzip(const QString& appDir)
{
    const QString target = QDir(appDir).filePath(QFileInfo(builtGzip()).fileName());
    QFile::remove(target);
    return QFile::copy(builtGzip(), target) && QFile::setPermissions(target, QFileInfo(builtGzip()).permissions());
}

QByteArray patchedState(QByteArray raw, const CounterBytes& counters, int level)
{
    setCounters(raw, counters);
    raw[Field::Offset(Field::TikiMan)] = char(Field::TikiManHeld);
    raw[Field::Offset(Field::Level(level))] = char(Field::LevelCompleted);
    return raw;
}

} // namespace

class TestCrash : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void killedCycle_data();
    void killedCycle();
    void flushesBeforeReplacing_data();
    void flushesBeforeReplacing();
    void compressorDiesWithEditor();
    void killedRestore();
};

void TestCrash::initTestCase()
{
#ifdef Q_OS_LINUX
    // The parked script outlives the runner we kill; adopting it lets the test
    // reap it and know for certain it can write nothing more.
    QVERIFY(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0);
#else
    QSKIP("needs Linux's child subreaper to reap the killed runner's children");
#endif
    QVERIFY(QFileInfo(QStringLiteral(CYCLE_RUNNER)).isExecutable());
}

void TestCrash::killedCycle_data()
{
    QTest::addColumn<QString>("parkOn");
    QTest::addColumn<QString>("leftover"); // the working file that holds the state at that moment

    QTest::newRow("killed during decompression") << QStringLiteral("decompress") << QStringLiteral("sgm.gz");
    QTest::newRow("killed during compression") << QStringLiteral("compress") << QStringLiteral("sgm.sgd");
}

void TestCrash::killedCycle()
{
    QFETCH(QString, parkOn);
    QFETCH(QString, leftover);

    QTemporaryDir app, home, scratch;
    QVERIFY(app.isValid() && home.isValid() && scratch.isValid());
    const QDir appDir(app.path());
    const QString gzip = appDir.filePath(QFileInfo(builtGzip()).fileName());
    const QString marker = QDir(scratch.path()).filePath(QStringLiteral("parked"));
    QVERIFY(writeFile(gzip, parkingGzip(parkOn, marker)));
    QVERIFY(QFile::setPermissions(gzip, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

    const QByteArray raw = stateWith({3, 14, 15}, Field::MinimumSize + 300);
    const QByteArray original = compress(raw, {QStringLiteral("-9")});
    const QString player = QDir(home.path()).filePath(QStringLiteral("my save.sgm"));
    QVERIFY(writeFile(player, original));

    QProcess runner;
    QVERIFY2(runUntilMarker(runner, RunnerCall{app.path(), player, Operation::Save, counterTexts({1, 2, 3})}.arguments(),
                            marker),
             qPrintable(runner.errorString() + runner.readAllStandardError()));

    runner.kill();
    QVERIFY(runner.waitForFinished(-1));
    QCOMPARE(runner.exitStatus(), QProcess::CrashExit);
    const QList<QByteArray> pids = readFile(marker).simplified().split(' ');
    QCOMPARE(pids.size(), 2);
    for (const QByteArray& text : pids) {
        const pid_t pid = text.toInt();
        QVERIFY(pid > 0);
        ::kill(pid, SIGKILL);
        QCOMPARE(::waitpid(pid, nullptr, 0), pid);
    }

    // Killed half-way: the player's file has not moved and not changed.
    QCOMPARE(readFile(player), original);
    QCOMPARE(leftoverStaging(app.path()), QStringList{leftover});
    QVERIFY(QFileInfo::exists(appDir.filePath(lockName())));

    // The next cycle takes over the dead process's lock and clears its leftovers.
    QVERIFY(putRealGzip(app.path()));
    const CounterBytes saved{9, 8, 7};
    SaveValues values = saving(saved);
    values.flags[Field::TikiManFlag] = true;
    values.flags[Field::LevelFlag(12)] = true;
    CycleSettings settings;
    settings.appDir = app.path();
    const CycleResult result = runCycle(player, Operation::Save, values, settings);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(decompress(readFile(player)), patchedState(raw, saved, 12));
    QCOMPARE(appDir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QFileInfo(gzip).fileName()});
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QFileInfo(player).fileName()});

    // And another editor process after it is not refused either.
    QProcess reader;
    reader.start(QStringLiteral(CYCLE_RUNNER), RunnerCall{app.path(), player, Operation::Load}.arguments());
    QVERIFY(reader.waitForFinished(-1));
    QVERIFY2(reader.exitStatus() == QProcess::NormalExit && reader.exitCode() == 0,
             reader.readAllStandardError().constData());
    QCOMPARE(reader.readAllStandardOutput().trimmed(), runnerPrints(counterTexts({9, 8, 7})));
    QCOMPARE(leftoverStaging(app.path()), QStringList());
}

void TestCrash::flushesBeforeReplacing_data()
{
    QTest::addColumn<QString>("backupDisk"); // a folder on the disk for backups; empty: the file's own
    QTest::newRow("backup as a link on the file's disk") << QString();
    // A copy there: written, flushed and named before the file is replaced.
    QTest::newRow("backup as a copy on another disk") << QStringLiteral("/dev/shm");
}

void TestCrash::flushesBeforeReplacing()
{
    // A crash right after the rename must find the new state and its backup
    // on disk: both are flushed before the rename that makes the new one count.
    QFETCH(QString, backupDisk);
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QFAIL("strace is missing; scripts/run-tests installs it");
    QTemporaryDir app, home, scratch;
    QTemporaryDir backups(backupDisk.isEmpty() ? QDir::tempPath() + QStringLiteral("/backups-XXXXXX")
                                               : backupDisk + QStringLiteral("/wallabrix-backups-XXXXXX"));
    if (!backupDisk.isEmpty() && (!backups.isValid() || QStorageInfo(backups.path()).device() == QStorageInfo(home.path()).device()))
        QSKIP("no second disk to keep backups on");
    QVERIFY(app.isValid() && home.isValid() && backups.isValid() && scratch.isValid());
    QVERIFY(putRealGzip(app.path()));
    const QString player = QDir(home.path()).filePath(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(player, compress(makeState())));
    const QString log = QDir(scratch.path()).filePath(QStringLiteral("calls"));

    QProcess traced;
    // A sanitized build's leak check cannot work under ptrace and would fail the run.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    traced.setProcessEnvironment(environment);
    traced.start(strace, QStringList{QStringLiteral("-f"), QStringLiteral("-y"), QStringLiteral("-o"), log,
                          QStringLiteral("-e"), QStringLiteral("trace=fsync,fdatasync,rename,renameat,renameat2,newfstatat"),
                          QStringLiteral(CYCLE_RUNNER)}
                     + RunnerCall{app.path(), player, Operation::Save, counterTexts({4, 5, 6}), backups.path()}.arguments());
    QVERIFY(traced.waitForFinished(60000));
    QVERIFY2(traced.exitCode() == 0, traced.readAllStandardError().constData());

    const QList<QByteArray> calls = readFile(log).split('\n');
    auto firstIndex = [&](auto&& matches) {
        for (qsizetype i = 0; i < calls.size(); ++i) {
            if (matches(calls[i]))
                return i;
        }
        return qsizetype(-1);
    };
    const QByteArray packed = QFile::encodeName(QDir(app.path()).filePath(QStringLiteral("sgm.sgd.gz")));
    const QByteArray target = QFile::encodeName(player);
    const QByteArray backupRoot = QFile::encodeName(backups.path());
    // Into the player's folder held open since the start: "<folder>", "slot.sgm".
    const QByteArray folder = QFile::encodeName(QFileInfo(player).canonicalPath());
    // The new file is written beside the player's file from the checked bytes
    // and renamed onto its name, by path or within the folder held open
    // (whichever call of the rename family does it); gzip's own output never
    // goes in place.
    const QByteArray canonicalTarget = QFile::encodeName(QFileInfo(player).canonicalFilePath());
    const qsizetype replaced = firstIndex([&](const QByteArray& c) {
        return c.contains("rename")
               && (c.contains('"' + canonicalTarget + '"') || c.contains('"' + target + '"')
                   || (c.contains('<' + folder + '>') && c.contains("\"slot.sgm\"")));
    });
    const qsizetype packedFlushed = firstIndex([&](const QByteArray& c) {
        return c.contains("fsync(") && c.contains('<' + folder + '/');
    });
    QVERIFY2(firstIndex([&](const QByteArray& c) { return c.contains("rename") && c.contains(packed); }) < 0,
             readFile(log).constData());
    const qsizetype backupFlushed = firstIndex([&](const QByteArray& c) {
        // The copy itself, or the folder that holds it when it is a hard link.
        return c.contains("fsync(") && c.contains('<' + backupRoot + '/');
    });
    const QByteArray trace = readFile(log);
    QVERIFY2(replaced >= 0, trace.constData());
    QVERIFY2(packedFlushed >= 0 && packedFlushed < replaced, trace.constData());
    QVERIFY2(backupFlushed >= 0 && backupFlushed < replaced, trace.constData());
    if (!backupDisk.isEmpty()) {
        // The copy counts as a backup only once it is whole: named after its flush.
        const qsizetype named = firstIndex([&](const QByteArray& c) {
            return c.contains("rename") && c.contains("copy.partial");
        });
        QVERIFY2(named > backupFlushed && named < replaced, trace.constData());
    }
    // The last look at the player's file comes after every flush, right before the rename.
    qsizetype lastLook = -1;
    for (qsizetype i = 0; i < replaced; ++i) {
        if (calls[i].contains("newfstatat(") && calls[i].contains("\"slot.sgm\""))
            lastLook = i;
    }
    QVERIFY2(lastLook >= 0, trace.constData());
    for (qsizetype i = lastLook; i < replaced; ++i)
        QVERIFY2(!calls[i].contains("fsync("), trace.constData());
}

void TestCrash::compressorDiesWithEditor()
{
#ifndef Q_OS_LINUX
    QSKIP("the compressor is tied to the editor's life on Linux only");
#endif
    // A compressor left running by a killed editor could write into the next
    // cycle's working files: it must end with the editor, by a kill it cannot
    // catch. Left alone, this one would end normally after its sleep.
    QTemporaryDir app, home, scratch;
    QVERIFY(app.isValid() && home.isValid() && scratch.isValid());
    const QString gzip = QDir(app.path()).filePath(QFileInfo(builtGzip()).fileName());
    const QString marker = QDir(scratch.path()).filePath(QStringLiteral("running"));
    QVERIFY(writeFile(gzip, "#!/bin/sh\n"
                            "echo $$ > " + shellQuoted(marker + QStringLiteral(".part")) + "\n"
                            "mv " + shellQuoted(marker + QStringLiteral(".part")) + " " + shellQuoted(marker) + "\n"
                            "exec sleep 20\n"));
    QVERIFY(QFile::setPermissions(gzip, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QByteArray original = compress(makeState());
    const QString player = QDir(home.path()).filePath(QStringLiteral("a.sgm"));
    QVERIFY(writeFile(player, original));

    QProcess runner;
    QVERIFY2(runUntilMarker(runner, RunnerCall{app.path(), player, Operation::Load}.arguments(), marker),
             qPrintable(runner.errorString() + runner.readAllStandardError()));

    runner.kill();
    QVERIFY(runner.waitForFinished(-1));
    const pid_t pid = readFile(marker).trimmed().toInt();
    QVERIFY(pid > 0);
    int status = 0;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    QVERIFY2(WIFSIGNALED(status), "the compressor outlived the editor and ended by itself");
    QCOMPARE(WTERMSIG(status), SIGKILL);
    QCOMPARE(readFile(player), original);
}

// A restore killed at each of its calls on the file, its folder and its
// versions leaves the file either as it was or as the version restored, and
// the copy it keeps first either whole or not there at all.
void TestCrash::killedRestore()
{
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is missing; scripts/run-tests installs it");
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir dir(QFileInfo(root.path()).canonicalFilePath());
    const QString app = dir.filePath(QStringLiteral("app"));
    const QString player = dir.filePath(QStringLiteral("saves/slot.sgm"));
    const QString backups = dir.filePath(QStringLiteral("backups"));
    const QString copies = Backup::folderFor(backups, player);
    const QString log = dir.filePath(QStringLiteral("calls"));
    const QByteArray now = compress(stateWith({7, 42, 199}, Field::MinimumSize + 300));
    const QByteArray older = compress(stateWith({3, 2, 1}, Field::MinimumSize + 300));
    const QString first = QDir(copies).filePath(QStringLiteral("000001-20261214T200000Z.sgm"));
    const auto scene = [&] {
        for (const QString& folder : {app, QFileInfo(player).absolutePath(), backups})
            QDir(folder).removeRecursively();
        return QDir().mkpath(app) && QDir().mkpath(QFileInfo(player).absolutePath()) && QDir().mkpath(copies)
            && writeFile(player, now) && writeFile(first, older);
    };
    const QStringList traced{QStringLiteral("-qqq"), QStringLiteral("-o"), log, QStringLiteral("-e"),
                             QStringLiteral("trace=openat,newfstatat,write,linkat,renameat,renameat2,unlinkat,fsync,"
                                            "utimensat,fchmod,fchown,flock")};
    const QStringList call{QStringLiteral(CYCLE_RUNNER), QStringLiteral("--app"), app, QStringLiteral("--file"), player,
                           QStringLiteral("--restore"), QStringLiteral("1"), QStringLiteral("--backups"), backups};

    // No leak check under ptrace: the sanitizers' own runtime cannot do it there.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    const auto traceRun = [&](const QStringList& options, QProcess* runner) {
        runner->setProcessEnvironment(environment);
        runner->start(strace, traced + options + call);
        return runner->waitForFinished(60000);
    };

    // Where each call comes, from the first look at the versions on.
    QVERIFY(scene());
    QProcess look;
    QVERIFY(traceRun({}, &look));
    QVERIFY2(look.exitStatus() == QProcess::NormalExit && look.exitCode() == 0, look.readAllStandardError().constData());
    QCOMPARE(readFile(player), older);
    QList<std::pair<QString, int>> points;
    QMap<QString, int> counted;
    bool started = false;
    for (const QByteArray& line : readFile(log).split('\n')) {
        const QString text = QString::fromUtf8(line);
        const QString name = text.section(QLatin1Char('('), 0, 0);
        if (name.isEmpty() || text.startsWith(QLatin1String("+++")) || text.startsWith(QLatin1String("---")))
            continue;
        const int number = ++counted[name];
        started = started || text.contains(copies);
        if (started)
            points.append({name, number});
    }
    QVERIFY2(points.size() > 20, qPrintable(QString::number(points.size())));

    for (const auto& [name, number] : points) {
        const QByteArray where = QStringLiteral("%1 #%2").arg(name).arg(number).toUtf8();
        QVERIFY(scene());
        QProcess runner;
        QVERIFY(traceRun({QStringLiteral("-e"), QStringLiteral("inject=%1:signal=SIGKILL:when=%2").arg(name).arg(number)},
                         &runner));
        const QByteArray file = readFile(player);
        QVERIFY2(file == now || file == older, where.constData());
        QCOMPARE(readFile(first), older);
        // A copy kept under a version's name is whole: the file as it was.
        for (const QString& kept : Backup::list(backups, player)) {
            if (kept != first)
                QVERIFY2(readFile(kept) == now, where.constData());
        }
    }
}

QTEST_GUILESS_MAIN(TestCrash)
#include "test_crash.moc"
