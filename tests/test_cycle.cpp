// The save-state cycle without any window: real gzip, real files, made here.

#include "savestate/backup.h"
#include "savestate/staginglock.h"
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
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace TestSupport;

namespace {

// Started with this argument and a lock path, the test program plays a second
// editor that holds the cycle's lock until its standard input closes.
const char kHoldLock[] = "--hold-lock";

QString canonical(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

// A state whose flags are all clear, so that any flag a save sets shows.
QByteArray clearState(qint64 size = Field::MinimumSize + 64, quint8 lives = 7, quint8 apples = 42, quint8 boxes = 199)
{
    QByteArray raw = makeState(size, lives, apples, boxes);
    setByte(raw, Field::TikiMan, 0);
    for (int n = 1; n <= Field::LevelCount; ++n)
        setByte(raw, Field::Level(n), 0);
    return raw;
}

SaveValues counters(const QString& lives, const QString& apples, const QString& boxes)
{
    SaveValues values;
    values.counters = {lives, apples, boxes};
    return values;
}

// The uncompressed content of a compressed file.
QByteArray contentOf(const QString& path)
{
    return decompress(readFile(path));
}

bool lockIsFree(const QString& appDir)
{
    StagingLock lock(QDir(appDir).filePath(lockName()));
    return lock.tryLock() == StagingLock::Result::Locked;
}

#ifdef Q_OS_UNIX
dev_t deviceOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
}

mode_t modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
}
#endif

bool setModificationTime(const QString& path, const QDateTime& when)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(when, QFileDevice::FileModificationTime);
}

// An editor's folder holding the real gzip, and separate folders for the
// player's files and for backups. Paths are canonical, as the cycle resolves them.
class Fixture
{
public:
    // Fresh folders and no messages; false when a folder could not be made.
    bool reset()
    {
        m_app = std::make_unique<QTemporaryDir>();
        m_player = std::make_unique<QTemporaryDir>();
        m_backups = std::make_unique<QTemporaryDir>();
        messenger.messages.clear();
        appDir = canonical(m_app->path());
        playerDir = canonical(m_player->path());
        backupRoot = canonical(m_backups->path());
        return makeAppDir(*m_app) && m_player->isValid() && m_backups->isValid();
    }

    QString player(const QString& name) const { return QDir(playerDir).filePath(name); }
    QString staging(const QString& name) const { return QDir(appDir).filePath(name); }
    QString compressor() const { return staging(compressorName()); }

    // Writes raw as a player's save state, compressed by the real gzip.
    bool putState(const QString& path, const QByteArray& raw) const
    {
        const QByteArray gz = compress(raw);
        return !gz.isEmpty() && writeFile(path, gz);
    }

    // Puts the stand-in in place of gzip, following steps (see standin.cpp).
    bool putCompressor(const QStringList& steps) const { return putStandIn(compressor(), steps); }

    CycleResult run(const QString& path, qint16 operation, const SaveValues& values = {},
                    const QString& backups = QString())
    {
        return GZIPCode(path, operation, values, settingsFor(appDir, backups), messenger);
    }

    QString appDir;
    QString playerDir;
    QString backupRoot;
    RecordingMessenger messenger;

private:
    std::unique_ptr<QTemporaryDir> m_app;
    std::unique_ptr<QTemporaryDir> m_player;
    std::unique_ptr<QTemporaryDir> m_backups;
};

// A second editor as far as the lock goes: this program, holding the lock.
class OtherEditor
{
public:
    ~OtherEditor()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            m_process.waitForFinished();
        }
    }
    bool start(const QString& lockPath)
    {
        m_process.start(QCoreApplication::applicationFilePath(), {QLatin1String(kHoldLock), lockPath});
        return m_process.waitForStarted() && m_process.waitForReadyRead(60000)
            && m_process.readAllStandardOutput().startsWith("locked");
    }
    // Dies without unlocking, as an editor does when it is killed.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

