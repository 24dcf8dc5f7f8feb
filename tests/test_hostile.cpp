// The cycle against a hostile world: compressors that lie about what they
// wrote, a second editor from another folder, a folder swapped mid-cycle,
// names that do not decode, leftovers of killed writes, files held by others.

#include "compressor/gzip.h"
#include "files/backup.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// The slot file the tests cycle on; most tests then check that the player's folder holds this one
// name and nothing else.
const QString kSlot = QStringLiteral("slot.sgm");
// The words a refused run's message must hold when another editor has the file;
// verifyFailedCleanly checks the message for them.
const QString kBusy = QStringLiteral("another Wallabrix is working on this file");

// The bytes from shellQuoted as a QString, so that paths with spaces or quotes can be spliced into
// the sh scripts below without splitting into several words.
QString quoted(const QString& path)
{
    return QString::fromUtf8(shellQuoted(path));
}

// Every value other than Load is named "save"; used only to label data rows.
QString operationName(qint16 operation)
{
    return operation == Operation::Load ? QStringLiteral("open") : QStringLiteral("save");
}

// Counter bytes as text, "7 42 199", for a readable comparison.
QByteArray spelled(const CounterBytes& counters)
{
    // Joins counterTexts with spaces so that a failing QCOMPARE shows which counter differs.
    return counterTexts(counters).join(QLatin1Char(' ')).toUtf8();
}

// The counters an uncompressed state holds, spelled.
QByteArray countersOf(const QByteArray& raw)
{
    // A state shorter than Field::MinimumSize cannot hold every counter position, so a marker text
    // stands in, and the comparison fails readably instead of reading past the end.
    if (raw.size() < Field::MinimumSize)
        return QByteArray("(no state)");
    CounterBytes counters{};
    // Reads each of the Field::CounterCount bytes at its position in the field layout.
    for (int row = 0; row < Field::CounterCount; ++row)
        counters[row] = byteAt(raw, Field::counters[row].position);
    return spelled(counters);
}

// A file by the raw bytes of its name, which need not decode.
bool writeRaw(const QByteArray& path, const QByteArray& data)
{
    // O_EXCL makes this fail if the name already exists, so a test never writes over a file;
    // O_CLOEXEC keeps the descriptor out of child processes such as the compressor.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A single write with no retry: a short write counts as failure.
    const bool ok = ::write(fd, data.constData(), size_t(data.size())) == data.size();
    // Close runs even after a failed write, so the descriptor is not leaked, and both must succeed
    // for true.
    return ::close(fd) == 0 && ok;
}

// The names in a folder as the file system spells them, which Qt cannot list.
QList<QByteArray> rawEntries(const QByteArray& folder)
{
    QList<QByteArray> names;
    // A folder that cannot be opened gives an empty list.
    if (DIR* dir = ::opendir(folder.constData())) {
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..")
                names << name;
        }
        ::closedir(dir);
    }
    // Sorted by bytes so the result does not depend on readdir order, and the expected list can be
    // built in the same order.
    std::sort(names.begin(), names.end());
    return names;
}

// Files QTemporaryDir could not remove by name, removed when the test ends.
struct RawFiles
{
    QList<QByteArray> paths;
    // Unlinks every path, ignoring failures, so a name that was never written (the look-alike in
    // the "alone" rows) does no harm.
    ~RawFiles()
    {
        for (const QByteArray& path : paths)
            ::unlink(path.constData());
    }
};

// Opens by the raw bytes of the name, since a QString path cannot name an undecodable file; a
// failed open gives a marker text that then fails the comparison.
QByteArray readRaw(const QByteArray& path)
{
    QFile file;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    // AutoCloseHandle hands the descriptor to QFile, which closes it on return; if ::open fails,
    // the short-circuit skips file.open.
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        return QByteArray("(unreadable)");
    return file.readAll();
}

// Another process holding an exclusive flock() on a file until it is destroyed.
class FlockHolder
{
public:
    // Closing stdin ends the `cat` the locked shell became, so flock exits and drops the lock;
    // waiting here means the lock is gone before the next test starts.
    ~FlockHolder()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            m_process.waitForFinished();
        }
    }
    // Runs `flock -x` on the path with a shell that prints "held" only once the lock is taken,
    // then becomes `cat` to keep the lock until stdin closes. True only after "held" is read (at
    // most 60 s), so the caller knows the lock is in place before the cycle runs.
    bool start(const QString& path)
    {
        m_process.start(QStringLiteral("flock"), {QStringLiteral("-x"), path, QStringLiteral("sh"), QStringLiteral("-c"),
                                                  QStringLiteral("echo held; exec cat")});
        return m_process.waitForStarted(-1) && m_process.waitForReadyRead(60000)
            && m_process.readAllStandardOutput().startsWith("held");
    }

