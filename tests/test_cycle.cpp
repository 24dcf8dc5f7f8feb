// The save-state cycle without any window: real gzip, real files, made here.

#include "compressor/gzip.h"
#include "files/backup.h"
#include "files/staginglock.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <optional>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

using namespace TestSupport;

namespace {

// Started with this argument and a lock path, the test program plays a second
// editor that holds the cycle's lock until its standard input closes.
const char kHoldLock[] = "--hold-lock";

#ifdef Q_OS_UNIX // only the tests across disks need it
// Resolves symbolic links and dot segments, so a folder reached through a link gives the same path
// that listing it later returns; like QFileInfo::canonicalFilePath, it gives an empty string when
// the path does not exist.
QString canonical(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}
#endif

// A state whose flags are all clear, so that any flag a save sets shows;
// a state too short to hold the last flags has those positions left out.
QByteArray clearState(qint64 size = Field::MinimumSize + 64, quint8 lives = 7, quint8 apples = 42, quint8 boxes = 199)
{
    // makeState writes the three counters, and the flags are then cleared one by one. Field
    // positions count from 1, so a position equal to size is the last byte. For example,
    // clearState(Field::MinimumSize - 1) stops the loop before level 20, whose flag is the last
    // byte of a minimum-size state.
    QByteArray raw = makeState(size, lives, apples, boxes);
    setByte(raw, Field::TikiMan, 0);
    for (int n = 1; n <= Field::LevelCount && Field::Level(n) <= size; ++n)
        setByte(raw, Field::Level(n), 0);
    return raw;
}

// Sets only the three counter texts; the TikiMan flag and the level flags keep SaveValues'
// defaults. The tests below that check whole files rely on those defaults leaving every flag byte
// as the file has it.
SaveValues counters(const QString& lives, const QString& apples, const QString& boxes)
{
    SaveValues values;
    values.counters = {lives, apples, boxes};
    return values;
}

// The uncompressed content of a compressed file.
QByteArray contentOf(const QString& path)
{
    // Reads the whole file and unpacks it with the test's own gzip, so a check made through it
    // does not depend on the compressor the cycle used.
    return decompress(readFile(path));
}

// Probes the cycle's lock with a fresh StagingLock in the editor's folder. It reports free only
// when tryLock answers Locked, which fails while another process such as OtherEditor holds it. The
// probe lives only for this call.
bool lockIsFree(const QString& appDir)
{
    StagingLock lock(QDir(appDir).filePath(lockName()));
    return lock.tryLock() == StagingLock::Result::Locked;
}

#ifdef Q_OS_UNIX
// Gives the file system id (st_dev) of a path, or 0 when stat fails. saveAcrossVolumes compares it
// for two folders to find one on another file system.
dev_t deviceOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
}

// Keeps the permission bits together with setuid, setgid and sticky (07777) and drops the
// file-type bits, so the result compares directly with the value given to chmod. Gives 0 when stat
// fails.
mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
}
#endif

// setFileTime needs an open file, so the file is opened read-write first; on a file this process
// may not write, the open fails and so does the call.
bool setModificationTime(const QString& path, const QDateTime& when)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(when, QFileDevice::FileModificationTime);
}

// A second editor as far as the lock goes: this program, holding the lock.
class OtherEditor
{
public:
    // Closing the write channel gives the child's fgetc loop its EOF, so holdLock returns and the
    // child ends. Waiting here keeps the next test from meeting a lock that is still held. After
    // kill() the process is no longer running and nothing is done.
    ~OtherEditor()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            m_process.waitForFinished();
        }
    }
    // Starts this same program with kHoldLock and the lock path, and main hands such a call to
    // holdLock. It succeeds only once the child has printed "locked"; a child that could not take
    // the lock exits with 2 and prints nothing, so start returns false within its 60-second wait.
    bool start(const QString& lockPath)
    {
        m_process.start(QCoreApplication::applicationFilePath(), {QLatin1String(kHoldLock), lockPath});
        return m_process.waitForStarted(-1) && m_process.waitForReadyRead(60000)
            && m_process.readAllStandardOutput().startsWith("locked");
    }
    // Dies without unlocking, as an editor does when it is killed.
    void kill()
    {
        // Kills the child and waits for it, so that by the time kill() returns the process is gone
        // and the lock file it made is left behind.
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    // The child playing the second editor; its standard input stays open for as long as the lock
    // is meant to be held.
    QProcess m_process;
};

// Child side of OtherEditor. It has its own QCoreApplication and runs no tests. Exit code 2 means
// the lock was already held; 0 means it was held and then given up when standard input closed.
int holdLock(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // main routes here only when argc is 3, so argv[2] is always the lock path.
    StagingLock lock(QString::fromLocal8Bit(argv[2]));
    if (lock.tryLock() != StagingLock::Result::Locked)
        return 2;
    // The line is printed only after the lock is taken. The flush is needed because stdout into a
    // pipe is fully buffered, and OtherEditor::start would otherwise wait for the line until its
    // timeout.
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    // Blocks reading standard input until the parent closes it or dies. The return that follows
    // ends the lock's scope.
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}

} // namespace

// Runs whole load and save cycles on real files through CycleFixture, with no window. Each slot
// sets up the player's file, and sometimes a compressor or lock, with fx; it calls fx.run once or
// more and then checks the file's bytes, the messages, the working files, the lock and the
// backups.
class TestCycle : public QObject
{
    Q_OBJECT

    // Made afresh before each test and each of its data rows.
    CycleFixture fx;

private slots:
    // Qt Test calls init before every test function and before every data row, so each row starts
    // from a fresh fixture; if reset fails, that row fails before it runs.
    void init() { QVERIFY(fx.reset()); }

    // What a cycle does when all goes well.
    void loadReadsCounters_data();
    void loadReadsCounters();
    void loadThenSaveKeepsContent_data();
    void loadThenSaveKeepsContent();
    void saveWritesOnlyKnownBytes_data();
    void saveWritesOnlyKnownBytes();
    void flagsAreSetOnly_data();
    void flagsAreSetOnly();
    void eachLevelFlag_data();
    void eachLevelFlag();
    void otherOperationCodes_data();
    void otherOperationCodes();
    void recompressedWithNameAndFastLevel_data();
    void recompressedWithNameAndFastLevel();
    void keepsPermissions_data();
    void keepsPermissions();
    void returnsToItsPath_data();
    void returnsToItsPath();
    void symbolicLinkStaysLink();
    void shortestStateIsAccepted();
    void leftoversAreCleared_data();
    void leftoversAreCleared();
    void lockOfKilledEditorIsTakenOver();
    void saveAcrossVolumes();

    // Failures leave the player's file as it was.
    void badFileFails_data();
    void badFileFails();
    void badPathFails_data();
    void badPathFails();
    void brokenCompressorFails_data();
    void brokenCompressorFails();
    void unwritableFolderFails_data();
    void unwritableFolderFails();
    void refusedWhileAnotherEditorWorks();
    void playerFileNamedLikeWorkingFile_data();
    void playerFileNamedLikeWorkingFile();
    void counterOutOfRangeIsRefused_data();
    void counterOutOfRangeIsRefused();

    // Backups of what a save replaces.
    void cyclesMakeBackups_data();
    void cyclesMakeBackups();
    void keepsFiveNewestBackups();
    void backupTellsEqualLengthsApart();
    void unwritableBackupsFail_data();
    void unwritableBackupsFail();
    void backupLinkOfDiedSaveIsNoObstacle();
    void severalMembersAreChecked();
    void longNamesHaveBackups_data();
    void longNamesHaveBackups();

    // Refusals caused by the file's mode, owner or attributes, by changes made while the cycle
    // runs, by oversized states and by the lock path.
    void readOnlyFileIsRefused_data();
    void readOnlyFileIsRefused();
    void anotherUsersFileIsRefused();
    void keepsOwnerAndGroup();
    void changedMeanwhileIsNotOverwritten_data();
    void changedMeanwhileIsNotOverwritten();
    void hugeStateIsRefused_data();
    void hugeStateIsRefused();
    void lockPathIsNotFollowed_data();
    void lockPathIsNotFollowed();

    // What surrounds the save.
    void backupsFollowTheirNumbersNotTheClock();
    void killedBackupCopyIsNoBackup();
    void backupFolderIsPrivate();
    void sameNamesKeepApartInBackups();
    void keepsAccessListAndAttributes_data();
    void keepsAccessListAndAttributes();
    void openKeepsTimesSaveStampsThem_data();
    void openKeepsTimesSaveStampsThem();
    void chattrIsNamed_data();
    void chattrIsNamed();
    void gzipEnvironmentIsIgnored_data();
    void gzipEnvironmentIsIgnored();
    void ownFileSizeLimitIsNamed_data();
    void ownFileSizeLimitIsNamed();
    void compressorDiesWithEditor();
};

// Rows cover one, two and three digits and both ends of a byte's range. Each value must come back
// as its own decimal text.
void TestCycle::loadReadsCounters_data()
{
    QTest::addColumn<int>("lives");
    QTest::addColumn<int>("apples");
    QTest::addColumn<int>("boxes");

    QTest::newRow("distinct") << 7 << 42 << 199;
    QTest::newRow("zeros") << 0 << 0 << 0;
    QTest::newRow("top of range") << 255 << 255 << 255;
    QTest::newRow("one, two and three digits") << 3 << 10 << 100;
    QTest::newRow("wider than the boxes allow") << 100 << 250 << 1;
}

// A load must report the counters and leave the unpacked content byte for byte as it was, even
// though opening rewrites the file (see cyclesMakeBackups). It must also leave no working file
// behind and the lock free.
void TestCycle::loadReadsCounters()
{
    QFETCH(int, lives);
    QFETCH(int, apples);
    QFETCH(int, boxes);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    // The int columns are cast to quint8. Every row stays within 0 to 255, so nothing wraps.
    const QByteArray raw = clearState(Field::MinimumSize + 64, quint8(lives), quint8(apples), quint8(boxes));
    QVERIFY(fx.putState(path, raw));

    const CycleResult result = fx.run(path, Operation::Load);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(result.loaded.lives, QString::number(lives));
    QCOMPARE(result.loaded.apples, QString::number(apples));
    QCOMPARE(result.loaded.boxes, QString::number(boxes));
    QCOMPARE(contentOf(path), raw);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    // Afterwards the editor's folder is back to holding only the compressor, so the lock file and
    // the working copies do not outlive the cycle.
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
    QVERIFY(lockIsFree(fx.appDir));
}

// Uses the same counter rows, so every counter case also goes through a load followed by a save.
void TestCycle::loadThenSaveKeepsContent_data()
{
    loadReadsCounters_data();
}