int holdLock(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    StagingLock lock(QString::fromLocal8Bit(argv[2]));
    if (lock.tryLock() != StagingLock::Result::Locked)
        return 2;
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}

// After a failed cycle: the player's file is exactly what it was, no working
// file is left, and the message names the file and says it was not changed.
void verifyFailedCleanly(const Fixture& fx, const CycleResult& result, const QString& path, const QByteArray& before)
{
    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    QVERIFY(QFileInfo(path).isFile());
    QCOMPARE(readFile(path), before);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QVERIFY(!QFileInfo::exists(fx.staging(lockName())));
}

} // namespace

class TestCycle : public QObject
{
    Q_OBJECT

    // Made afresh before each test and each of its data rows.
    Fixture fx;

private slots:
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
    void onlySavesMakeBackups_data();
    void onlySavesMakeBackups();
    void keepsFiveNewestBackups();
    void unwritableBackupsFail_data();
    void unwritableBackupsFail();
    void backupLinkOfDiedSaveIsNoObstacle();
    void severalMembersAreChecked();
    void longNamesHaveBackups_data();
    void longNamesHaveBackups();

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
    void compressorDiesWithEditor();
};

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

void TestCycle::loadReadsCounters()
{
    QFETCH(int, lives);
    QFETCH(int, apples);
    QFETCH(int, boxes);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState(Field::MinimumSize + 64, quint8(lives), quint8(apples), quint8(boxes));
    QVERIFY(fx.putState(path, raw));

    const CycleResult result = fx.run(path, Operation::Load);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(result.loaded.lives, QString::number(lives));
    QCOMPARE(result.loaded.apples, QString::number(apples));
    QCOMPARE(result.loaded.boxes, QString::number(boxes));
    QCOMPARE(contentOf(path), raw);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
    QVERIFY(lockIsFree(fx.appDir));
    QVERIFY(fx.messenger.messages.isEmpty());
}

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
    QByteArray raw = makeState(Field::MinimumSize + 64, quint8(lives), quint8(apples), quint8(boxes));
    setByte(raw, Field::TikiMan, 0x01);
    setByte(raw, Field::Level(3), 0xff);
    setByte(raw, Field::Level(4), 0x01);
    QVERIFY(fx.putState(path, raw));

    const CycleResult load = fx.run(path, Operation::Load);
    QVERIFY2(load.ok(), qPrintable(load.message));
    SaveValues values;
    values.counters = load.loaded;
    const CycleResult save = fx.run(path, Operation::Save, values);

    QVERIFY2(save.ok(), qPrintable(save.message));
    QCOMPARE(contentOf(path), raw);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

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
    QTest::newRow("some levels") << "255" << "0" << "99" << false << ((1 << 0) | (1 << 4) | (1 << 11) | (1 << 19))
                                 << 255 << 0 << 99;
    QTest::newRow("every flag") << "5" << "6" << "7" << true << 0xfffff << 5 << 6 << 7;
}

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
        values.levels[n - 1] = levels & (1 << (n - 1));
        if (values.levels[n - 1])
            setByte(expected, Field::Level(n), 255);
    }

    const CycleResult result = fx.run(path, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QVERIFY(result.message.isEmpty());
    QCOMPARE(contentOf(path), expected);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    QVERIFY(lockIsFree(fx.appDir));
    QVERIFY(fx.messenger.messages.isEmpty());
}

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
    const qint64 position = level == 0 ? Field::TikiMan : Field::Level(level);
    QByteArray raw = clearState();
    setByte(raw, position, quint8(before));
    QVERIFY(fx.putState(path, raw));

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
    QByteArray raw = clearState();
    // Unticked levels that the file marks in other ways must keep their marks.
    for (int n = 1; n <= Field::LevelCount; ++n)
        setByte(raw, Field::Level(n), quint8(n % 3 == 0 ? 1 : 0));
    QVERIFY(fx.putState(path, raw));

    SaveValues values = counters(QStringLiteral("7"), QStringLiteral("42"), QStringLiteral("199"));
    values.levels[level - 1] = true;
    const CycleResult result = fx.run(path, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setByte(expected, Field::Level(level), 255);
    QCOMPARE(Field::Level(level), qint64(position));
    QCOMPARE(contentOf(path), expected);
}