private:
    // The lock holder; the destructor ends it only while it still runs.
    QProcess m_process;
};

// A second editor's folder: the real gzip, or a script standing in for it.
bool makeEditorFolder(const QTemporaryDir& dir, const QString& script = QString())
{
    if (!makeAppDir(dir))
        return false;
    if (script.isEmpty())
        return true;
    QString text = script;
    text.replace(QStringLiteral("%GZIP%"), builtGzip());
    const QString gzip = GZIP::compressorPath(dir.path());
    QFile::remove(gzip);
    return writeExecutable(gzip, text.toUtf8());
}

// The runner's arguments for a Save of the given counters; the backup root is empty unless given.
QStringList runnerArguments(const QString& appDir, const QString& path, const SaveValues& values,
                            const QString& backupRoot = QString())
{
    return RunnerCall{appDir, path, Operation::Save, values.counters, backupRoot}.arguments();
}

} // namespace

// Runs the save-state cycle against hostile conditions; each test checks both the refusal or
// result and that nothing is left behind in the player's folder, the editor's folder or the
// backups.
class TestHostile : public QObject
{
    Q_OBJECT

    // Made afresh before each test and each of its data rows.
    CycleFixture fx;

private slots:
    // A fresh fixture for every row, so a row's leftovers cannot change the next row's outcome.
    void init() { QVERIFY(fx.reset()); }
    // Several tests start the runner as a separate process, so the whole case stops early if it is
    // missing.
    void initTestCase() { QVERIFY(QFileInfo(QStringLiteral(CYCLE_RUNNER)).isExecutable()); }

    void lyingCompressorFails_data();
    void lyingCompressorFails();
    void editorOfAnotherFolderIsKeptOut();
    void twoEditorsNeverLoseASave();
    void swappedFolderIsNotWrittenTo_data();
    void swappedFolderIsNotWrittenTo();
    void undecodableNameIsRefused_data();
    void undecodableNameIsRefused();
    void leftoversBesideTheFile_data();
    void leftoversBesideTheFile();
    void fileHeldByAnotherEditor_data();
    void fileHeldByAnotherEditor();
    void lateWriterChangesNothing_data();
    void lateWriterChangesNothing();
    void fewDescriptorsAreToldOnce();
};