void TestCycle::loadThenSaveKeepsContent()
{
    QFETCH(int, lives);
    QFETCH(int, apples);
    QFETCH(int, boxes);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    // makeState, not clearState: the flags are given marks of their own. 0xff on level 3 equals
    // what a tick writes, and 0x01 on level 4 is a mark other than 255. A save that leaves both
    // unticked must keep both bytes.
    QByteArray raw = makeState(Field::MinimumSize + 64, quint8(lives), quint8(apples), quint8(boxes));
    setByte(raw, Field::TikiMan, 0x01);
    setByte(raw, Field::Level(3), 0xff);
    setByte(raw, Field::Level(4), 0x01);
    QVERIFY(fx.putState(path, raw));

    const CycleResult load = fx.run(path, Operation::Load);
    QVERIFY2(load.ok(), qPrintable(load.message));
    SaveValues values;
    // Only the counters are carried over from the load; the flags stay unticked. The marked bytes
    // above survive only because a save never clears a flag.
    values.counters = load.loaded;
    const CycleResult save = fx.run(path, Operation::Save, values);

    QVERIFY2(save.ok(), qPrintable(save.message));
    QCOMPARE(contentOf(path), raw);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

// The expected bytes show how counter texts are converted: spaces are dropped (" 1 2" gives 12), a
// fraction is rounded ("3.5" gives 4), and text with no number in it, or an empty text, gives 0.
void TestCycle::saveWritesOnlyKnownBytes_data()
{
    QTest::addColumn<QString>("lives");
    QTest::addColumn<QString>("apples");
    QTest::addColumn<QString>("boxes");
    QTest::addColumn<bool>("tiki");
    QTest::addColumn<int>("levels"); // bit N-1 ticks level N
    QTest::addColumn<int>("livesByte");
    QTest::addColumn<int>("applesByte");
    QTest::addColumn<int>("boxesByte");

    QTest::newRow("counters only") << "9" << "10" << "11" << false << 0 << 9 << 10 << 11;
    QTest::newRow("texts converted") << " 1 2" << "3.5" << "abc" << false << 0 << 12 << 4 << 0;
    QTest::newRow("empty texts write zeros") << "" << "" << "" << false << 0 << 0 << 0 << 0;
    QTest::newRow("Tiki Man") << "1" << "2" << "3" << true << 0 << 1 << 2 << 3;
    // Bits 0, 4, 11 and 19 tick levels 1, 5, 12 and 20: the first level, the last level and two in
    // between.
    QTest::newRow("some levels") << "255" << "0" << "99" << false << ((1 << 0) | (1 << 4) | (1 << 11) | (1 << 19))
                                 << 255 << 0 << 99;
    // 0xfffff has twenty bits set, one for each level, so with tiki this row ticks every flag.
    QTest::newRow("every flag") << "5" << "6" << "7" << true << 0xfffff << 5 << 6 << 7;
}

// Starts from a state with all flags clear and builds the expected bytes by hand. Only the three
// counters and the ticked flags may differ after the save, and nothing but the player's file may
// be left in its folder.
void TestCycle::saveWritesOnlyKnownBytes()
{
    QFETCH(QString, lives);
    QFETCH(QString, apples);
    QFETCH(QString, boxes);
    QFETCH(bool, tiki);
    QFETCH(int, levels);
    QFETCH(int, livesByte);
    QFETCH(int, applesByte);
    QFETCH(int, boxesByte);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));

    SaveValues values = counters(lives, apples, boxes);
    values.tikiMan = tiki;
    QByteArray expected = raw;
    setByte(expected, Field::Lives, quint8(livesByte));
    setByte(expected, Field::Apples, quint8(applesByte));
    setByte(expected, Field::Boxes, quint8(boxesByte));
    if (tiki)
        setByte(expected, Field::TikiMan, 1);
    for (int n = 1; n <= Field::LevelCount; ++n) {
        // The masked int goes into a boolean element, so any nonzero bit ticks the level. For
        // example, with levels = 0x11, n = 5 gives 0x10 and ticks level 5, and n = 2 gives 0.
        values.levels[n - 1] = levels & (1 << (n - 1));
        if (values.levels[n - 1])
            setByte(expected, Field::Level(n), 255);
    }

    const CycleResult result = fx.run(path, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    // A save that worked carries no message at all, not even a warning.
    QVERIFY(result.message.isEmpty());
    QCOMPARE(contentOf(path), expected);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    QVERIFY(lockIsFree(fx.appDir));
}

// Level 0 selects the TikiMan byte instead of a level. Taken together, the rows show that a tick
// writes a fixed value (1 for TikiMan, 255 for a level) whatever was there, and an unticked flag
// leaves its byte untouched, whether 0, 1 or another mark.
void TestCycle::flagsAreSetOnly_data()
{
    QTest::addColumn<int>("level"); // 0: the Tiki Man flag
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<int>("after");

    QTest::newRow("Tiki unticked keeps 0x01") << 0 << 0x01 << false << 0x01;
    QTest::newRow("Tiki unticked keeps 0x7f") << 0 << 0x7f << false << 0x7f;
    QTest::newRow("Tiki unticked keeps 0") << 0 << 0x00 << false << 0x00;
    QTest::newRow("Tiki ticked writes 1 over 0") << 0 << 0x00 << true << 0x01;
    QTest::newRow("Tiki ticked writes 1 over 0xff") << 0 << 0xff << true << 0x01;
    QTest::newRow("level unticked keeps 255") << 7 << 255 << false << 255;
    QTest::newRow("level unticked keeps 1") << 7 << 1 << false << 1;
    QTest::newRow("level unticked keeps 0") << 7 << 0 << false << 0;
    QTest::newRow("level ticked writes 255 over 0") << 7 << 0 << true << 255;
    QTest::newRow("level ticked writes 255 over 1") << 7 << 1 << true << 255;
}

void TestCycle::flagsAreSetOnly()
{
    QFETCH(int, level);
    QFETCH(int, before);
    QFETCH(bool, ticked);
    QFETCH(int, after);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    // The same checks run on either kind of flag; only the position and the value a tick writes
    // differ.
    const qint64 position = level == 0 ? Field::TikiMan : Field::Level(level);
    QByteArray raw = clearState();
    setByte(raw, position, quint8(before));
    QVERIFY(fx.putState(path, raw));

    // The counter texts match what clearState wrote, so the flag byte is the only byte the save
    // may change.
    SaveValues values = counters(QStringLiteral("7"), QStringLiteral("42"), QStringLiteral("199"));
    if (level == 0)
        values.tikiMan = ticked;
    else
        values.levels[level - 1] = ticked;
    const CycleResult result = fx.run(path, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setByte(expected, position, quint8(after));
    QCOMPARE(contentOf(path), expected);
}

void TestCycle::eachLevelFlag_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("position"); // as the game's own table lists them
    // The table is written out separately from Field::Level and compared with it in eachLevelFlag,
    // so a change to the layout makes that comparison fail.
    const int positions[Field::LevelCount] = {
        34644, 34648, 34652, 34656, 34660, 34664, 34668, 34672, 34676, 34680,
        34684, 34688, 34692, 34696, 34700, 34704, 34708, 34712, 34716, 34720,
    };
    for (int n = 1; n <= Field::LevelCount; ++n)
        QTest::addRow("level %d", n) << n << positions[n - 1];
}

void TestCycle::eachLevelFlag()
{
    QFETCH(int, level);
    QFETCH(int, position);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    // Starts from cleared flags; the loop below then puts a mark of 1 on every third level (3, 6,
    // …, 18).
    QByteArray raw = clearState();
    // Unticked levels that the file marks in other ways must keep their marks.
    for (int n = 1; n <= Field::LevelCount; ++n)
        setByte(raw, Field::Level(n), quint8(n % 3 == 0 ? 1 : 0));
    QVERIFY(fx.putState(path, raw));

    SaveValues values = counters(QStringLiteral("7"), QStringLiteral("42"), QStringLiteral("199"));
    // Exactly one level is ticked. Its byte must become 255, and every other level, marked or not,
    // must stay as the file had it.
    values.levels[level - 1] = true;
    const CycleResult result = fx.run(path, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setByte(expected, Field::Level(level), 255);
    // Ties Field::Level(n) to the table row. This is the one place where a level's position is
    // checked against a number written outside the layout.
    QCOMPARE(Field::Level(level), qint64(position));
    QCOMPARE(contentOf(path), expected);
}

// Codes that are neither Load nor Save, including both ends of qint16's range. Each must still run
// a full cycle that neither reads nor writes the counters.
void TestCycle::otherOperationCodes_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("3") << 3;
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
    QTest::newRow("largest") << 32767;
    QTest::newRow("smallest") << -32768;
}

// Uses compress and writeFile instead of fx.putState, so that gz keeps the exact bytes that were
// placed. If the cycle had not packed the file again, readFile would still return gz.
void TestCycle::otherOperationCodes()
{
    QFETCH(int, operation);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    const QByteArray gz = compress(raw);
    QVERIFY(writeFile(path, gz));

    // Values a save would write; none of them may land.
    SaveValues values = counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"));
    values.tikiMan = true;
    values.levels.fill(true);
    // The int column is narrowed to qint16. The largest and smallest rows are exactly the type's
    // limits, so no row changes value in the cast.
    const CycleResult result = fx.run(path, qint16(operation), values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QVERIFY(result.loaded.lives.isEmpty() && result.loaded.apples.isEmpty() && result.loaded.boxes.isEmpty());
    // The whole cycle ran: the file was recompressed by the editor's gzip.
    QVERIFY(readFile(path) != gz);
    QCOMPARE(storedName(readFile(path)), std::optional<QByteArray>("sgm.sgd"));
    QCOMPARE(contentOf(path), raw);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

// A load and a save must both pack the result the same way.
void TestCycle::recompressedWithNameAndFastLevel_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("load") << int(Operation::Load);
    QTest::newRow("save") << int(Operation::Save);
}

void TestCycle::recompressedWithNameAndFastLevel()
{
    QFETCH(int, operation);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));
    // The file placed by putState carries no stored name (nullopt or empty), so the name "sgm.sgd"
    // checked below can only come from the cycle's own packing.
    QVERIFY(storedName(readFile(path)).value_or(QByteArray()).isEmpty());

    const CycleResult result =
        fx.run(path, qint16(operation), counters(QStringLiteral("7"), QStringLiteral("42"), QStringLiteral("199")));

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QByteArray gz = readFile(path);
    QCOMPARE(storedName(gz), std::optional<QByteArray>("sgm.sgd")); // -N keeps the working file's name
    QCOMPARE(quint8(gz.at(8)), quint8(4));            // XFL 4: the fastest level, -1
    // Besides its header, the repacked file must unpack to the bytes that were put there, since
    // the counter texts equal what clearState wrote.
    QCOMPARE(decompress(gz), raw);
}

// Ordinary modes and the three special bits; for root, also modes with group or other write bits
// but no owner write bit.
void TestCycle::keepsPermissions_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("0640") << 0640;
    QTest::newRow("0600") << 0600;
    QTest::newRow("0604") << 0604;
    QTest::newRow("0755") << 0755;
    // The special bits are the file's too: a new file must not drop them.
    QTest::newRow("02755 setgid") << 02755;
    QTest::newRow("04755 setuid") << 04755;
    QTest::newRow("01644 sticky") << 01644;
#ifdef Q_OS_UNIX
    // Root may write where any write bit is set: only a file with none is read-only to it.
    if (::geteuid() == 0) {
        // Owner read only, but a write bit for group (0460) or others (0406). Root may write to
        // these, so the save must go through and keep the mode as it was.
        QTest::newRow("0460 as root") << 0460;
        QTest::newRow("0406 as root") << 0406;
    }
#endif
}

// Sets the mode after the file is written, saves a new Lives value, and requires the mode, special
// bits included, to read back unchanged.
void TestCycle::keepsPermissions()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX modes");
#else
    QFETCH(int, mode);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);

    // Apples and Boxes are empty texts. As the "empty texts write zeros" row shows, they are
    // stored as 0, so only Lives is checked here.
    const CycleResult result = fx.run(path, Operation::Save, counters(QStringLiteral("1"), QString(), QString()));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(byteAt(contentOf(path), Field::Lives), quint8(1));
    QCOMPARE(int(modeOf(path)), mode);
#endif
}