void TestCycle::otherOperationCodes_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("3") << 3;
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
    QTest::newRow("largest") << 32767;
    QTest::newRow("smallest") << -32768;
}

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
    const CycleResult result = fx.run(path, qint16(operation), values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QVERIFY(result.loaded.lives.isEmpty() && result.loaded.apples.isEmpty() && result.loaded.boxes.isEmpty());
    // The whole cycle ran: the file was recompressed by the editor's gzip.
    QVERIFY(readFile(path) != gz);
    QCOMPARE(storedName(readFile(path)), std::optional<QByteArray>("sgm.sgd"));
    QCOMPARE(contentOf(path), raw);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QVERIFY(fx.messenger.messages.isEmpty());
}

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
    QVERIFY(storedName(readFile(path)).value_or(QByteArray()).isEmpty());

    const CycleResult result =
        fx.run(path, qint16(operation), counters(QStringLiteral("7"), QStringLiteral("42"), QStringLiteral("199")));

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QByteArray gz = readFile(path);
    QCOMPARE(storedName(gz), std::optional<QByteArray>("sgm.sgd")); // -N keeps the working file's name
    QCOMPARE(quint8(gz.at(8)), quint8(4));            // XFL 4: the fastest level, -1
    QCOMPARE(decompress(gz), raw);
}

void TestCycle::keepsPermissions_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("0640") << 0640;
    QTest::newRow("0600") << 0600;
    QTest::newRow("0604") << 0604;
    QTest::newRow("0755") << 0755;
}

void TestCycle::keepsPermissions()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX modes");
#else
    QFETCH(int, mode);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);

    const CycleResult result = fx.run(path, Operation::Save, counters(QStringLiteral("1"), QString(), QString()));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(byteAt(contentOf(path), Field::Lives), quint8(1));
    QCOMPARE(int(modeOf(path)), mode);
#endif
}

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
    const QString base = besideEditor ? fx.appDir : fx.playerDir;
    const QString full = QDir(base).filePath(name);
    const QString folder = QFileInfo(full).absolutePath();
    QVERIFY(QDir().mkpath(folder));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(full, raw));

    const ProcessStateGuard restore;
    if (relative)
        QVERIFY(QDir::setCurrent(base));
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
    QCOMPARE(entriesOf(folder, editorFiles), QStringList{QFileInfo(full).fileName()});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