// Each row is tried for both open and save, since the compressor is run both ways in either cycle.
void TestHostile::lyingCompressorFails_data()
{
    // Every stand-in exits 0. $1 is -d when unpacking ($2 the packed file),
    // -1 when packing ($3 the file to pack). %OUTSIDE% is a file outside the
    // working folder holding exactly the unpacked state; %OUTDIR% its folder.
    QTest::addColumn<QString>("script");
    // Unpacked size: most rows use a small state, and the truncation row uses a larger one.
    QTest::addColumn<qint64>("size"); // of the unpacked state
    QTest::addColumn<QString>("words");
    QTest::addColumn<int>("operation");

    // In `packing` scripts an unpack call is handed straight to gzip and only packing falls
    // through to the tampering lines; `unpacking` is the reverse.
    const QString packing = QStringLiteral("if [ \"$1\" = -d ]; then exec \"%GZIP%\" \"$@\"; fi\n");
    const QString unpacking = QStringLiteral("if [ \"$1\" != -d ]; then exec \"%GZIP%\" \"$@\"; fi\n");
    // Just above the minimum, so the state still holds every counter.
    const qint64 small = Field::MinimumSize + 64;
    struct Row
    {
        const char* name;
        QString script;
        qint64 size;
        const char* words;
    };
    // In the first row the byte at half the packed file's size is replaced by its complement, e.g.
    // 18 becomes 237, and written back in place with conv=notrunc so the length stays the same.
    const Row rows[] = {
        {"packing flips a byte of the deflate data",
         packing + QStringLiteral(R"sh("%GZIP%" "$@" || exit
f="$3.gz"; at=$(( $(stat -c %s "$f") / 2 ))
b=$(od -An -tu1 -j $at -N1 "$f" | tr -d ' ')
printf "\\$(printf %03o $((b ^ 255)))" | dd of="$f" bs=1 seek=$at count=1 conv=notrunc 2>/dev/null
)sh"),
         small, "did not pack it correctly"},
        // An empty second member: the bytes it unpacks to are still right.
        {"packing appends a second gzip member",
         packing + QStringLiteral("\"%GZIP%\" \"$@\" && : | \"%GZIP%\" -c >> \"$3.gz\"\n"), small,
         "it holds more than one gzip member"},
        {"packing appends junk", packing + QStringLiteral("\"%GZIP%\" \"$@\" && printf junk >> \"$3.gz\"\n"), small,
         "other data after its end"},
        {"packing appends zero bytes",
         packing + QStringLiteral("\"%GZIP%\" \"$@\" && head -c 16 /dev/zero >> \"$3.gz\"\n"), small,
         "other data after its end"},
        // Still longer than the known bytes, so they could be patched.
        {"unpacking leaves only the first 40000 bytes",
         unpacking + QStringLiteral("\"%GZIP%\" \"$@\" && truncate -s 40000 \"${2%.gz}\"\n"), 442368,
         "did not unpack it correctly"},
        {"unpacking pads the state with junk",
         unpacking + QStringLiteral("\"%GZIP%\" \"$@\" && printf junk >> \"${2%.gz}\"\n"), small,
         "did not unpack it correctly"},
        {"unpacking leaves a FIFO", unpacking + QStringLiteral("rm -f \"$2\" && mkfifo \"${2%.gz}\"\n"), small,
         "did not unpack it as expected"},
        // The link's target holds the right bytes: only not following it saves it.
        {"unpacking leaves a link to a file outside",
         unpacking + QStringLiteral("rm -f \"$2\" && ln -s %OUTSIDE% \"${2%.gz}\"\n"), small,
         "did not unpack it as expected"},
        // A hard link needs no following: the patch would land in the other name's file.
        {"unpacking leaves a hard link to a file outside",
         unpacking + QStringLiteral("rm -f \"$2\" && ln %OUTSIDE% \"${2%.gz}\"\n"), small,
         "did not unpack it as expected"},
        {"packing leaves a FIFO", packing + QStringLiteral("rm -f \"$3\" && mkfifo \"$3.gz\"\n"), small,
         "did not pack it as expected"},
        {"packing leaves a link to a right file outside",
         packing + QStringLiteral("\"%GZIP%\" -1 -N -c \"$3\" > %OUTDIR%/packed.gz && rm \"$3\" && "
                                  "ln -s %OUTDIR%/packed.gz \"$3.gz\"\n"),
         small, "did not pack it as expected"},
        // Put in place, it would carry the other name along and take the file's mode to it.
        {"packing leaves a hard link to a right file outside",
         packing + QStringLiteral("\"%GZIP%\" -1 -N -c \"$3\" > %OUTDIR%/packed.gz && rm \"$3\" && "
                                  "ln %OUTDIR%/packed.gz \"$3.gz\"\n"),
         small, "did not pack it as expected"},
    };
    // Two rows per entry, named like "packing appends junk, open".
    for (const Row& row : rows) {
        for (const qint16 operation : {Operation::Load, Operation::Save}) {
            QTest::addRow("%s, %s", row.name, qPrintable(operationName(operation)))
                << QStringLiteral("#!/bin/sh\n") + row.script << row.size << QString::fromLatin1(row.words)
                << int(operation);
        }
    }
}

void TestHostile::lyingCompressorFails()
{
    QFETCH(QString, script);
    QFETCH(qint64, size);
    QFETCH(QString, words);
    QFETCH(int, operation);
    // A folder outside the working folder, so a link into it shows whether the cycle follows links
    // out of its own folder.
    QTemporaryDir outDir;
    QVERIFY(outDir.isValid());
    const QString outside = QDir(outDir.path()).filePath(QStringLiteral("outside"));
    const QByteArray raw = makeState(size);
    // The outside file holds exactly the unpacked state, so only the kind of file left behind, not
    // its bytes, can make the run refuse it.
    QVERIFY(writeFile(outside, raw));
    // The placeholders take quoted paths, since the temporary folders may contain characters sh
    // would split on.
    script.replace(QStringLiteral("%OUTSIDE%"), quoted(outside)).replace(QStringLiteral("%OUTDIR%"), quoted(outDir.path()));
    QVERIFY(fx.putCompressor(script));
    const QString path = fx.player(kSlot);
    QVERIFY(fx.putState(path, raw));
    // The packed bytes as on disk, for verifyFailedCleanly to compare byte for byte.
    const QByteArray before = readFile(path);

    // A FIFO left by the compressor must not make this wait for a writer.
    const CycleResult result = fx.run(path, qint16(operation), saving({1, 2, 3}), fx.backupRoot);

    // After the failure, the player's folder holds only the slot, the editor's folder only its
    // compressor (no staged copies), nothing was written through a link to the outside file, and
    // no backup was made.
    verifyFailedCleanly(fx, result, path, before, words);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{kSlot});
    QCOMPARE(entriesOf(fx.appDir), QStringList{QStringLiteral("gzip")});
    QCOMPARE(readFile(outside), raw);
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
}