// relative runs the cycle with a path relative to the current folder; besideEditor puts the file
// in the editor's own folder instead of the player's.
void TestCycle::returnsToItsPath_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("relative");
    QTest::addColumn<bool>("besideEditor");

    QTest::newRow("outside the editor's folder") << "slot1.sgm" << false << false;
    QTest::newRow("spaces") << "my save slot 1.sgm" << false << false;
    QTest::newRow("non-ASCII") << QString::fromUtf8("Quibbl\u00e9 \u30bb\u30fc\u30d6.sgm") << false << false;
    QTest::newRow("leading dash") << "-x.sgm" << false << false;
    QTest::newRow("no extension") << "slot1" << false << false;
    QTest::newRow("gz extension") << "slot1.gz" << false << false;
    QTest::newRow("deeper folder") << "deeper/folder with space/slot.sgm" << false << false;
    QTest::newRow("relative") << "slot.sgm" << true << false;
    QTest::newRow("relative in a subfolder") << "sub/slot.sgm" << true << false;
    QTest::newRow("relative with leading dash") << "-x.sgm" << true << false;
    QTest::newRow("beside the editor") << "slot.sgm" << false << true;
}

void TestCycle::returnsToItsPath()
{
    QFETCH(QString, name);
    QFETCH(bool, relative);
    QFETCH(bool, besideEditor);
    // The player's file is built from an absolute path in every case; only the path handed to the
    // cycle below may be relative.
    const QString base = besideEditor ? fx.appDir : fx.playerDir;
    const QString full = QDir(base).filePath(name);
    const QString folder = QFileInfo(full).absolutePath();
    // Rows such as "deeper folder" need their intermediate folders made first.
    QVERIFY(QDir().mkpath(folder));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(full, raw));

    // QDir::setCurrent changes the working folder of the whole process. The guard is declared
    // before that call, so it is destroyed on every way out of this function, a failed QVERIFY
    // included.
    const ProcessStateGuard restore;
    if (relative)
        QVERIFY(QDir::setCurrent(base));
    // Every later check goes through full, so a cycle that wrote to a path resolved against the
    // wrong folder shows up as wrong content or a stray entry.
    const QString path = relative ? name : full;

    const CycleResult load = fx.run(path, Operation::Load);
    QVERIFY2(load.ok(), qPrintable(load.message));
    QCOMPARE(load.loaded.lives, QStringLiteral("7"));
    const CycleResult save = fx.run(path, Operation::Save, counters(QStringLiteral("77"), QStringLiteral("42"), QStringLiteral("199")));
    QVERIFY2(save.ok(), qPrintable(save.message));

    QByteArray expected = raw;
    setByte(expected, Field::Lives, 77);
    QCOMPARE(contentOf(full), expected);
    // Nothing but the file itself in its folder: no temporary copy, no renamed original.
    const QStringList editorFiles = besideEditor ? QStringList{compressorName()} : QStringList();
    // With besideEditor, the compressor also lives in that folder and is passed to entriesOf; in
    // every row the file's own name is the only other entry allowed.
    QCOMPARE(entriesOf(folder, editorFiles), QStringList{QFileInfo(full).fileName()});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

// Saving through a symbolic link must write the new bytes into the link's target and leave the
// link as a link, still pointing to the same target.
void TestCycle::symbolicLinkStaysLink()
{
#ifndef Q_OS_UNIX
    QSKIP("QFile::link makes shortcuts on Windows");
#else
    QVERIFY(QDir(fx.playerDir).mkdir(QStringLiteral("real")));
    const QString target = fx.player(QStringLiteral("real/slot.sgm"));
    const QString link = fx.player(QStringLiteral("link.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(target, raw));
    QVERIFY(QFile::link(target, link));

    SaveValues values = counters(QStringLiteral("8"), QStringLiteral("42"), QStringLiteral("199"));
    // Index 1 is level 2, which is checked below at Field::Level(2).
    values.levels[1] = true;
    const CycleResult result = fx.run(link, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    QByteArray expected = raw;
    setByte(expected, Field::Lives, 8);
    setByte(expected, Field::Level(2), 255);
    QCOMPARE(contentOf(target), expected);
    // The target's folder holds only the target afterwards, so no working copy was left beside the
    // real file.
    QCOMPARE(entriesOf(fx.player(QStringLiteral("real"))), QStringList{QStringLiteral("slot.sgm")});
#endif
}

void TestCycle::shortestStateIsAccepted()
{
    // The last level flag is the last byte the editor needs.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    // Field::MinimumSize bytes exactly, so the last level flag sits in the state's final byte.
    const QByteArray raw = clearState(Field::MinimumSize);
    QCOMPARE(raw.size(), qsizetype(Field::MinimumSize));
    QVERIFY(fx.putState(path, raw));

    const CycleResult load = fx.run(path, Operation::Load);
    QVERIFY2(load.ok(), qPrintable(load.message));
    QCOMPARE(load.loaded.boxes, QStringLiteral("199"));
    SaveValues values;
    values.counters = load.loaded;
    // Index LevelCount - 1 is level 20, the flag in the last byte.
    values.levels[Field::LevelCount - 1] = true;
    const CycleResult save = fx.run(path, Operation::Save, values);

    QVERIFY2(save.ok(), qPrintable(save.message));
    QByteArray expected = raw;
    setByte(expected, Field::Level(20), 255);
    QCOMPARE(contentOf(path), expected);
    // Confirms that the byte the save wrote is the state's last byte, so a state of this size
    // lacks nothing the editor writes.
    QCOMPARE(quint8(expected.back()), quint8(255));
}

// Each row plants something under every staging name before the cycle runs.
void TestCycle::leftoversAreCleared_data()
{
    QTest::addColumn<bool>("danglingLinks"); // else ordinary files
    QTest::newRow("files") << false;
    QTest::newRow("links to nothing") << true;
}

// Plants leftovers under every name the cycle stages with, as an interrupted cycle would have left
// them. The save must clear them, finish normally and leave the editor's folder holding only the
// compressor.
void TestCycle::leftoversAreCleared()
{
#ifndef Q_OS_UNIX
    QSKIP("symbolic links and FIFOs: POSIX only");
#else
    QFETCH(bool, danglingLinks);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));
    // In the links row, each link points to a name in the player's folder that does not exist. A
    // cycle that wrote through the link instead of removing it would create that file.
    for (const QString& name : stagingNames()) {
        if (danglingLinks)
            QVERIFY(QFile::link(fx.player(QStringLiteral("gone-") + name), fx.staging(name)));
        else
            QVERIFY(writeFile(fx.staging(name), "junk of an interrupted cycle: " + name.toUtf8()));
    }

    const CycleResult result = fx.run(path, Operation::Save, counters(QStringLiteral("3"), QStringLiteral("42"), QStringLiteral("199")));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setByte(expected, Field::Lives, 3);
    QCOMPARE(contentOf(path), expected);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
#endif
}

// The lock file outlives a holder that was killed, so the lock cannot depend on the file merely
// existing. A later cycle must obtain it, finish, and leave it free.
void TestCycle::lockOfKilledEditorIsTakenOver()
{
    const QString lockPath = fx.staging(lockName());
    {
        OtherEditor other;
        QVERIFY(other.start(lockPath));
        other.kill();
    }
    QVERIFY2(QFileInfo::exists(lockPath), "a killed holder leaves its lock file behind");
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));

    const CycleResult result = fx.run(path, Operation::Load);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(result.loaded.apples, QStringLiteral("42"));
    QVERIFY(lockIsFree(fx.appDir));
}

// Puts the player's file on a different file system from the editor's folder, so that the
// replacement cannot be a rename within one device.
void TestCycle::saveAcrossVolumes()
{
#ifndef Q_OS_UNIX
    QSKIP("another file system: Linux only");
#else
    QString other;
    // Tried in order; the first writable folder on a device other than the editor's folder's is
    // used. When none exists, the test is skipped, not failed.
    const QStringList candidates = {QStringLiteral("/dev/shm"), QStringLiteral(WALLABRIX_BUILD_DIR), QDir::homePath()};
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isDir() && info.isWritable() && deviceOf(candidate) != deviceOf(fx.appDir)) {
            other = candidate;
            break;
        }
    }
    if (other.isEmpty())
        QSKIP("No writable folder on a second filesystem next to the temporary folder");
    // QTemporaryDir replaces the Xs with a unique suffix and removes the folder, with whatever is
    // left in it, when away goes out of scope.
    QTemporaryDir away(QDir(other).filePath(QStringLiteral("wallabrix-XXXXXX")));
    QVERIFY(away.isValid());
    // The canonical path is used because the candidate may be reached through a symbolic link, and
    // the listing at the end compares names under that same path.
    const QString path = QDir(canonical(away.path())).filePath(QStringLiteral("slot.sgm"));
    // Checks the chosen device again on the file's real folder, since the canonical path might
    // have led back to the editor's device.
    QVERIFY(deviceOf(QFileInfo(path).absolutePath()) != deviceOf(fx.appDir));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));

    SaveValues values = counters(QStringLiteral("33"), QStringLiteral("44"), QStringLiteral("55"));
    values.tikiMan = true;
    const CycleResult result = fx.run(path, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setByte(expected, Field::Lives, 33);
    setByte(expected, Field::Apples, 44);
    setByte(expected, Field::Boxes, 55);
    setByte(expected, Field::TikiMan, 1);
    QCOMPARE(contentOf(path), expected);
    // Only the player's file is left on the other file system, so no working copy or renamed
    // original remains there either.
    QCOMPARE(entriesOf(canonical(away.path())), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
#endif
}

// Each broken file is tried with both a load and a save; words is the part of the message that
// must describe the file.
void TestCycle::badFileFails_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("words"); // what the player is told of the file

    const QByteArray gz = compress(clearState());
    QByteArray badCrc = gz;
    // The last eight bytes of a gzip member are its CRC-32 and its length. size - 6 falls on the
    // third byte of the CRC, so the damage leaves the length intact and the data readable.
    badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 0x5a);
    const QString notGzip = QStringLiteral("it is not a gzip file");
    const QString cutShort = QStringLiteral("it is not a readable gzip-compressed save state (it is cut short)");
    const QString tooShort = QStringLiteral("it is too short to be a save state of this game");
    const struct { const char* name; QByteArray file; QString words; } cases[] = {
        {"not gzip", QByteArrayLiteral("this is no save state\n"), notGzip},
        {"bzip2", QByteArrayLiteral("BZh91AY&SY\x12\x34\x56\x78 and the rest of it"), notGzip},
        {"uncompressed state", clearState(), notGzip},
        {"truncated gzip", gz.left(gz.size() / 2), cutShort},
        {"gzip without its trailer", gz.chopped(8), cutShort},
        {"junk after the gzip data", gz + "junk", QStringLiteral("it has other data after its end")},
        {"damaged checksum", badCrc, QStringLiteral("its checksum or length does not match what it holds")},
        {"empty file", QByteArray(), notGzip},
        {"state one byte short", compress(clearState(Field::MinimumSize - 1)), tooShort},
        {"state of one byte", compress(QByteArray(1, '\x07')), tooShort},
        {"empty state", compress(QByteArray()), tooShort},
    };
    for (const auto& c : cases) {
        // Rows are named "<case>, load" and "<case>, save", so a failure shows which operation met
        // which file.
        QTest::addRow("%s, load", c.name) << c.file << int(Operation::Load) << c.words;
        QTest::addRow("%s, save", c.name) << c.file << int(Operation::Save) << c.words;
    }
}

// Writes the bytes directly, without putState, so the damaged content reaches the cycle exactly as
// built. The save values would tick every level, so any write that got through would be visible.
void TestCycle::badFileFails()
{
    QFETCH(QByteArray, file);
    QFETCH(int, operation);
    QFETCH(QString, words);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(path, file));

    SaveValues values = counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"));
    values.levels.fill(true);
    const CycleResult result = fx.run(path, qint16(operation), values);

    verifyFailedCleanly(fx, result, path, file, words);
    // None of these is large: a size in the message would send the player looking in the wrong place.
    QVERIFY2(!result.message.contains(QStringLiteral("MiB")), qPrintable(result.message));
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
}