void TestCycle::symbolicLinkStaysLink()
{
#ifndef Q_OS_UNIX
    QSKIP("QFile::link makes a shortcut on Windows, not a link");
#endif
    QVERIFY(QDir(fx.playerDir).mkdir(QStringLiteral("real")));
    const QString target = fx.player(QStringLiteral("real/slot.sgm"));
    const QString link = fx.player(QStringLiteral("link.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(target, raw));
    QVERIFY(QFile::link(target, link));

    SaveValues values = counters(QStringLiteral("8"), QStringLiteral("42"), QStringLiteral("199"));
    values.levels[1] = true;
    const CycleResult result = fx.run(link, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    QByteArray expected = raw;
    setByte(expected, Field::Lives, 8);
    setByte(expected, Field::Level(2), 255);
    QCOMPARE(contentOf(target), expected);
    QCOMPARE(entriesOf(fx.player(QStringLiteral("real"))), QStringList{QStringLiteral("slot.sgm")});
}

void TestCycle::shortestStateIsAccepted()
{
    // The last level flag is the last byte the editor needs.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState(Field::MinimumSize);
    QCOMPARE(raw.size(), qsizetype(Field::MinimumSize));
    QVERIFY(fx.putState(path, raw));

    const CycleResult load = fx.run(path, Operation::Load);
    QVERIFY2(load.ok(), qPrintable(load.message));
    QCOMPARE(load.loaded.boxes, QStringLiteral("199"));
    SaveValues values;
    values.counters = load.loaded;
    values.levels[Field::LevelCount - 1] = true;
    const CycleResult save = fx.run(path, Operation::Save, values);

    QVERIFY2(save.ok(), qPrintable(save.message));
    QByteArray expected = raw;
    setByte(expected, Field::Level(20), 255);
    QCOMPARE(contentOf(path), expected);
    QCOMPARE(quint8(expected.back()), quint8(255));
}

void TestCycle::leftoversAreCleared_data()
{
    QTest::addColumn<bool>("danglingLinks"); // else ordinary files
    QTest::newRow("files") << false;
#ifdef Q_OS_UNIX // QFile::link makes shortcuts on Windows
    QTest::newRow("links to nothing") << true;
#endif
}

void TestCycle::leftoversAreCleared()
{
    QFETCH(bool, danglingLinks);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));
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
}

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

void TestCycle::saveAcrossVolumes()
{
#ifndef Q_OS_UNIX
    QSKIP("needs a second file system found by device number");
#else
    QString other;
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
    QTemporaryDir away(QDir(other).filePath(QStringLiteral("wallabrix-XXXXXX")));
    QVERIFY(away.isValid());
    const QString path = QDir(canonical(away.path())).filePath(QStringLiteral("slot.sgm"));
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
    QCOMPARE(entriesOf(canonical(away.path())), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
#endif
}

void TestCycle::badFileFails_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("operation");

    const QByteArray gz = compress(clearState());
    QByteArray badCrc = gz;
    badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 0x5a);
    const struct { const char* name; QByteArray file; } cases[] = {
        {"not gzip", QByteArrayLiteral("this is no save state\n")},
        {"uncompressed state", clearState()},
        {"truncated gzip", gz.left(gz.size() / 2)},
        {"gzip without its trailer", gz.chopped(8)},
        {"damaged checksum", badCrc},
        {"empty file", QByteArray()},
        {"state one byte short", compress(clearState(Field::MinimumSize - 1))},
        {"state of one byte", compress(QByteArray(1, '\x07'))},
        {"empty state", compress(QByteArray())},
    };
    for (const auto& c : cases) {
        QTest::addRow("%s, load", c.name) << c.file << int(Operation::Load);
        QTest::addRow("%s, save", c.name) << c.file << int(Operation::Save);
    }
}

void TestCycle::badFileFails()
{
    QFETCH(QByteArray, file);
    QFETCH(int, operation);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(path, file));

    SaveValues values = counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"));
    values.levels.fill(true);
    const CycleResult result = fx.run(path, qint16(operation), values);

    verifyFailedCleanly(fx, result, path, file);
    QVERIFY(fx.messenger.messages.isEmpty());
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
}

namespace {
enum class PathKind { Missing, Folder, DanglingLink, HardLinked };
}
Q_DECLARE_METATYPE(PathKind)

void TestCycle::badPathFails_data()
{
    QTest::addColumn<PathKind>("kind");
    QTest::addColumn<int>("operation");
    const struct { const char* name; PathKind kind; } cases[] = {
        {"missing file", PathKind::Missing},
        {"folder", PathKind::Folder},
#ifdef Q_OS_UNIX // QFile::link makes shortcuts on Windows
        {"link to nothing", PathKind::DanglingLink},
#endif
        {"hard-linked file", PathKind::HardLinked},
    };
    for (const auto& c : cases) {
        QTest::addRow("%s, load", c.name) << c.kind << int(Operation::Load);
        QTest::addRow("%s, save", c.name) << c.kind << int(Operation::Save);
    }
}

void TestCycle::badPathFails()
{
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
        QVERIFY(hardLink(path, otherName));
        break;
    }
    const QStringList before = entriesOf(fx.playerDir);

    const CycleResult result = fx.run(path, qint16(operation), counters(QStringLiteral("1"), QString(), QString()));

    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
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
    }
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QVERIFY(fx.messenger.messages.isEmpty());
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

    const QStringList packOnly{"d gzip", "d exit 0"};
    QTest::newRow("missing") << Compressor::Missing << QStringList() << true << true;