void TestHostile::editorOfAnotherFolderIsKeptOut()
{
    // Editor A, from its own folder, parks while packing until told to go on.
    QTemporaryDir appA, scratch;
    QVERIFY(scratch.isValid());
    const QString parked = QDir(scratch.path()).filePath(QStringLiteral("parked"));
    const QString go = QDir(scratch.path()).filePath(QStringLiteral("go"));
    QVERIFY(makeEditorFolder(appA, QStringLiteral("#!/bin/sh\nif [ \"$1\" = -1 ]; then : > %1; "
                                                  "while [ ! -e %2 ]; do sleep 0.05; done; fi\n"
                                                  "exec \"%GZIP%\" \"$@\"\n")
                                       .arg(quoted(parked), quoted(go))));
    const QString path = fx.player(kSlot);
    const QByteArray raw = makeState();
    QVERIFY(fx.putState(path, raw));
    const QByteArray before = readFile(path);

    QProcess runnerA;
    const CounterBytes savedByA{11, 22, 33};
    // A runs as a separate process with no backup root, so any backup that appears can only be
    // B's.
    runnerA.start(QStringLiteral(CYCLE_RUNNER), runnerArguments(appA.path(), path, saving(savedByA)));
    QVERIFY(runnerA.waitForStarted(-1));
    // waitForFinished(20) serves as a 20 ms wait that also ends early if A exits, so a crashed A
    // does not hang the loop.
    while (!QFileInfo::exists(parked) && runnerA.state() != QProcess::NotRunning)
        runnerA.waitForFinished(20);
    // If A ended without parking, its stderr says why.
    QVERIFY2(QFileInfo::exists(parked), runnerA.readAllStandardError().constData());
    // A's unpacked working copy in its own folder; halfway through, it already holds A's counters.
    const QString editedA = QDir(appA.path()).filePath(QStringLiteral("sgm.sgd"));
    const QByteArray halfWayA = readFile(editedA);
    QCOMPARE(countersOf(halfWayA), spelled(savedByA));

    // Editor B, from this test's folder, on the same file meanwhile.
    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result = fx.run(path, operation, saving({44, 55, 66}), fx.backupRoot);
        verifyFailedCleanly(fx, result, path, before, kBusy);
        QCOMPARE(readFile(editedA), halfWayA);
    }
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());

    // Creating `go` lets A finish its save.
    QVERIFY(writeFile(go, QByteArray()));
    QVERIFY(runnerA.waitForFinished(-1));
    QVERIFY2(runnerA.exitStatus() == QProcess::NormalExit && runnerA.exitCode() == 0,
             runnerA.readAllStandardError().constData());
    // The file must end as the original state with A's counters, e.g. 11 22 33, proving B's
    // refused save of 44 55 66 left no trace.
    QByteArray expected = raw;
    setCounters(expected, savedByA);
    QCOMPARE(decompress(readFile(path)), expected);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{kSlot});
    QCOMPARE(leftoverStaging(appA.path()), QStringList());
}