namespace {
// The kinds of path that hold no ordinary, singly linked file.
enum class PathKind { Missing, Folder, DanglingLink, HardLinked, Fifo };
}
// Needed so that addColumn<PathKind> and QFETCH can carry the enum through QVariant.
Q_DECLARE_METATYPE(PathKind)

void TestCycle::badPathFails_data()
{
    QTest::addColumn<PathKind>("kind");
    QTest::addColumn<int>("operation");
    const struct { const char* name; PathKind kind; } cases[] = {
        {"missing file", PathKind::Missing},
        {"folder", PathKind::Folder},
        {"link to nothing", PathKind::DanglingLink},
        {"hard-linked file", PathKind::HardLinked},
        {"FIFO", PathKind::Fifo},
    };
    for (const auto& c : cases) {
        QTest::addRow("%s, load", c.name) << c.kind << int(Operation::Load);
        QTest::addRow("%s, save", c.name) << c.kind << int(Operation::Save);
    }
}

// Builds each kind of path, runs the cycle once, and requires a failure that changed nothing. The
// listing of the player's folder is compared before and after, and a separate check per kind
// follows.
void TestCycle::badPathFails()
{
#ifndef Q_OS_UNIX
    QSKIP("symbolic links, FIFOs and hard links made by POSIX calls");
#else
    QFETCH(PathKind, kind);
    QFETCH(int, operation);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QString otherName = fx.player(QStringLiteral("other name.sgm"));
    const QByteArray gz = compress(clearState());
    switch (kind) {
    case PathKind::Missing:
        break;
    case PathKind::Folder:
        QVERIFY(QDir().mkdir(path));
        break;
    case PathKind::DanglingLink:
        QVERIFY(QFile::link(fx.player(QStringLiteral("gone.sgm")), path));
        break;
    case PathKind::HardLinked:
        QVERIFY(writeFile(path, gz));
        // The file gets a second name. A cycle that replaced slot.sgm with a new file would leave
        // "other name.sgm" holding the old bytes; the checks below require both names to still
        // hold gz.
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(otherName).constData()), 0);
        break;
    case PathKind::Fifo:
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        break;
    }
    // Snapshot of the player's folder. The cycle must neither add nor remove any entry, including
    // under the other hard-link name.
    const QStringList before = entriesOf(fx.playerDir);

    const CycleResult result = fx.run(path, qint16(operation), counters(QStringLiteral("1"), QString(), QString()));

    QCOMPARE(result.status, CycleStatus::Failed);
    // No file, nothing to have left unchanged: only what is so is said.
    if (kind == PathKind::Missing)
        QCOMPARE(result.message, QStringLiteral("Could not %1 \"%2\": the file does not exist.")
                                     .arg(operation == Operation::Save ? QStringLiteral("save") : QStringLiteral("open"),
                                          QDir::toNativeSeparators(path)));
    else
        QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    // The folder lists exactly as before: no working copy, and no removed link or FIFO.
    QCOMPARE(entriesOf(fx.playerDir), before);
    switch (kind) {
    case PathKind::Missing:
        QVERIFY(!QFileInfo::exists(path));
        break;
    case PathKind::Folder:
        QVERIFY(QFileInfo(path).isDir());
        QCOMPARE(entriesOf(path), QStringList());
        break;
    case PathKind::DanglingLink:
        QVERIFY(QFileInfo(path).isSymLink());
        QVERIFY(!QFileInfo::exists(path));
        break;
    case PathKind::HardLinked:
        QCOMPARE(readFile(path), gz);
        QCOMPARE(readFile(otherName), gz);
        break;
    case PathKind::Fifo:
        // Named for what it is, and never opened: that would wait for a writer.
        QVERIFY2(result.message.contains(QStringLiteral("it is not an ordinary file")), qPrintable(result.message));
        QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile());
        break;
    }
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
#endif
}

namespace {
enum class Compressor { Missing, Real, StandIn };
}
Q_DECLARE_METATYPE(Compressor)

void TestCycle::brokenCompressorFails_data()
{
    QTest::addColumn<Compressor>("compressor");
    QTest::addColumn<QStringList>("steps"); // the stand-in's (standin.cpp): %T the target, %U without .gz
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("runnerSpeaks"); // the runner tells the player gzip did not start
    // Where the text holds %1, brokenCompressorFails puts the compressor's native path there
    // before comparing.
    QTest::addColumn<QString>("words");     // what the player is told happened; %1: the compressor

    // Rows that start with packOnly fail only in the packing step, and their messages speak of
    // packing, while the unpack step goes through.
    const QStringList packOnly{QStringLiteral("d gzip"), QStringLiteral("d exit 0")};
    // Turns a list of C strings into a QStringList, so each row can write its steps inline.
    auto steps = [](std::initializer_list<const char*> list) {
        QStringList made;
        for (const char* step : list)
            made << QLatin1String(step);
        return made;
    };
#ifdef Q_OS_UNIX
    // Both rows have the runner report that gzip did not start. The second row keeps the real
    // compressor but removes its execute bits in brokenCompressorFails.
    QTest::newRow("missing") << Compressor::Missing << QStringList() << true << true
                             << QStringLiteral("the compressor \"%1\" could not be started (No such file or directory)");
    // Windows runs a program without an execute bit.
    QTest::newRow("not executable") << Compressor::Real << QStringList() << false << true
                                    << QStringLiteral("the compressor \"%1\" could not be started (Permission denied)");
#else
    QTest::newRow("missing") << Compressor::Missing << QStringList() << true << true
                             << QStringLiteral("the compressor \"%1\" could not be started");
#endif
    // Silent: nothing points at the folder, so the message does not either.
    QTest::newRow("exits with an error") << Compressor::StandIn << steps({"exit 1"}) << true << false
                                         << QStringLiteral("the compressor failed while unpacking it and said nothing "
                                                           "of why (exit status 1)");
    QTest::newRow("exits with an error and its words")
        << Compressor::StandIn << steps({"err gzip: sgm.gz: No space left on device", "exit 1"}) << true << false
        << QStringLiteral("the compressor could not unpack it in the editor's working folder");
    // The state is small: writing past the ceiling is the compressor's own doing.
    QTest::newRow("unpacking writes past the ceiling")
        << Compressor::StandIn << steps({"d zeros %U 17000000", "d remove %T", "d exit 0", "gzip"}) << true << false
        << QStringLiteral("the compressor wrote more than 16 MiB while unpacking it, from a state of %1 bytes")
               .arg(clearState().size());
    QTest::newRow("exits 0 and leaves nothing") << Compressor::StandIn << steps({"exit 0"}) << true << false
                                                << QStringLiteral("the compressor did not unpack it as expected");
    // The stand-in dies the way a crash does: SIGKILL here, a crash's code on Windows.
#ifdef Q_OS_UNIX
    QTest::newRow("killed") << Compressor::StandIn << steps({"crash"}) << true << false
                            << QStringLiteral("the compressor was stopped before it had unpacked it (signal 9, SIGKILL)");
#else
    QTest::newRow("crashed") << Compressor::StandIn << steps({"crash"}) << true << false
                             << QStringLiteral("the compressor crashed before it had unpacked it (exception 0xC0000409)");
#endif
    QTest::newRow("unpacking keeps the packed file")
        << Compressor::StandIn << steps({"d gzip-to %U -dc %T", "d exit 0", "gzip"}) << true << false
        << QStringLiteral("the compressor did not unpack it as expected");
    QTest::newRow("unpacks but reports an error") << Compressor::StandIn << steps({"gzip", "d exit 2"}) << true << false
                                                  << QStringLiteral("the compressor failed while unpacking it");
    QTest::newRow("packs but reports an error") << Compressor::StandIn << packOnly + steps({"gzip", "exit 2"}) << true
                                                << false << QStringLiteral("the compressor failed while packing it");
    QTest::newRow("packing fails") << Compressor::StandIn << packOnly + steps({"exit 1"}) << true << false
                                   << QStringLiteral("the compressor failed while packing it and said nothing of why "
                                                     "(exit status 1)");
    QTest::newRow("packing leaves nothing") << Compressor::StandIn << packOnly + steps({"exit 0"}) << true << false
                                            << QStringLiteral("the compressor did not pack it as expected");
    QTest::newRow("packing keeps the unpacked file")
        << Compressor::StandIn << packOnly + steps({"gzip-to %T.gz -c %T"}) << true << false
        << QStringLiteral("the compressor did not pack it as expected");
    // Compressors that exit 0 and lie about what they wrote.
    // Where: the first byte that differs, counted from 1 as the fields are.
    QTest::newRow("unpacking changes a byte")
        << Compressor::StandIn << steps({"d gzip", "d poke %U 100 255", "d exit 0", "gzip"}) << true << false
        << QStringLiteral("the compressor did not unpack it correctly: what it unpacked first differs from what "
                          "the file holds at byte 101 of %1").arg(clearState().size());
    // Cut to 30000 bytes, the unpacked copy matches up to its end. The first byte that differs is
    // therefore byte 30001, the first one the cut copy no longer has.
    QTest::newRow("unpacking cuts the state short")
        << Compressor::StandIn << steps({"d gzip", "d cut %U 30000", "d exit 0", "gzip"}) << true << false
        << QStringLiteral("the compressor did not unpack it correctly: what it unpacked (30000 bytes) first differs "
                          "from what the file holds (%1 bytes) at byte 30001").arg(clearState().size());
    QTest::newRow("packing leaves an empty file")
        << Compressor::StandIn << packOnly + steps({"empty %T.gz", "remove %T"}) << true << false
        << QStringLiteral("the compressor did not pack it correctly: it is not a gzip file");
    QTest::newRow("packing leaves a truncated file")
        << Compressor::StandIn << packOnly + steps({"gzip", "cut %T.gz 300"}) << true << false
        << QStringLiteral("the compressor did not pack it correctly: it is cut short");
    QTest::newRow("packing packs other bytes")
        << Compressor::StandIn << packOnly + steps({"pack-head %T 34720 %T.gz", "remove %T"}) << true << false
        << QStringLiteral("the compressor did not pack it correctly: what it holds is not the save state it was given");
    QTest::newRow("packing swaps the trailer")
        << Compressor::StandIn << packOnly + steps({"gzip", "swap-trailer %T.gz"}) << true << false
        << QStringLiteral("the compressor did not pack it correctly: its checksum or length does not match");
}