#ifdef Q_OS_UNIX // Windows runs a program without an execute bit
    QTest::newRow("not executable") << Compressor::Real << QStringList() << false << true;
#endif
    QTest::newRow("exits with an error") << Compressor::StandIn << QStringList{"exit 1"} << true << false;
    QTest::newRow("exits 0 and leaves nothing") << Compressor::StandIn << QStringList{"exit 0"} << true << false;
    QTest::newRow("killed") << Compressor::StandIn << QStringList{"crash"} << true << false;
    QTest::newRow("unpacking keeps the packed file")
        << Compressor::StandIn << QStringList{"d gzip-to %U -dc %T", "d exit 0", "gzip"} << true << false;
    QTest::newRow("unpacks but reports an error") << Compressor::StandIn << QStringList{"gzip", "d exit 2"} << true << false;
    QTest::newRow("packs but reports an error") << Compressor::StandIn << packOnly + QStringList{"gzip", "exit 2"} << true << false;
    QTest::newRow("packing fails") << Compressor::StandIn << packOnly + QStringList{"exit 1"} << true << false;
    QTest::newRow("packing leaves nothing") << Compressor::StandIn << packOnly + QStringList{"exit 0"} << true << false;
    QTest::newRow("packing keeps the unpacked file")
        << Compressor::StandIn << packOnly + QStringList{"gzip-to %T.gz -c %T"} << true << false;
    // Compressors that exit 0 and lie about what they wrote.
    QTest::newRow("unpacking changes a byte")
        << Compressor::StandIn << QStringList{"d gzip", "d poke %U 100 255", "d exit 0", "gzip"} << true << false;
    QTest::newRow("packing leaves an empty file")
        << Compressor::StandIn << packOnly + QStringList{"empty %T.gz", "remove %T"} << true << false;
    QTest::newRow("packing leaves a truncated file")
        << Compressor::StandIn << packOnly + QStringList{"gzip", "cut %T.gz 300"} << true << false;
    QTest::newRow("packing packs other bytes")
        << Compressor::StandIn << packOnly + QStringList{"pack-head %T 34720 %T.gz", "remove %T"} << true << false;
    QTest::newRow("packing swaps the trailer")
        << Compressor::StandIn << packOnly + QStringList{"gzip", "swap-trailer %T.gz"} << true << false;
}

void TestCycle::brokenCompressorFails()
{
    QFETCH(Compressor, compressor);
    QFETCH(QStringList, steps);
    QFETCH(bool, executable);
    QFETCH(bool, runnerSpeaks);
    switch (compressor) {
    case Compressor::Missing:
        QVERIFY(QFile::remove(fx.compressor()));
        break;
    case Compressor::Real:
        break;
    case Compressor::StandIn:
        QVERIFY(fx.putCompressor(steps));
        break;
    }
    if (!executable)
        QVERIFY(QFile::setPermissions(fx.compressor(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        fx.messenger.messages.clear();
        const CycleResult result =
            fx.run(path, operation, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")));

        verifyFailedCleanly(fx, result, path, before);
        if (runnerSpeaks) {
            QCOMPARE(fx.messenger.messages.size(), 1);
            QCOMPARE(fx.messenger.count(QStringLiteral("An unexpected error occured.")), 1);
            QCOMPARE(fx.messenger.messages.first().style, MsgStyle::Plain);
            QVERIFY(result.message != fx.messenger.messages.first().text);
        } else {
            QVERIFY(fx.messenger.messages.isEmpty());
        }
        QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    }
}

void TestCycle::unwritableFolderFails_data()
{
    QTest::addColumn<bool>("editorsFolder"); // else the player's folder
    QTest::addColumn<int>("operation");
    QTest::newRow("player's folder, load") << false << int(Operation::Load);
    QTest::newRow("player's folder, save") << false << int(Operation::Save);
    QTest::newRow("editor's folder, load") << true << int(Operation::Load);
    QTest::newRow("editor's folder, save") << true << int(Operation::Save);
}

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
    const CycleResult result = fx.run(path, qint16(operation),
                                      counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")),
                                      fx.backupRoot);

    verifyFailedCleanly(fx, result, path, before);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
    QVERIFY(fx.messenger.messages.isEmpty());
    // A save that could not replace the file keeps no copy that would push out an older one.
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
}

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
        QCOMPARE(leftoverStaging(fx.appDir), (QStringList{QStringLiteral("sgm.gz"), QStringLiteral("sgm")}));
        QVERIFY(fx.messenger.messages.isEmpty());
    }
}