void TestHostile::twoEditorsNeverLoseASave()
{
    QTemporaryDir appB, backupsB;
    QVERIFY(makeEditorFolder(appB));
    QVERIFY(backupsB.isValid());
    // Editor 0 uses the fixture's folders, editor 1 its own, each with its own backup root, so
    // each editor's new backups can be counted apart.
    const QString appDirs[2] = {fx.appDir, appB.path()};
    const QString backupRoots[2] = {fx.backupRoot, backupsB.path()};
    const QString path = fx.player(kSlot);
    QVERIFY(fx.putState(path, makeState()));
    int bothDone = 0;
    int oneDone = 0;

    // Both runners start together each round, so timing decides whether they overlap or run one
    // after the other; 15 rounds exercise both outcomes.
    for (int round = 1; round <= 15; ++round) {
        // Editor e writes lives = round, apples = e, boxes = 100 + e.
        const CounterBytes saves[2] = {{quint8(round), 0, 100}, {quint8(round), 1, 101}};
        const QByteArray own[2] = {spelled(saves[0]), spelled(saves[1])};
        QStringList backupsBefore[2];
        QProcess runners[2];
        for (int e = 0; e < 2; ++e) {
            backupsBefore[e] = Backup::list(backupRoots[e], path);
            runners[e].start(QStringLiteral(CYCLE_RUNNER),
                             runnerArguments(appDirs[e], path, saving(saves[e]), backupRoots[e]));
        }
        bool done[2] = {};
        QString said[2];
        for (int e = 0; e < 2; ++e) {
            QVERIFY(runners[e].waitForFinished(-1));
            QCOMPARE(runners[e].exitStatus(), QProcess::NormalExit);
            // Exit code 1 marks a refusal; anything other than 0 or 1 fails the test.
            QVERIFY(runners[e].exitCode() == 0 || runners[e].exitCode() == 1);
            done[e] = runners[e].exitCode() == 0;
            said[e] = QString::fromLocal8Bit(runners[e].readAllStandardError());
        }
        const QByteArray now = countersOf(decompress(readFile(path)));
        QStringList newBackups[2];
        for (int e = 0; e < 2; ++e) {
            // New backups are those listed now that were not listed before the round.
            for (const QString& backup : Backup::list(backupRoots[e], path)) {
                if (!backupsBefore[e].contains(backup))
                    newBackups[e] << backup;
            }
            if (!done[e]) {
                // A refused editor must say the file was not changed or that another program has
                // it, give no unhelpful error, and make no backup.
                QVERIFY2(toldFileNotChanged(said[e].trimmed(), path) || said[e].contains(QStringLiteral("another program")),
                         qPrintable(said[e]));
                QVERIFY2(!said[e].contains(QStringLiteral("Unknown error")), qPrintable(said[e]));
                QCOMPARE(newBackups[e], QStringList());
            } else {
                // Each successful save makes exactly one backup.
                QCOMPARE(newBackups[e].size(), 1);
            }
        }
        // At least one editor must succeed each round; two refusals would mean the editors kept
        // each other out.
        QVERIFY2(done[0] || done[1], qPrintable(said[0] + said[1]));
        if (done[0] && done[1]) {
            // One after the other: the later one replaced the earlier one's save, and kept it.
            ++bothDone;
            // The later writer is whichever editor's counters the file holds; its new backup must
            // hold the earlier one's save. If the file reads "3 1 101", editor 1's backup must
            // read "3 0 100", so no save is lost.
            const int later = now == own[0] ? 0 : 1;
            QCOMPARE(now, own[later]);
            QCOMPARE(countersOf(decompress(readFile(newBackups[later].constFirst()))), own[1 - later]);
        } else {
            ++oneDone;
            // With one editor refused, the file holds the other's counters.
            QCOMPARE(now, own[done[0] ? 0 : 1]);
        }
        QCOMPARE(entriesOf(fx.playerDir), QStringList{kSlot});
        for (const QString& appDir : appDirs)
            QCOMPARE(leftoverStaging(appDir), QStringList());
    }
    // Only reported: the test requires neither outcome to occur.
    qInfo("both saves done one after the other: %d rounds; one kept out: %d rounds", bothDone, oneDone);
}

void TestHostile::swappedFolderIsNotWrittenTo_data()
{
    // Done while packing, to the player's folder %DIR%; %SWAPPED% is then what
    // the file's old path leads into, and must stay empty.
    QTest::addColumn<QString>("swap");
    QTest::addColumn<QString>("swappedIn");
    QTest::addColumn<int>("operation");
    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        // The link row moves the folder away, creates `other` and points a symlink named like the
        // old folder at it, so `other` must stay empty. The new-folder row leaves an empty folder
        // under the old name, which must stay empty too.
        QTest::addRow("swapped for a link, %s", qPrintable(operationName(operation)))
            << QStringLiteral("mv %DIR% %MOVED% && mkdir %OTHER% && ln -s %OTHER% %DIR%") << QStringLiteral("other")
            << int(operation);
        QTest::addRow("swapped for a new folder, %s", qPrintable(operationName(operation)))
            << QStringLiteral("mv %DIR% %MOVED% && mkdir %DIR%") << QStringLiteral("saves") << int(operation);
    }
}

void TestHostile::swappedFolderIsNotWrittenTo()
{
    QFETCH(QString, swap);
    QFETCH(QString, swappedIn);
    QFETCH(int, operation);
    // The slot lives in a subfolder so the swap can move a whole folder out from under the open
    // file.
    const QString dir = fx.player(QStringLiteral("saves"));
    const QString moved = fx.player(QStringLiteral("saves.moved"));
    QVERIFY(QDir().mkdir(dir));
    const QString path = QDir(dir).filePath(kSlot);
    QVERIFY(fx.putState(path, makeState()));
    const QByteArray before = readFile(path);
    swap.replace(QStringLiteral("%DIR%"), quoted(dir))
        .replace(QStringLiteral("%MOVED%"), quoted(moved))
        .replace(QStringLiteral("%OTHER%"), quoted(fx.player(QStringLiteral("other"))));
    // The swap runs during the packing call; if the swap itself fails, the compressor exits 9, so
    // the run cannot pass without the swap having happened.
    QVERIFY(fx.putCompressor(QStringLiteral("#!/bin/sh\nif [ \"$1\" = -1 ]; then %1 || exit 9; fi\n"
                                            "exec \"%GZIP%\" \"$@\"\n")
                                 .arg(swap)));

    const CycleResult result = fx.run(path, qint16(operation), saving({1, 2, 3}), fx.backupRoot);

    // The run must notice the swap, say the file was not changed, and write nothing into what the
    // old path now leads to.
    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(result.message.contains(QStringLiteral("was moved or replaced")), qPrintable(result.message));
    QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    QCOMPARE(entriesOf(fx.player(swappedIn)), QStringList());
    // The file moved with its folder is unchanged and still alone there.
    QCOMPARE(readFile(QDir(moved).filePath(kSlot)), before);
    QCOMPARE(entriesOf(moved), QStringList{kSlot});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    // The cycle's lock in the staging folder must be gone after the failure too.
    QVERIFY(!QFileInfo::exists(fx.staging(lockName())));
}