// Installs the chosen compressor and runs a load and then a save against the same file. Each must
// fail with the row's words, leave the packed bytes as they were, and report compressorNotStarted
// exactly as runnerSpeaks says.
void TestCycle::brokenCompressorFails()
{
    QFETCH(Compressor, compressor);
    QFETCH(QStringList, steps);
    QFETCH(bool, executable);
    QFETCH(bool, runnerSpeaks);
    QFETCH(QString, words);
    // Only the rows whose text holds %1 get the compressor's path; arg would otherwise add a
    // warning and leave the text as it is.
    if (words.contains(QLatin1String("%1")))
        words = words.arg(QDir::toNativeSeparators(fx.compressor()));
    switch (compressor) {
    case Compressor::Missing:
        QVERIFY(QFile::remove(fx.compressor()));
        break;
    case Compressor::Real:
        break;
    case Compressor::StandIn:
        QVERIFY(putStandIn(fx.compressor(), steps));
        break;
    }
    if (!executable)
        QVERIFY(QFile::setPermissions(fx.compressor(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    // Compared with the file after each operation. The save also runs after a failed load, so each
    // operation must leave the file as before.
    const QByteArray before = readFile(path);

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result =
            fx.run(path, operation, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")));

        verifyFailedCleanly(fx, result, path, before, words);
        // The runner's own note about gzip not starting must appear exactly in the rows that
        // expect it, and nowhere else.
        QCOMPARE(result.compressorNotStarted, runnerSpeaks);
        QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    }
}

// Each of the two folders the cycle writes in is made unwritable in turn, with both operations.
void TestCycle::unwritableFolderFails_data()
{
    QTest::addColumn<bool>("editorsFolder"); // else the player's folder
    QTest::addColumn<int>("operation");
    QTest::newRow("player's folder, load") << false << int(Operation::Load);
    QTest::newRow("player's folder, save") << false << int(Operation::Save);
    QTest::newRow("editor's folder, load") << true << int(Operation::Load);
    QTest::newRow("editor's folder, save") << true << int(Operation::Save);
}

// The freeze relies on chattr +i, because root ignores permission bits, so without it the test is
// skipped. The backup root is passed so a save would try to back up the file, and none may appear.
void TestCycle::unwritableFolderFails()
{
    QFETCH(bool, editorsFolder);
    QFETCH(int, operation);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);

    const ImmutableFolder frozen(editorsFolder ? fx.appDir : fx.playerDir);
    if (!frozen.works())
        QSKIP("chattr +i is not available here, so a folder cannot be made unwritable for root");
    // The cycle runs while frozen is in scope, since ImmutableFolder is destroyed only when this
    // function returns.
    const CycleResult result = fx.run(path, qint16(operation),
                                      counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")),
                                      fx.backupRoot);

    verifyFailedCleanly(fx, result, path, before);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
    // A save that could not replace the file keeps no copy that would push out an older one.
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
}

// A second process holds the lock, and working files of its half-done cycle lie in the editor's
// folder. Both operations must be refused, naming the other editor, and neither the player's file
// nor those working files may change.
void TestCycle::refusedWhileAnotherEditorWorks()
{
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    OtherEditor other;
    QVERIFY(other.start(fx.staging(lockName())));
    QVERIFY(!lockIsFree(fx.appDir));
    // The other editor's cycle is half-way: its working files must survive.
    const QByteArray packed = readFile(path);
    // The unpacked working file differs from the player's state (counters 1, 2, 3, minimum size),
    // so a cycle that overwrote it would show.
    const QByteArray unpacked = clearState(Field::MinimumSize, 1, 2, 3);
    QVERIFY(writeFile(fx.staging(QStringLiteral("sgm.gz")), packed));
    QVERIFY(writeFile(fx.staging(QStringLiteral("sgm")), unpacked));

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result =
            fx.run(path, operation, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")));

        QCOMPARE(result.status, CycleStatus::Failed);
        QVERIFY2(result.message.contains(QStringLiteral("another Wallabrix")), qPrintable(result.message));
        QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
        QCOMPARE(readFile(path), before);
        QCOMPARE(readFile(fx.staging(QStringLiteral("sgm.gz"))), packed);
        QCOMPARE(readFile(fx.staging(QStringLiteral("sgm"))), unpacked);
        // leftoverStaging must report exactly the other editor's two files, so this cycle added no
        // files of its own and removed none of theirs.
        QCOMPARE(leftoverStaging(fx.appDir), (QStringList{QStringLiteral("sgm.gz"), QStringLiteral("sgm")}));
    }
}

void TestCycle::playerFileNamedLikeWorkingFile_data()
{
    QTest::addColumn<QString>("name");
    // Every staging name plus the lock's name, each used as the name of the player's own file.
    const QStringList names = stagingNames() << lockName();
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << name;
}

// Either outcome is accepted: a save that worked and changed only Lives, or a failure that says
// the file was not changed and left it byte for byte. The one outcome ruled out is the file
// disappearing.
void TestCycle::playerFileNamedLikeWorkingFile()
{
    // A save state kept in the editor's folder under a working file's name
    // must not be taken for a leftover and thrown away.
    QFETCH(QString, name);
    const QString path = fx.staging(name);
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));
    const QByteArray before = readFile(path);

    const CycleResult result = fx.run(path, Operation::Save, counters(QStringLiteral("9"), QStringLiteral("42"), QStringLiteral("199")));

    QVERIFY2(QFileInfo(path).isFile(), qPrintable(QStringLiteral("the player's file is gone; the cycle said: ")
                                                 + result.message));
    if (result.ok()) {
        QByteArray expected = raw;
        setByte(expected, Field::Lives, 9);
        QCOMPARE(contentOf(path), expected);
    } else {
        QCOMPARE(result.status, CycleStatus::Failed);
        QVERIFY2(toldFileNotChanged(result.message), qPrintable(result.message));
        QCOMPARE(readFile(path), before);
    }
}

// Every counter gets each refused text and one storable value.
void TestCycle::counterOutOfRangeIsRefused_data()
{
    QTest::addColumn<int>("field"); // 0 lives, 1 apples, 2 boxes
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("refused");

    const char* const names[] = {"Lives", "Apples", "Boxes"};
    for (int field = 0; field < 3; ++field) {
        // "-1" is below the range, "256" above it, "1e3" is 1000 in exponent form, and "255.5"
        // rounds past 255. "3.5" in saveWritesOnlyKnownBytes, by contrast, is stored as 4.
        for (const char* text : {"-1", "256", "1e3", "255.5"})
            QTest::addRow("%s %s", names[field], text) << field << QString::fromLatin1(text) << true;
        // The same set-up with a storable number does start the compressor.
        QTest::addRow("%s 255 is stored", names[field]) << field << QStringLiteral("255") << false;
    }
}

// A counter outside 0 to 255 must be refused before the compressor is started, and it must leave
// the file's bytes and modification time as they were. The same set-up with 255 must save
// normally.
void TestCycle::counterOutOfRangeIsRefused()
{
#ifndef Q_OS_UNIX
    QSKIP("a shell-script stand-in: POSIX only");
#else
    QFETCH(int, field);
    QFETCH(QString, text);
    QFETCH(bool, refused);
    const QString marker = fx.staging(QStringLiteral("gzip ran"));
    // The script creates the marker and only then passes its arguments on to gzip, so the marker
    // exists exactly when the compressor was started.
    QVERIFY(fx.putCompressor(QStringLiteral("#!/bin/sh\n: > \"%1\"\nexec \"%GZIP%\" \"$@\"\n").arg(marker)));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    // An old, fixed time makes any write to the file show as a changed modification time.
    const QDateTime stamp(QDate(2001, 2, 3), QTime(4, 5, 6));
    QVERIFY(setModificationTime(path, stamp));
    const QByteArray before = readFile(path);

    // Every counter is valid except the one the row puts out of range.
    QString texts[3] = {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    texts[field] = text;
    SaveValues values = counters(texts[0], texts[1], texts[2]);
    // A ticked TikiMan flag would change a byte if the save went through, so an unchanged file
    // proves that nothing was written.
    values.tikiMan = true;
    const CycleResult result = fx.run(path, Operation::Save, values);

    if (!refused) {
        QVERIFY2(result.ok(), qPrintable(result.message));
        QVERIFY(QFileInfo::exists(marker));
        // Maps the row's field index (0, 1 or 2) to its byte position.
        QCOMPARE(byteAt(contentOf(path), field == 0 ? Field::Lives : field == 1 ? Field::Apples : Field::Boxes),
                 quint8(255));
        return;
    }
    const char* const names[] = {"Lives", "Apples", "Boxes"};
    QCOMPARE(result.status, CycleStatus::Refused);
    QVERIFY2(result.message.contains(QLatin1String(names[field])), qPrintable(result.message));
    QVERIFY2(result.message.contains(QStringLiteral("0 to 255")), qPrintable(result.message));
    QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    QCOMPARE(readFile(path), before);
    QCOMPARE(QFileInfo(path).lastModified(), stamp);
    QVERIFY2(!QFileInfo::exists(marker), "the compressor was started");
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
#endif
}

// opensBefore loads of the file, each with the same backup folder, run before the operation under
// test.
void TestCycle::cyclesMakeBackups_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("opensBefore"); // of the same file, each with its own backup
    QTest::addColumn<bool>("backedUp");   // whether this cycle adds a copy
    QTest::newRow("save") << int(Operation::Save) << 0 << true;
    // An open rewrites the file too: what it replaces is kept.
    QTest::newRow("load") << int(Operation::Load) << 0 << true;
    QTest::newRow("operation 3") << 3 << 0 << true;
    // Once Wallabrix has packed the file, opening it again writes the same bytes back.
    QTest::newRow("load of a file opened before") << int(Operation::Load) << 1 << false;
    QTest::newRow("save of a file opened before") << int(Operation::Save) << 1 << true;
}

// Runs the operation and requires a new backup holding exactly the bytes it replaced, appended
// after the earlier ones. Where it adds none, the file's bytes must stay exactly as they were.
void TestCycle::cyclesMakeBackups()
{
    QFETCH(int, operation);
    QFETCH(int, opensBefore);
    QFETCH(bool, backedUp);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    // As ~/.local/share/wallabrix on a fresh account: neither folder there yet.
    const QString share = QDir(fx.backupRoot).filePath(QStringLiteral("share"));
    const QString backups = QDir(share).filePath(QStringLiteral("wallabrix"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));
    // Each earlier open is checked to succeed. According to the rows, only the first one on a file
    // not yet packed by the editor adds a copy; opensBefore is 0 or 1 here.
    for (int n = 0; n < opensBefore; ++n)
        QVERIFY(fx.run(path, Operation::Load, {}, backups).ok());
    const QStringList earlier = Backup::list(backups, path);
    QCOMPARE(earlier.size(), opensBefore);
    const QByteArray before = readFile(path);
#ifdef Q_OS_UNIX
    // stat of the file before the cycle, so that its device and inode can be compared with the
    // backup's.
    struct stat old {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &old), 0);
#endif

    const CycleResult result = fx.run(path, qint16(operation),
                                      counters(QStringLiteral("4"), QStringLiteral("42"), QStringLiteral("199")),
                                      backups);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    // Only a save writes the counter; a load or operation 3 must leave the content as it was.
    if (operation == Operation::Save)
        setByte(expected, Field::Lives, 4);
    QCOMPARE(contentOf(path), expected);
    const QStringList copies = Backup::list(backups, path);
    // No copy was needed because the file's bytes did not change. The backups stay exactly the
    // earlier ones.
    if (!backedUp) {
        QCOMPARE(copies, earlier);
        QCOMPARE(readFile(path), before);
        return;
    }
    QCOMPARE(copies.size(), opensBefore + 1);
    // Earlier copies stay first and unchanged, so the list runs from oldest to newest.
    QCOMPARE(copies.mid(0, opensBefore), earlier);
    QCOMPARE(QFileInfo(copies.last()).absolutePath(), Backup::folderFor(backups, path));
    QCOMPARE(readFile(copies.last()), before);
#ifdef Q_OS_UNIX
    // On the file's own disk the copy is the old file itself, linked: nothing is copied.
    struct stat copy {};
    QCOMPARE(::stat(QFile::encodeName(copies.last()).constData(), &copy), 0);
    QCOMPARE(copy.st_dev, old.st_dev);
    QCOMPARE(copy.st_ino, old.st_ino);
    // Folders whose names are the player's file names are nobody else's to list.
    for (const QString& folder : {share, backups, Backup::folderFor(backups, path)})
        QCOMPARE(int(modeOf(folder)), 0700);
#endif
}