void TestCycle::playerFileNamedLikeWorkingFile_data()
{
    QTest::addColumn<QString>("name");
    const QStringList names = stagingNames() << lockName();
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << name;
}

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

void TestCycle::counterOutOfRangeIsRefused_data()
{
    QTest::addColumn<int>("field"); // 0 lives, 1 apples, 2 boxes
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("refused");

    const char* const names[] = {"Lives", "Apples", "Boxes"};
    for (int field = 0; field < 3; ++field) {
        for (const char* text : {"-1", "256", "1e3", "255.5"})
            QTest::addRow("%s %s", names[field], text) << field << QString::fromLatin1(text) << true;
        // The same set-up with a storable number does start the compressor.
        QTest::addRow("%s 255 is stored", names[field]) << field << QStringLiteral("255") << false;
    }
}

void TestCycle::counterOutOfRangeIsRefused()
{
    QFETCH(int, field);
    QFETCH(QString, text);
    QFETCH(bool, refused);
    const QString marker = fx.staging(QStringLiteral("gzip-ran"));
    QVERIFY(fx.putCompressor({QStringLiteral("empty ") + marker, QStringLiteral("gzip")}));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QDateTime stamp(QDate(2001, 2, 3), QTime(4, 5, 6));
    QVERIFY(setModificationTime(path, stamp));
    const QByteArray before = readFile(path);

    QString texts[3] = {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    texts[field] = text;
    SaveValues values = counters(texts[0], texts[1], texts[2]);
    values.tikiMan = true;
    const CycleResult result = fx.run(path, Operation::Save, values);

    if (!refused) {
        QVERIFY2(result.ok(), qPrintable(result.message));
        QVERIFY(QFileInfo::exists(marker));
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
    QVERIFY(fx.messenger.messages.isEmpty());
}

void TestCycle::onlySavesMakeBackups_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<bool>("backedUp");
    QTest::newRow("save") << int(Operation::Save) << true;
    QTest::newRow("load") << int(Operation::Load) << false;
    QTest::newRow("operation 3") << 3 << false;
}

void TestCycle::onlySavesMakeBackups()
{
    QFETCH(int, operation);
    QFETCH(bool, backedUp);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));
    const QByteArray before = readFile(path);

    const CycleResult result = fx.run(path, qint16(operation),
                                      counters(QStringLiteral("4"), QStringLiteral("42"), QStringLiteral("199")),
                                      fx.backupRoot);

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QStringList copies = Backup::list(fx.backupRoot, path);
    if (!backedUp) {
        QCOMPARE(copies, QStringList());
        QCOMPARE(entriesOf(fx.backupRoot), QStringList());
        return;
    }
    QCOMPARE(copies.size(), 1);
    QCOMPARE(QFileInfo(copies.first()).absolutePath(), Backup::folderFor(fx.backupRoot, path));
    QCOMPARE(readFile(copies.first()), before);
    QByteArray expected = raw;
    setByte(expected, Field::Lives, 4);
    QCOMPARE(contentOf(path), expected);
}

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
    for (int i = 0; i < 5; ++i)
        QCOMPARE(readFile(copies[i]), versions[i + 1]);
    for (const QString& copy : copies)
        QVERIFY(readFile(copy) != versions[0]);
    QCOMPARE(entriesOf(Backup::folderFor(fx.backupRoot, path)).size(), 5);
}