void TestHostile::undecodableNameIsRefused_data()
{
    QTest::addColumn<bool>("lookAlike"); // a file named as the name decodes lies beside it
    QTest::addColumn<int>("operation");
    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        QTest::addRow("beside its decoded look-alike, %s", qPrintable(operationName(operation))) << true << int(operation);
        QTest::addRow("alone, %s", qPrintable(operationName(operation))) << false << int(operation);
    }
}

void TestHostile::undecodableNameIsRefused()
{
    QFETCH(bool, lookAlike);
    QFETCH(int, operation);
    // The player's folder as bytes, with a trailing slash so names can be appended.
    const QByteArray folder = QFile::encodeName(fx.playerDir) + '/';
    const QByteArray undecodable = folder + "a\xff.sgm";
    const QByteArray decodedLike = folder + "a\xef\xbf\xbd.sgm"; // U+FFFD, what \xff decodes to
    const QByteArray packed = compress(stateWith({1, 1, 1}));
    const QByteArray other = compress(stateWith({2, 2, 2}));
    // Declared before the writes, so both names are unlinked even when a QVERIFY returns early.
    const RawFiles cleanUp{{undecodable, decodedLike}};
    QVERIFY(writeRaw(undecodable, packed));
    if (lookAlike)
        QVERIFY(writeRaw(decodedLike, other));
    // decodeName turns the \xff byte into U+FFFD, so the path the run receives names the
    // look-alike, not the file written.
    const QString path = QFile::decodeName(QByteArray("a\xff.sgm"));
    const QString fullPath = fx.player(path);

    const CycleResult result = fx.run(fullPath, qint16(operation), saving({9, 9, 9}), fx.backupRoot);

    QCOMPARE(result.status, CycleStatus::Failed);
    // The run must refuse the name as invalid UTF-8. It must not report a missing file, which the
    // "alone" rows would give if the decoded path were looked up, and it must leave the look-alike
    // untouched.
    QVERIFY2(result.message.contains(QStringLiteral("not valid UTF-8")), qPrintable(result.message));
    QVERIFY2(!result.message.contains(QStringLiteral("does not exist")), qPrintable(result.message));
    QVERIFY2(toldFileNotChanged(result.message, fullPath), qPrintable(result.message));
    QCOMPARE(readRaw(undecodable), packed);
    if (lookAlike)
        QCOMPARE(readRaw(decodedLike), other);
    // The look-alike goes first because its bytes sort before \xff, matching rawEntries' byte
    // order.
    QList<QByteArray> names{QByteArray("a\xff.sgm")};
    if (lookAlike)
        names.prepend(QByteArray("a\xef\xbf\xbd.sgm"));
    QCOMPARE(rawEntries(QFile::encodeName(fx.playerDir)), names);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QVERIFY(!QFileInfo::exists(fx.staging(lockName())));
}

void TestHostile::leftoversBesideTheFile_data()
{
    QTest::addColumn<QString>("name");   // lies beside the player's files
    QTest::addColumn<QString>("cycled"); // the file a cycle then opens
    QTest::addColumn<bool>("held");      // another process holds a flock() on it
    QTest::addColumn<bool>("removed");

    // A name shaped like a write's temporary file in the player's folder.
    const QString beside = QStringLiteral(".wallabrix-0123abcd.tmp");
    QTest::newRow("a killed write's file") << beside << kSlot << false << true;
    QTest::newRow("a killed write's file, other file opened") << beside << QStringLiteral("other.sgm") << false << true;
    QTest::newRow("a live write's file") << beside << kSlot << true << false;
    // Process 999999 is taken to be absent; the test checks this before relying on it.
    QTest::newRow("an older editor's leftover, its process gone")
        << QStringLiteral(".slot.sgm.wallabrix-999999-0") << kSlot << false << true;
    // The last three rows are names the cycle must keep: a dot file not shaped like a write, a
    // near miss, and one whose process (this test) is alive.
    QTest::newRow("a dot file of the player's") << QStringLiteral(".notes") << kSlot << false << false;
    QTest::newRow("a name almost like a write's")
        << QStringLiteral(".wallabrix-0123abcd.tmp.keep") << kSlot << false << false;
    QTest::newRow("an older editor's name, its process alive")
        << QStringLiteral(".slot.sgm.wallabrix-%1-0").arg(QCoreApplication::applicationPid()) << kSlot << false << false;
}