// The first load backs up the -9 file, whose bytes differ from the editor's own fast packing. The
// second file then changes one header byte and keeps the length. It must get a copy of its own,
// making two.
void TestCycle::backupTellsEqualLengthsApart()
{
    // The newest copy counts as holding the file only when every byte agrees:
    // a version of the same length is a version of its own.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QString backups = QDir(fx.backupRoot).filePath(QStringLiteral("wallabrix"));
    // Packed with -9 on purpose, so that its bytes differ from what the cycle will write when it
    // packs again.
    const QByteArray first = compress(clearState(), {QStringLiteral("-9")});
    QVERIFY(writeFile(path, first));
    QVERIFY(fx.run(path, Operation::Load, {}, backups).ok());
    QCOMPARE(readFile(Backup::list(backups, path).last()), first);

    // Another program writes the first version back with another header time.
    QByteArray second = first;
    // Byte 4 is in the header's time field (see openKeepsTimesSaveStampsThem). The XOR changes it
    // and leaves the length and the content the same.
    second[4] = char(quint8(second[4]) ^ 0x5a);
    QVERIFY(second != first);
    QVERIFY(writeFile(path, second));
    const CycleResult result = fx.run(path, Operation::Load, {}, backups);

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QStringList copies = Backup::list(backups, path);
    QCOMPARE(copies.size(), 2);
    QCOMPARE(readFile(copies.last()), second);
}

// Six saves with Lives 1 to 6. versions[0] is the file as placed and versions[i] the file after
// save i. Save i backs up versions[i - 1], so six copies are made and the oldest is pruned.
void TestCycle::keepsFiveNewestBackups()
{
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));

    QList<QByteArray> versions{readFile(path)}; // versions[i]: the file after save i
    for (int save = 1; save <= 6; ++save) {
        const CycleResult result = fx.run(path, Operation::Save,
                                          counters(QString::number(save), QStringLiteral("42"), QStringLiteral("199")),
                                          fx.backupRoot);
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(byteAt(contentOf(path), Field::Lives), quint8(save));
        versions << readFile(path);
    }

    // Save i backed up versions[i-1]; the oldest, versions[0], has been dropped.
    const QStringList copies = Backup::list(fx.backupRoot, path);
    QCOMPARE(copies.size(), 5);
    // copies[i] must be versions[i + 1]: the list runs oldest first, and versions[1] to
    // versions[5] remain.
    for (int i = 0; i < 5; ++i)
        QCOMPARE(readFile(copies[i]), versions[i + 1]);
    for (const QString& copy : copies)
        QVERIFY(readFile(copy) != versions[0]);
    // Exactly five entries, so pruning removes the files themselves, not just their names from the
    // list.
    QCOMPARE(entriesOf(Backup::folderFor(fx.backupRoot, path)).size(), 5);
}

// Both rows make the backup root unusable, in two different ways.
void TestCycle::unwritableBackupsFail_data()
{
    QTest::addColumn<bool>("rootIsFile"); // else an immutable folder
    QTest::newRow("backup root is a file") << true;
    QTest::newRow("backup root cannot be written") << false;
}

// A save that cannot store its backup must fail without replacing the file. It also must not
// create anything in the backup root.
void TestCycle::unwritableBackupsFail()
{
    QFETCH(bool, rootIsFile);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    QString root = fx.backupRoot;
    if (rootIsFile) {
        root = QDir(fx.backupRoot).filePath(QStringLiteral("not a folder"));
        QVERIFY(writeFile(root, "a file where the backups should go"));
    }
    // Held in an optional so that only the folder row freezes the root, and that freeze lasts
    // until the function returns.
    std::optional<ImmutableFolder> frozen;
    if (!rootIsFile) {
        frozen.emplace(fx.backupRoot);
        if (!frozen->works())
            QSKIP("chattr +i is not available here, so a folder cannot be made unwritable for root");
    }

    const CycleResult result =
        fx.run(path, Operation::Save, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")), root);

    verifyFailedCleanly(fx, result, path, before);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    // The backup root holds only what the row itself put there.
    QCOMPARE(entriesOf(fx.backupRoot), rootIsFile ? QStringList{QStringLiteral("not a folder")} : QStringList());
}

// The leftover link shares the player's file's inode. The load finds its newest copy equal to the
// file and adds none, then packs the file anew. The save backs up that repacked version. The two
// copies are the link (the original) and the repacked file, with Lives still 7.
void TestCycle::backupLinkOfDiedSaveIsNoObstacle()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX hard links");
#else
    // A save that died after linking its backup and before replacing the file
    // leaves the player's file with a second name in its backup folder.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    const QString folder = Backup::folderFor(fx.backupRoot, path);
    QVERIFY(QDir().mkpath(folder));
    // The name follows the older timestamp pattern that backupsFollowTheirNumbersNotTheClock also
    // plants, so Backup::list counts it as a copy.
    const QString leftLink = QDir(folder).filePath(QStringLiteral("20010203-040506-000-01.sgm"));
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(leftLink).constData()), 0);

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result = fx.run(path, operation, counters(QStringLiteral("5"), QStringLiteral("42"), QStringLiteral("199")),
                                          fx.backupRoot);
        QVERIFY2(result.ok(), qPrintable(result.message));
    }
    QCOMPARE(byteAt(contentOf(path), Field::Lives), quint8(5));
    // The save kept the version it replaced; the left link still holds the original.
    const QStringList copies = Backup::list(fx.backupRoot, path);
    QCOMPARE(copies.size(), 2);
    QCOMPARE(readFile(copies.first()), before);
    QCOMPARE(byteAt(contentOf(copies.last()), Field::Lives), quint8(7));
    // The file still has content: neither cycle emptied it while replacing the file through its
    // second name.
    QCOMPARE(QFileInfo(path).size() > 0, true);
#endif
}

// Two gzip members, the first holding the first 20000 bytes and the second the rest. Unpacking
// must join them, and the save must still check what it packed.
void TestCycle::severalMembersAreChecked()
{
    // The trailer at the end speaks only of the last member: the edited bytes
    // are then read to know what gzip was given.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(writeFile(path, compress(raw.left(20000)) + compress(raw.mid(20000))));

    const CycleResult result = fx.run(path, Operation::Save, counters(QStringLiteral("21"), QStringLiteral("42"), QStringLiteral("199")));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setByte(expected, Field::Lives, 21);
    QCOMPARE(contentOf(path), expected);
}

// Names at or just under the 255-byte limit. 251 + 4 = 255 bytes; 125 two-byte letters and "x.sgm"
// make 250 + 5 = 255.
void TestCycle::longNamesHaveBackups_data()
{
    QTest::addColumn<QString>("name");
    // 255 bytes is the longest name a file may have.
    QTest::newRow("255 ASCII bytes") << QString(251, QLatin1Char('n')) + QStringLiteral(".sgm");
    QTest::newRow("two-byte letters") << QString(125, QChar(0x00e9)) + QStringLiteral("x.sgm");
    // Four bytes each, two UTF-16 units, after one ASCII letter: the cut to
    // 200 bytes falls inside a character, and cutting between its two units
    // would leave half of it, which no file name can hold.
    QString clefs;
    // 62 clefs of four bytes each, plus "a" and ".sgm", give 1 + 248 + 4 = 253 bytes. After "a"
    // the characters end at bytes 197 and 201, so a cut at 200 falls inside the fiftieth clef.
    for (int n = 0; n < 62; ++n)
        clefs += QString::fromUcs4(U"\U0001D11E", 1);
    QTest::newRow("four-byte characters") << QStringLiteral("a") + clefs + QStringLiteral(".sgm");
}

void TestCycle::longNamesHaveBackups()
{
    QFETCH(QString, name);
    // Precondition: the name must fit in one file name, or the set-up itself would fail instead of
    // the backup.
    QCOMPARE(QFile::encodeName(name).size() <= 255, true);
    const QString path = fx.player(name);
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);

    const CycleResult result =
        fx.run(path, Operation::Save, counters(QStringLiteral("6"), QStringLiteral("42"), QStringLiteral("199")), fx.backupRoot);

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QStringList copies = Backup::list(fx.backupRoot, path);
    QCOMPARE(copies.size(), 1);
    QCOMPARE(readFile(copies.first()), before);
    const QString folder = QFileInfo(Backup::folderFor(fx.backupRoot, path)).fileName();
    QVERIFY(QFile::encodeName(folder).size() <= 255);
    // Whole characters only: the name reads back as it was made, and no
    // half of a character (which UTF-8 cannot hold) is left at the cut.
    const QStringList made = QDir(fx.backupRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QCOMPARE(made, QStringList{folder});
    QCOMPARE(QString::fromUtf8(folder.toUtf8()), folder);
    QVERIFY(!folder.contains(QChar(QChar::ReplacementCharacter)));
}

// The open row's text explains that opening rewrites the file; both save rows say only that it is
// read-only.
void TestCycle::readOnlyFileIsRefused_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("says");
    QTest::newRow("0444, load") << int(Operation::Load) << 0444 << "Wallabrix rewrites a save state when it opens it";
    QTest::newRow("0444, save") << int(Operation::Save) << 0444 << "it is read-only";
    QTest::newRow("0400, save") << int(Operation::Save) << 0400 << "it is read-only";
}

// A file with no write bit for its owner must be refused by both operations. Its mode must stay
// the same and no backup may be kept.
void TestCycle::readOnlyFileIsRefused()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX modes");
#else
    QFETCH(int, operation);
    QFETCH(int, mode);
    QFETCH(QString, says);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    const QByteArray before = readFile(path);

    const CycleResult result =
        fx.run(path, qint16(operation), counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")), fx.backupRoot);

    verifyFailedCleanly(fx, result, path, before);
    QVERIFY2(result.message.contains(says), qPrintable(result.message));
    QVERIFY2(result.message.contains(QStringLiteral("read-only")), qPrintable(result.message));
    QCOMPARE(int(modeOf(path)), mode);
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
#endif
}

// Runs the cycle as uid and gid 65534 through setpriv and CYCLE_RUNNER, twice (once each for "1"
// and "2"). Each run must exit with 1, name the other owner and leave the file as root's,
// unchanged.
void TestCycle::anotherUsersFileIsRefused()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX owners");
#else
    // The player here is "nobody", in folders they may write, on root's file
    // that anybody may write: replacing it would make it theirs.
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to play a second user");
    // Both folders become writable by anyone, so the refusal has to come from the file's owner and
    // not from folder permissions.
    for (const QString& dir : {fx.appDir, fx.playerDir})
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    // Writable by anyone, so permission bits alone would let the other user replace it.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    const QByteArray before = readFile(path);

    for (const char* operation : {"1", "2"}) {
        QProcess runner;
        runner.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                      QStringLiteral(CYCLE_RUNNER), fx.appDir, path, QLatin1String(operation),
                      QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")});
        QVERIFY(runner.waitForFinished(60000));
        // In a coverage build the runner, another user here, cannot write its counts and says so.
        QStringList lines = QString::fromLocal8Bit(runner.readAllStandardError()).split(QLatin1Char('\n'));
        lines.removeIf([](const QString& line) { return line.startsWith(QLatin1String("profiling:")); });
        const QString said = lines.join(QLatin1Char('\n'));
        QCOMPARE(runner.exitCode(), 1);
        QVERIFY2(said.contains(QStringLiteral("it belongs to another user")), qPrintable(said));
        QVERIFY2(toldFileNotChanged(said), qPrintable(said));
        QCOMPARE(readFile(path), before);
        QCOMPARE(QFileInfo(path).ownerId(), uint(0));
        QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    }
#endif
}