void TestCycle::unwritableBackupsFail_data()
{
    QTest::addColumn<bool>("rootIsFile"); // else an immutable folder
    QTest::newRow("backup root is a file") << true;
    QTest::newRow("backup root cannot be written") << false;
}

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
    QCOMPARE(entriesOf(fx.backupRoot), rootIsFile ? QStringList{QStringLiteral("not a folder")} : QStringList());
}

void TestCycle::backupLinkOfDiedSaveIsNoObstacle()
{
    // A save that died after linking its backup and before replacing the file
    // leaves the player's file with a second name in its backup folder.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    const QString folder = Backup::folderFor(fx.backupRoot, path);
    QVERIFY(QDir().mkpath(folder));
    const QString leftLink = QDir(folder).filePath(QStringLiteral("20010203-040506-000-01.sgm"));
    QVERIFY(hardLink(path, leftLink));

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
    QCOMPARE(QFileInfo(path).size() > 0, true);
}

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

void TestCycle::longNamesHaveBackups_data()
{
    QTest::addColumn<QString>("name");
    // 255 bytes is the longest name a file may have.
    QTest::newRow("255 ASCII bytes") << QString(251, QLatin1Char('n')) + QStringLiteral(".sgm");
    QTest::newRow("two-byte letters") << QString(125, QChar(0x00e9)) + QStringLiteral("x.sgm");
}

void TestCycle::longNamesHaveBackups()
{
    QFETCH(QString, name);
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
    QVERIFY(QFile::encodeName(QFileInfo(Backup::folderFor(fx.backupRoot, path)).fileName()).size() <= 255);
}

void TestCycle::readOnlyFileIsRefused_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("says");
    QTest::newRow("0444, load") << int(Operation::Load) << 0444 << "Wallabrix rewrites a save state when it opens it";
    QTest::newRow("0444, save") << int(Operation::Save) << 0444 << "it is read-only";
    QTest::newRow("0400, save") << int(Operation::Save) << 0400 << "it is read-only";
}