void TestHostile::leftoversBesideTheFile()
{
    QFETCH(QString, name);
    QFETCH(QString, cycled);
    QFETCH(bool, held);
    QFETCH(bool, removed);
    // Signal 0 only checks whether the process exists; ESRCH means none does, so the row means
    // what it says.
    if (name.contains(QStringLiteral("999999")))
        QVERIFY2(::kill(999999, 0) != 0 && errno == ESRCH, "process 999999 runs here");
    const QString leftover = fx.player(name);
    // The first 1000 packed bytes, as a killed write might leave them.
    const QByteArray halfWritten = compress(makeState()).left(1000);
    QVERIFY(writeFile(leftover, halfWritten));
    const QString path = fx.player(cycled);
    QVERIFY(fx.putState(path, makeState()));
    FlockHolder holder;
    // A flock held by another process marks a live write, which must be kept.
    if (held)
        QVERIFY(holder.start(leftover));

    // A load with no backups; leftovers must not stop it from reading the file.
    const CycleResult result = fx.run(path, Operation::Load);

    QVERIFY2(result.ok(), qPrintable(result.message));
    // The load must still report the state's lives as 7.
    QCOMPARE(result.loaded.value(Field::LivesRow), QStringLiteral("7"));
    // The folder must hold the cycled file, plus the leftover when it is to be kept.
    QStringList expected{cycled};
    if (!removed)
        expected << name;
    expected.sort();
    QCOMPARE(entriesOf(fx.playerDir), expected);
    // A kept leftover must be left byte for byte as it was.
    if (!removed)
        QCOMPARE(readFile(leftover), halfWritten);
}

void TestHostile::fileHeldByAnotherEditor_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("open") << int(Operation::Load);
    QTest::newRow("save") << int(Operation::Save);
}

void TestHostile::fileHeldByAnotherEditor()
{
    QFETCH(int, operation);
    const QString path = fx.player(kSlot);
    QVERIFY(fx.putState(path, makeState()));
    const QByteArray before = readFile(path);
    FlockHolder holder;
    // The lock is held by another process on the slot itself, as a second editor would hold it.
    QVERIFY(holder.start(path));

    const CycleResult result = fx.run(path, qint16(operation), saving({1, 2, 3}), fx.backupRoot);

    // Both open and save must be refused as busy, leaving the file, the folder and the backups
    // unchanged.
    verifyFailedCleanly(fx, result, path, before, kBusy);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{kSlot});
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
}

void TestHostile::lateWriterChangesNothing_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("start"); // how the compressor starts the writer (%W: sh and its arguments)
    QTest::addColumn<QString>("delay"); // before the late write, as sleep takes it; "never": it sleeps on
    // `group` backgrounds the writer in the compressor's process group; `session` moves it into a
    // new session with setsid.
    const QString group = QStringLiteral("%W &");
    const QString session = QStringLiteral("setsid %W &");
    // The subshell ends at once: the writer's parent is gone before the compressor is.
    const QString doubleFork = QStringLiteral("(setsid %W &)");
    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const QByteArray name = operationName(operation).toLatin1();
        // Two delays: one while the cycle is likely still checking, one well after.
        for (const char* delay : {"0.05", "0.5"})
            QTest::addRow("%s, written %s s late", name.constData(), delay) << int(operation) << group << delay;
        QTest::addRow("%s, by a process of its own session", name.constData()) << int(operation) << session << "0.3";
        QTest::addRow("%s, by one of its own session after a double fork", name.constData())
            << int(operation) << doubleFork << "0.3";
        // With "never" the writer never writes, so only ending it stops it from holding the file.
        QTest::addRow("%s, by one of its own session that sleeps on", name.constData())
            << int(operation) << session << "never";
    }
}

// The processes whose parent is this one: the editor's, since the cycle runs here.
static QList<qint64> childProcesses()
{
    // Reads each /proc entry's stat; the fields are taken after the last ')' since the command
    // name in parentheses can hold spaces or ')'. After it come state and then parent pid, so
    // fields.at(1) is the parent.
    QList<qint64> found;
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(entry));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 1).simplified().split(' ');
        if (fields.size() > 1 && fields.at(1) == self)
            found << entry.toLongLong();
    }
    return found;
}