// Root saves a file that belongs to uid and gid 65534. Replacing it must keep owner, group and
// mode 0620, and not hand the file to root.
void TestCycle::keepsOwnerAndGroup()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX owners");
#else
    if (::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0620), 0);

    const CycleResult result = fx.run(path, Operation::Save, counters(QStringLiteral("12"), QStringLiteral("42"), QStringLiteral("199")));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(byteAt(contentOf(path), Field::Lives), quint8(12));
    QCOMPARE(QFileInfo(path).ownerId(), uint(65534));
    QCOMPARE(QFileInfo(path).groupId(), uint(65534));
    QCOMPARE(modeOf(path), mode_t(0620));
#endif
}

void TestCycle::changedMeanwhileIsNotOverwritten_data()
{
    // What another program does to the player's file (%FILE%) while gzip packs.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<QByteArray>("appended"); // what the file then holds after its old bytes
    QTest::newRow("written to") << "printf 'more' >> %FILE%" << QByteArray("more");
    // Rewrites the first byte in place and puts the old time back with touch. The size and
    // modification time match, and only the content differs.
    QTest::newRow("rewritten, same size and time")
        << "t=$(stat -c %y %FILE%); printf '\\037' | dd of=%FILE% bs=1 count=1 conv=notrunc 2>/dev/null; touch -d \"$t\" %FILE%"
        << QByteArray();
    QTest::newRow("only its time changed") << "touch -d '2001-02-03 04:05:06' %FILE%" << QByteArray();
    QTest::newRow("replaced by a new file") << "cp %FILE% %FILE%.new && mv %FILE%.new %FILE%" << QByteArray();
}

// After another program changes the file during packing, the save must fail, name the file and say
// it was left as the other program wrote it. It must neither overwrite the file nor back it up.
void TestCycle::changedMeanwhileIsNotOverwritten()
{
#ifndef Q_OS_UNIX
    QSKIP("shell-script stand-ins: POSIX only");
#else
    QFETCH(QString, meanwhile);
    QFETCH(QByteArray, appended);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    // The path is put in single quotes so that spaces in it survive the shell.
    meanwhile.replace(QStringLiteral("%FILE%"), QLatin1Char('\'') + path + QLatin1Char('\''));
    QVERIFY(fx.putCompressor(QStringLiteral("#!/bin/sh\nif [ \"$1\" = -1 ]; then %1; fi\nexec \"%GZIP%\" \"$@\"\n").arg(meanwhile)));

    const CycleResult result =
        fx.run(path, Operation::Save, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")), fx.backupRoot);

    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(result.message.contains(QStringLiteral("another program changed")), qPrintable(result.message));
    // Not "was not changed": it was, by the other program, and is left so.
    QVERIFY2(result.message.endsWith(QStringLiteral("Wallabrix left the file as the other program wrote it; "
                                                    "open it again to see what it holds now.")),
             qPrintable(result.message));
    QVERIFY(!result.message.contains(QStringLiteral("not changed")));
    QVERIFY(result.message.contains(QDir::toNativeSeparators(path)));
    const QByteArray now = readFile(path);
    // dd may change only the first byte; every other row must show the old bytes with the row's
    // appended text after them.
    if (meanwhile.contains(QStringLiteral("dd of=")))
        QCOMPARE(now.mid(1), before.mid(1));
    else
        QCOMPARE(now, before + appended);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    // No backup: the file was never replaced, so keeping one would push out an older version for
    // nothing.
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
#endif
}

void TestCycle::hugeStateIsRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    // 20 MiB of zeros packs into a small file, more than the 16 MiB the unpacking message in
    // brokenCompressorFails_data names as its ceiling.
    const QByteArray bomb = compress(QByteArray(20 * 1024 * 1024, '\0'));
    QTest::newRow("its trailer says so") << bomb;
    // Two members: the trailer at the end speaks only of the small second one.
    QTest::newRow("its trailer hides it") << bomb + compress(clearState());
    // The file itself is one byte over GZIP::OutputCeiling. Only its first ten bytes are a header;
    // the rest is 'x'.
    QByteArray huge(GZIP::OutputCeiling + 1, 'x');
    huge.replace(0, 10, QByteArray("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
    QTest::newRow("the file itself is past the ceiling") << huge;
}

// Each row must be refused as far too large before any compressor runs, by both operations, and
// leave only the compressor in the editor's folder.
void TestCycle::hugeStateIsRefused()
{
#ifndef Q_OS_UNIX
    QSKIP("a shell-script stand-in: POSIX only");
#else
    QFETCH(QByteArray, file);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(path, file));
    // Refused before gzip is even started: it would unpack the bomb first.
    const QString started = fx.player(QStringLiteral("gzip was started"));
    // shellQuoted makes the marker path one shell word, since the player's folder may hold spaces.
    QVERIFY(fx.putCompressor(QStringLiteral("#!/bin/sh\n: > %1\nexec \"%GZIP%\" \"$@\"\n")
                                 .arg(QString::fromUtf8(shellQuoted(started)))));

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result =
            fx.run(path, operation, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")));

        verifyFailedCleanly(fx, result, path, file, QStringLiteral("far larger than a save state"));
        QVERIFY(!QFileInfo::exists(started));
        QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
    }
#endif
}

namespace {
// What is found at the lock's name: a link to a file not there yet, a folder, a FIFO.
enum class Planted { Link, Folder, Fifo };
}
// Needed so that addColumn<Planted> and QFETCH can carry the enum through QVariant.
Q_DECLARE_METATYPE(Planted)

void TestCycle::lockPathIsNotFollowed_data()
{
    QTest::addColumn<Planted>("planted");
    QTest::newRow("link planted at the lock's name") << Planted::Link;
    QTest::newRow("folder at the lock's name") << Planted::Folder;
    QTest::newRow("FIFO at the lock's name") << Planted::Fifo;
}

// Puts a link, a folder or a FIFO where the lock file belongs. The load must fail without changing
// the file, and it must not have created the link's target.
void TestCycle::lockPathIsNotFollowed()
{
#ifndef Q_OS_UNIX
    QSKIP("QFile::link makes shortcuts on Windows");
#else
    QFETCH(Planted, planted);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    const QString target = fx.player(QStringLiteral("planted"));
    // Encoded once for mkfifo, which takes a native path.
    const QByteArray lock = QFile::encodeName(fx.staging(lockName()));
    switch (planted) {
    case Planted::Link:
        QVERIFY(QFile::link(target, fx.staging(lockName())));
        break;
    case Planted::Folder:
        QVERIFY(QDir().mkdir(fx.staging(lockName())));
        break;
    case Planted::Fifo:
        QCOMPARE(::mkfifo(lock.constData(), 0644), 0);
        break;
    }

    const CycleResult result = fx.run(path, Operation::Load);

    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    QCOMPARE(readFile(path), before);
    // The link points to a name that does not exist yet, so opening the lock through it would have
    // created that file.
    QVERIFY2(!QFileInfo::exists(target), "the lock followed a planted link");
    if (planted == Planted::Fifo)
        QVERIFY2(result.message.contains(QStringLiteral("is not an ordinary file")), qPrintable(result.message));
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
#endif
}

// Backups far in the future (one with the older name pattern, four numbered 000001 to 000004) must
// not outrank the new copy. It is numbered 000005, and with six copies the older-pattern one is
// dropped.
void TestCycle::backupsFollowTheirNumbersNotTheClock()
{
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    // Copies dated in the future, as after the clock was set back: an older
    // editor's name first, then numbered ones.
    const QDir folder(Backup::folderFor(fx.backupRoot, path));
    QVERIFY(QDir().mkpath(folder.path()));
    const QStringList planted{QStringLiteral("20991231-235959-999-01.sgm"), QStringLiteral("000001-20991231T235959Z.sgm"),
                              QStringLiteral("000002-20991231T235959Z.sgm"), QStringLiteral("000003-20991231T235959Z.sgm"),
                              QStringLiteral("000004-20991231T235959Z.sgm")};
    for (const QString& name : planted)
        QVERIFY(writeFile(folder.filePath(name), name.toUtf8()));

    const CycleResult result = fx.run(path, Operation::Save, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")),
                                      fx.backupRoot);

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QStringList copies = Backup::list(fx.backupRoot, path);
    QCOMPARE(copies.size(), 5);
    // The version just replaced is the newest and kept; the older editor's copy went first.
    QCOMPARE(readFile(copies.last()), before);
    QVERIFY2(QFileInfo(copies.last()).fileName().startsWith(QStringLiteral("000005-")), qPrintable(copies.last()));
    QVERIFY(!QFileInfo::exists(folder.filePath(planted.first())));
    // copies[0] to copies[3] are the planted 000001 to 000004, in order, and copies[4] is the new
    // 000005.
    for (int n = 1; n < planted.size(); ++n)
        QCOMPARE(QFileInfo(copies[n - 1]).fileName(), planted[n]);
}

// A partial copy from a save that was killed must not count as a backup. The next save makes a
// full copy and clears the partial one.
void TestCycle::killedBackupCopyIsNoBackup()
{
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    // What a save killed while copying its backup leaves.
    const QDir folder(Backup::folderFor(fx.backupRoot, path));
    QVERIFY(QDir().mkpath(folder.path()));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("copy.partial")), before.left(64)));
    // Before the save, the partial file is already not listed as a copy.
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());

    const CycleResult result = fx.run(path, Operation::Save, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")),
                                      fx.backupRoot);

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QStringList copies = Backup::list(fx.backupRoot, path);
    QCOMPARE(copies.size(), 1);
    QCOMPARE(readFile(copies.first()), before);
    QCOMPARE(entriesOf(folder.path()), QStringList{QFileInfo(copies.first()).fileName()});
}

// The backup folder, even one that already exists and is open to all, ends as 0700. The copy gives
// group and others no permission bits.
void TestCycle::backupFolderIsPrivate()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX modes");
#else
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    // An existing folder left open to others is closed too.
    const QString folder = Backup::folderFor(fx.backupRoot, path);
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);

    const CycleResult result = fx.run(path, Operation::Save, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")),
                                      fx.backupRoot);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(modeOf(folder), mode_t(0700));
    const QStringList copies = Backup::list(fx.backupRoot, path);
    QCOMPARE(copies.size(), 1);
    // The & 0077 mask keeps only the group and other bits, which must all be clear.
    QVERIFY((modeOf(copies.first()) & 0077) == 0);
#endif
}

// Two files named slot.sgm in different folders. The second is saved once; the first is then saved
// six times, which prunes its own copies to five. The second's single copy must be untouched.
void TestCycle::sameNamesKeepApartInBackups()
{
    // slot.sgm in two folders: pruning one's copies must never touch the other's.
    const QString first = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(QDir(fx.playerDir).mkdir(QStringLiteral("other")));
    const QString second = fx.player(QStringLiteral("other/slot.sgm"));
    QVERIFY(fx.putState(first, clearState()));
    QVERIFY(fx.putState(second, clearState(Field::MinimumSize + 64, 1, 1, 1)));
    const QByteArray secondBefore = readFile(second);
    QVERIFY(fx.run(second, Operation::Save, counters(QStringLiteral("2"), QStringLiteral("2"), QStringLiteral("2")),
                   fx.backupRoot).ok());

    for (int save = 1; save <= 6; ++save)
        QVERIFY(fx.run(first, Operation::Save, counters(QString::number(save), QStringLiteral("42"), QStringLiteral("199")),
                       fx.backupRoot).ok());

    QVERIFY(Backup::folderFor(fx.backupRoot, first) != Backup::folderFor(fx.backupRoot, second));
    QCOMPARE(Backup::list(fx.backupRoot, first).size(), 5);
    const QStringList kept = Backup::list(fx.backupRoot, second);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(readFile(kept.first()), secondBefore);
}