void TestCycle::readOnlyFileIsRefused()
{
    QFETCH(int, operation);
    QFETCH(int, mode);
    QFETCH(QString, says);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QVERIFY(setMode(path, mode));
    const QByteArray before = readFile(path);

    const CycleResult result =
        fx.run(path, qint16(operation), counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")), fx.backupRoot);

    verifyFailedCleanly(fx, result, path, before);
    QVERIFY2(result.message.contains(says), qPrintable(result.message));
    QVERIFY2(result.message.contains(QStringLiteral("read-only")), qPrintable(result.message));
#ifdef Q_OS_UNIX
    QCOMPARE(int(modeOf(path)), mode);
#else
    QVERIFY(!QFileInfo(path).isWritable()); // the read-only attribute is still set
#endif
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
}

void TestCycle::anotherUsersFileIsRefused()
{
#ifndef Q_OS_UNIX
    QSKIP("POSIX owners and setpriv");
#else
    // The player here is "nobody", in folders they may write, on root's file
    // that anybody may write: replacing it would make it theirs.
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to play a second user");
    for (const QString& dir : {fx.appDir, fx.playerDir})
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    const QByteArray before = readFile(path);

    for (const char* operation : {"1", "2"}) {
        QProcess runner;
        runner.start(QStringLiteral("setpriv"),
                     {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                      QStringLiteral(CYCLE_RUNNER), fx.appDir, path, QLatin1String(operation),
                      QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")});
        QVERIFY(runner.waitForFinished(60000));
        const QString said = QString::fromLocal8Bit(runner.readAllStandardError());
        QCOMPARE(runner.exitCode(), 1);
        QVERIFY2(said.contains(QStringLiteral("it belongs to another user")), qPrintable(said));
        QVERIFY2(toldFileNotChanged(said), qPrintable(said));
        QCOMPARE(readFile(path), before);
        QCOMPARE(QFileInfo(path).ownerId(), uint(0));
        QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    }
#endif
}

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
    // What another program does to the player's file (%F) while gzip packs: a stand-in step.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<QByteArray>("appended"); // what the file then holds after its old bytes
    QTest::newRow("written to") << "append %F more" << QByteArray("more");
    QTest::newRow("rewritten, same size and time") << "rewrite-same-time %F" << QByteArray();
    QTest::newRow("only its time changed") << "set-time %F 2001-02-03T04:05:06" << QByteArray();
    QTest::newRow("replaced by a new file") << "replace-copy %F" << QByteArray();
}

void TestCycle::changedMeanwhileIsNotOverwritten()
{
    QFETCH(QString, meanwhile);
    QFETCH(QByteArray, appended);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    meanwhile.replace(QStringLiteral("%F"), path);
    QVERIFY(fx.putCompressor({QStringLiteral("p ") + meanwhile, QStringLiteral("gzip")}));

    const CycleResult result =
        fx.run(path, Operation::Save, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")), fx.backupRoot);

    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(result.message.contains(QStringLiteral("another program changed")), qPrintable(result.message));
    QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    const QByteArray now = readFile(path);
    if (meanwhile.startsWith(QStringLiteral("rewrite-same-time")))
        QCOMPARE(now.mid(1), before.mid(1));
    else
        QCOMPARE(now, before + appended);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
}

void TestCycle::hugeStateIsRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    const QByteArray bomb = compress(QByteArray(20 * 1024 * 1024, '\0'));
    QTest::newRow("its trailer says so") << bomb;
    // Two members: the trailer at the end speaks only of the small second one.
    QTest::newRow("its trailer hides it") << bomb + compress(clearState());
}

void TestCycle::hugeStateIsRefused()
{
    QFETCH(QByteArray, file);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(path, file));

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result =
            fx.run(path, operation, counters(QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")));

        verifyFailedCleanly(fx, result, path, file);
        QVERIFY2(result.message.contains(QStringLiteral("far larger than a save state")), qPrintable(result.message));
        QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
    }
}

void TestCycle::lockPathIsNotFollowed_data()
{
    QTest::addColumn<bool>("folder"); // else a link to a file that does not exist yet
#ifdef Q_OS_UNIX // QFile::link makes a shortcut on Windows, not a link
    QTest::newRow("link planted at the lock's name") << false;
#endif
    QTest::newRow("folder at the lock's name") << true;
}

void TestCycle::lockPathIsNotFollowed()
{
    QFETCH(bool, folder);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    const QString planted = fx.player(QStringLiteral("planted"));
    if (folder)
        QVERIFY(QDir().mkdir(fx.staging(lockName())));
    else
        QVERIFY(QFile::link(planted, fx.staging(lockName())));

    const CycleResult result = fx.run(path, Operation::Load);

    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    QCOMPARE(readFile(path), before);
    QVERIFY2(!QFileInfo::exists(planted), "the lock followed a planted link");
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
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
    QVERIFY(fx.putCompressor({QStringLiteral("pid ") + marker, QStringLiteral("sleep 30000")}));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);

    QProcess runner;
    runner.start(QStringLiteral(CYCLE_RUNNER), {fx.appDir, path, QStringLiteral("1")});
    QVERIFY(runner.waitForStarted());
    QVERIFY2(QTest::qWaitFor([&] { return readFile(marker).endsWith('\n'); }, 60000), "the compressor never ran");
    runner.kill();
    QVERIFY(runner.waitForFinished(-1));
    const qint64 pid = readFile(marker).trimmed().toLongLong();
    QVERIFY(pid > 0);
    QVERIFY2(QTest::qWaitFor([pid] { return processGone(pid); }, 15000), "the compressor outlived the editor");
    QCOMPARE(readFile(path), before);
#endif
}

int main(int argc, char** argv)
{
    if (argc == 3 && qstrcmp(argv[1], kHoldLock) == 0)
        return holdLock(argc, argv);
    QCoreApplication app(argc, argv);
    TestCycle test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_cycle.moc"