// A compressor that exits 0 and leaves a process behind, still holding its
// output open, that writes into it later, inside its group or out of it:
// nothing of it outlives the run, and the file ends as checked.
void TestHostile::lateWriterChangesNothing()
{
    QFETCH(int, operation);
    QFETCH(QString, start);
    QFETCH(QString, delay);
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString pidFile = QDir(scratch.path()).filePath(QStringLiteral("writer"));
    const QString wrote = QDir(scratch.path()).filePath(QStringLiteral("wrote"));
    const QString writer = QDir(scratch.path()).filePath(QStringLiteral("writer.sh"));
    // OUTPUT WROTE DELAY PIDFILE: holds the output open, then writes into it.
    QVERIFY(writeFile(writer, "exec 3>>\"$1\"; echo $$ > \"$4\"; : > \"$2.ready\"\n"
                              "[ \"$3\" = never ] && exec sleep 1000\n"
                              "sleep \"$3\"; printf JUNK >&3; : > \"$2\"\n"));
    // The writer gets the packed output ("$3.gz"), the proof path, the delay and the pid file; its
    // standard streams are redirected so that descriptor 3 is the only one it keeps.
    start.replace(QStringLiteral("%W"), QStringLiteral("sh %1 \"$3.gz\" %2 %3 %4 </dev/null >/dev/null 2>&1")
                                            .arg(quoted(writer), quoted(wrote), delay, quoted(pidFile)));
    // Unpack calls go straight to gzip. Packing runs gzip, passes on its failure, starts the
    // writer, then waits for the ready mark before exiting 0.
    QVERIFY(fx.putCompressor(QStringLiteral("#!/bin/sh\nif [ \"$1\" = -d ]; then exec \"%GZIP%\" \"$@\"; fi\n"
                                            "\"%GZIP%\" \"$@\" || exit $?\n%1\n"
                                            // Gone only once the writer holds the file (and has left, if it does).
                                            "while [ ! -e %2.ready ]; do sleep 0.01; done\n")
                                 .arg(start, quoted(wrote))));
    const QString path = fx.player(kSlot);
    QByteArray raw = makeState();
    QVERIFY(fx.putState(path, raw));
    // Children before the run, so any the compressor leaves behind show up as a difference.
    const QList<qint64> before = childProcesses();

    const CycleResult result = fx.run(path, qint16(operation), saving({1, 2, 3}), fx.backupRoot);

    QVERIFY2(result.ok(), qPrintable(result.message));
    // Nothing of the compressor's outlives its run, whatever group or session it is in.
    const qint64 pid = readFile(pidFile).trimmed().toLongLong();
    QVERIFY(pid > 0);
    QVERIFY2(processGone(pid), "the compressor's writer is still running");
    QCOMPARE(childProcesses(), before);
    // Waits out the delay plus 300 ms, e.g. 800 ms for "0.5", so a surviving writer would have
    // written by now.
    if (delay != QLatin1String("never"))
        QTest::qWait(int(delay.toDouble() * 1000) + 300);
    QVERIFY2(!QFileInfo::exists(wrote), "the compressor's writer wrote after the run");
    // A save must leave its counters; an open leaves the state as it was.
    if (operation == Operation::Save)
        setCounters(raw, {1, 2, 3});
    const QByteArray now = readFile(path);
    QVERIFY2(!now.endsWith("JUNK"), "written to after the check");
    QCOMPARE(decompress(now), raw);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{kSlot});
    // The editor's folder holds only its compressor: no staged copy outlives the run.
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
}

// With almost no file descriptors left the compressor cannot be started:
// the player reads why once, in the editor's words, and nothing else.
void TestHostile::fewDescriptorsAreToldOnce()
{
    const QString path = fx.player(kSlot);
    QVERIFY(fx.putState(path, makeState()));
    const QByteArray before = readFile(path);
    QProcess runner;
    // sh limits open descriptors to 12, then replaces itself with the runner ($0) and its
    // arguments, which inherit the limit.
    runner.start(QStringLiteral("sh"), QStringList{QStringLiteral("-c"), QStringLiteral("ulimit -n 12; exec \"$0\" \"$@\""),
                                                   QStringLiteral(CYCLE_RUNNER)}
                                           + runnerArguments(fx.appDir, path, saving({1, 2, 3})));
    QVERIFY(runner.waitForFinished(30000));
    const QString said = QString::fromLocal8Bit(runner.readAllStandardOutput() + runner.readAllStandardError());

    // The message must name the system's text for EMFILE in parentheses and show none of
    // QProcess's own wording.
    QVERIFY2(said.contains(QStringLiteral("could not be started (%1)").arg(QString::fromLocal8Bit(std::strerror(EMFILE)))),
             qPrintable(said));
    QVERIFY2(!said.contains(QStringLiteral("QProcess")), qPrintable(said));
    // The file must be unchanged after the failed start.
    QCOMPARE(readFile(path), before);
}

// A test main without a GUI; all the tests run in one process.
QTEST_GUILESS_MAIN(TestHostile)

#include "test_hostile.moc"