void TestCycle::keepsAccessListAndAttributes_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("load") << int(Operation::Load);
    QTest::newRow("save") << int(Operation::Save);
}

// A cycle must keep an extended attribute and an access-list entry that the file had. It is
// skipped where the file system or the acl tools do not support them.
void TestCycle::keepsAccessListAndAttributes()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX access lists and extended attributes");
#else
    QFETCH(int, operation);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray file = QFile::encodeName(path);
    const QByteArray tag("kept across saves");
    if (::setxattr(file.constData(), "user.wallabrix.test", tag.constData(), size_t(tag.size()), 0) != 0)
        QSKIP("this file system keeps no extended attributes");
    const QString setfacl = QStandardPaths::findExecutable(QStringLiteral("setfacl"));
    const QString getfacl = QStandardPaths::findExecutable(QStringLiteral("getfacl"));
    if (setfacl.isEmpty() || getfacl.isEmpty())
        QSKIP("setfacl and getfacl (package acl) are not installed");
    // Shared with another user through the access list; the group itself may only read.
    QCOMPARE(::chmod(file.constData(), 0640), 0);
    // Under a POSIX access list the mode's group bits show the list's mask. After this call the
    // mode is read fresh instead of being assumed to be 0640.
    QCOMPARE(QProcess::execute(setfacl, {QStringLiteral("-m"), QStringLiteral("u:65534:rw"), path}), 0);
    // The flags drop the header comment and give numeric ids and the path as given, so two
    // listings of the same list compare equal as plain text.
    auto acl = [&] {
        QProcess p;
        p.start(getfacl, {QStringLiteral("--omit-header"), QStringLiteral("--absolute-names"), QStringLiteral("--numeric"), path});
        p.waitForFinished();
        return p.readAllStandardOutput();
    };
    const QByteArray aclBefore = acl();
    QVERIFY2(aclBefore.contains("user:65534:rw-"), aclBefore.constData());
    const mode_t modeBefore = modeOf(path);

    const CycleResult result = fx.run(path, qint16(operation), counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(acl(), aclBefore);
    QCOMPARE(modeOf(path), modeBefore);
    // getxattr returns -1 on failure. qMax turns that into an empty value, which fails the
    // comparison instead of building an array from a negative length.
    char value[64] = {};
    const ssize_t n = ::getxattr(file.constData(), "user.wallabrix.test", value, sizeof value);
    QCOMPARE(QByteArray(value, int(qMax<ssize_t>(n, 0))), tag);
#endif
}

void TestCycle::openKeepsTimesSaveStampsThem_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<bool>("kept"); // else the time of the save
    QTest::newRow("open") << int(Operation::Load) << true;
    QTest::newRow("save") << int(Operation::Save) << false;
}

// An open must keep both the modification time and the time in the gzip header; a save must stamp
// both with the current time.
void TestCycle::openKeepsTimesSaveStampsThem()
{
    QFETCH(int, operation);
    QFETCH(bool, kept);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QDateTime then = QDateTime::fromString(QStringLiteral("2001-02-03T04:05:06Z"), Qt::ISODate);
    QVERIFY(setModificationTime(path, then));
    // One second earlier than now, so that a time stored only to the second still counts as at or
    // after the start.
    const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-1);

    const CycleResult result = fx.run(path, qint16(operation), counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")));

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QDateTime now = QFileInfo(path).lastModified().toUTC();
    const QByteArray gz = readFile(path);
    QVERIFY(gz.size() > 8);
    // gzip's header keeps the time in seconds at bytes 4 to 7.
    const qint64 headerTime = qint64(quint8(gz[4])) | qint64(quint8(gz[5])) << 8 | qint64(quint8(gz[6])) << 16
        | qint64(quint8(gz[7])) << 24;
    if (kept) {
        QCOMPARE(now, then);
        QCOMPARE(headerTime, then.toSecsSinceEpoch());
    } else {
        QVERIFY2(now >= started, qPrintable(now.toString(Qt::ISODate)));
        QCOMPARE(headerTime, now.toSecsSinceEpoch());
    }
}

// The folder row's words leave out "it", because there the message names the folder instead of the
// file.
void TestCycle::chattrIsNamed_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<bool>("onFolder");
    QTest::addColumn<QString>("words");
    QTest::newRow("immutable file") << "+i" << false << "it is marked immutable (chattr +i)";
    QTest::newRow("append-only file") << "+a" << false << "it is marked append-only (chattr +a)";
    QTest::newRow("immutable folder") << "+i" << true << "is marked immutable (chattr +i)";
}

// Marks the file or its folder with chattr, then requires both operations to fail naming the
// attribute, not with a generic refusal. Without chattr or attribute support, it is skipped.
void TestCycle::chattrIsNamed()
{
#ifndef Q_OS_UNIX
    QSKIP("chattr: Linux only");
#else
    QFETCH(QString, flag);
    QFETCH(bool, onFolder);
    QFETCH(QString, words);
    const QString chattr = QStandardPaths::findExecutable(QStringLiteral("chattr"));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    const QString target = onFolder ? fx.playerDir : path;
    if (chattr.isEmpty() || QProcess::execute(chattr, {flag, target}) != 0)
        QSKIP("chattr cannot set attributes here (root on a file system that has them is needed)");
    // Clears the flag on every way out, failed checks included. An immutable file or folder could
    // not be removed by the next reset otherwise.
    const auto unset = qScopeGuard([&] { QProcess::execute(chattr, {QString(flag).replace('+', '-'), target}); });

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result = fx.run(path, operation, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")));
        verifyFailedCleanly(fx, result, path, before, words);
        QVERIFY2(!result.message.contains(QStringLiteral("does not let Wallabrix")), qPrintable(result.message));
    }
#endif
}

void TestCycle::gzipEnvironmentIsIgnored_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("GZIP keeps the input") << QByteArray("GZIP") << QByteArray("-k");
    QTest::newRow("GZIP_OPT packs hard") << QByteArray("GZIP_OPT") << QByteArray("-9 -k");
}

// The variable is set only while the cycle runs. The cycle's gzip must ignore it, so the file's
// content and the working folder come out as without it.
void TestCycle::gzipEnvironmentIsIgnored()
{
#ifndef Q_OS_UNIX
    QSKIP("a shell-script stand-in: POSIX only");
#else
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        qputenv(variable.constData(), value);
        const CycleResult result = fx.run(path, operation, counters(QStringLiteral("7"), QStringLiteral("42"), QStringLiteral("199")));
        // The test's own gzip runs without it.
        qunsetenv(variable.constData());
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(contentOf(path), raw);
        QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    }
#endif
}

// Two rows limit gzip, one with a hard limit as well; the third limit falls below the packed size,
// so the editor's own copy meets it first.
void TestCycle::ownFileSizeLimitIsNamed_data()
{
    QTest::addColumn<bool>("belowPacked"); // else between the packed and the unpacked size
    QTest::addColumn<bool>("hard");        // the hard limit too: in a cycle runner, as no process may raise it again
    QTest::addColumn<QString>("words");    // %1: the limit in KiB
    QTest::newRow("gzip meets it")
        << false << false << "the compressor was stopped by your own limit on the size of files (ulimit -f: %1 KiB)";
    QTest::newRow("gzip meets a hard limit")
        << false << true << "the compressor was stopped by your own limit on the size of files (ulimit -f: %1 KiB)";
    QTest::newRow("the editor's own copy meets it")
        << true << false << "File too large: your own limit on the size of files is %1 KiB (ulimit -f)";
}

// Lowers RLIMIT_FSIZE below the state's unpacked size, 442368 bytes, and requires a failure that
// names the limit in KiB. A soft limit is set in this process around fx.run; the hard one only in
// the child runner.
void TestCycle::ownFileSizeLimitIsNamed()
{
#ifndef Q_OS_UNIX
    QSKIP("the file-size limit: POSIX only");
#else
    QFETCH(bool, belowPacked);
    QFETCH(bool, hard);
    QFETCH(QString, words);
    // The user's own limit, below what the state unpacks to: whoever meets it
    // first, the editor itself must outlive it and name it.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState(442368)));
    const QByteArray before = readFile(path);
    // Below the packed size: half of it, in whole KiB. Otherwise 300 KiB (307200 bytes), which is
    // above the packed size but below 442368.
    const qint64 limitKiB = belowPacked ? before.size() / 2 / 1024 : 300;
    QVERIFY(limitKiB > 0 && limitKiB * 1024 < 442368);
    rlimit old{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit low = old;
    low.rlim_cur = rlim_t(limitKiB * 1024);
    if (hard) {
        QProcess runner;
        // The modifier runs in the child before CYCLE_RUNNER starts, so the lowered hard limit
        // binds the runner and its gzip but never this process.
        runner.setChildProcessModifier([limit = low.rlim_cur] {
            const rlimit both{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &both);
        });
        runner.start(QStringLiteral(CYCLE_RUNNER), {fx.appDir, path, QStringLiteral("1")});
        QVERIFY(runner.waitForFinished(60000));
        const QString said = QString::fromLocal8Bit(runner.readAllStandardError()).trimmed();
        QCOMPARE(runner.exitCode(), 1);
        QVERIFY2(said.contains(words.arg(limitKiB)), qPrintable(said));
        QVERIFY2(toldFileNotChanged(said, path), qPrintable(said));
        QCOMPARE(readFile(path), before);
        QCOMPARE(leftoverStaging(fx.appDir), QStringList());
        return;
    }
    // Only the soft limit is lowered here. The old limit is put back right after the cycle, before
    // any check, so a failing check cannot leave it set for later tests.
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const CycleResult result = fx.run(path, Operation::Load);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);

    verifyFailedCleanly(fx, result, path, before, words.arg(limitKiB));
    QVERIFY2(!result.message.contains(QStringLiteral("MiB")), qPrintable(result.message));
#endif
}

void TestCycle::compressorDiesWithEditor()
{
#ifndef Q_OS_WIN
    QSKIP("test_crash checks this on Linux, where the kernel ties the compressor to the editor");
#else
    // A compressor left running by a killed editor could write into the next
    // cycle's working files: the job object must end it with the editor.
    // Left alone, this one would end by itself after its sleep.
    const QString marker = fx.player(QStringLiteral("running"));
    QVERIFY(putStandIn(fx.compressor(), {QStringLiteral("pid ") + marker, QStringLiteral("sleep 30000")}));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);

    QProcess runner;
    runner.start(QStringLiteral(CYCLE_RUNNER), {fx.appDir, path, QStringLiteral("1")});
    QVERIFY(runner.waitForStarted(-1));
    QVERIFY2(QTest::qWaitFor([&] { return readFile(marker).endsWith('\n'); }, 60000), "the compressor never ran");
    runner.kill();
    QVERIFY(runner.waitForFinished(-1));
    const qint64 pid = readFile(marker).trimmed().toLongLong();
    QVERIFY(pid > 0);
    QVERIFY2(QTest::qWaitFor([pid] { return processGone(pid); }, 15000), "the compressor outlived the editor");
    QCOMPARE(readFile(path), before);
#endif
}

// Two modes: with exactly kHoldLock and a path, this program plays the lock-holding second editor;
// otherwise it runs TestCycle.
int main(int argc, char** argv)
{
    // Checked before any QCoreApplication exists, because holdLock makes its own and must not run
    // the tests.
    if (argc == 3 && qstrcmp(argv[1], kHoldLock) == 0)
        return holdLock(argc, argv);
    QCoreApplication app(argc, argv);
    TestCycle test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_cycle.moc"
