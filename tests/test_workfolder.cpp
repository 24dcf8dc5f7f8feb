// Where the working files and the lock go: the program's folder when the
// player can write it, else a private per-user folder.

#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "savestate/staginglock.h"
#include "savestate/workfolder.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace TestSupport;

namespace {

#ifdef Q_OS_UNIX
int modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
#endif

// A program folder with the real gzip, a player's folder with one state, and
// a per-user cache whose folder for the editor does not exist yet.
struct Folders
{
    QTemporaryDir app, player, cache;
    QString appDir, state, perUser;

    bool make()
    {
        if (!makeAppDir(app) || !player.isValid() || !cache.isValid())
            return false;
        appDir = QFileInfo(app.path()).canonicalFilePath();
        state = QDir(QFileInfo(player.path()).canonicalFilePath()).filePath(QStringLiteral("slot.sgm"));
        perUser = QDir(QFileInfo(cache.path()).canonicalFilePath()).filePath(QStringLiteral("cache/wallabrix"));
        QByteArray raw = makeState(Field::MinimumSize + 64, 7, 42, 199);
        setByte(raw, Field::Level(4), 0);
        return writeFile(state, compress(raw));
    }

    CycleSettings settings(const QString& workDir) const
    {
        CycleSettings s;
        s.appDir = appDir;
        s.workDir = workDir;
        return s;
    }
};

} // namespace

class TestWorkFolder : public QObject
{
    Q_OBJECT

private slots:
    void workingFilesWhereWritable_data();
    void workingFilesWhereWritable();
    void noWritableFolderFails();
};

void TestWorkFolder::workingFilesWhereWritable_data()
{
    QTest::addColumn<bool>("appWritable");
    QTest::addColumn<int>("operation");
    QTest::newRow("writable program folder, load") << true << int(Operation::Load);
    QTest::newRow("writable program folder, save") << true << int(Operation::Save);
    QTest::newRow("unwritable program folder, load") << false << int(Operation::Load);
    QTest::newRow("unwritable program folder, save") << false << int(Operation::Save);
}

void TestWorkFolder::workingFilesWhereWritable()
{
    QFETCH(bool, appWritable);
    QFETCH(int, operation);
    Folders f;
    QVERIFY(f.make());
    std::optional<ImmutableFolder> frozen;
    if (!appWritable) {
        frozen.emplace(f.appDir);
        if (!frozen->works())
            QSKIP("chattr +i is not available here, so a folder cannot be made unwritable for root");
    }

    const QString work = chooseWorkFolder(f.appDir, f.perUser);
    QCOMPARE(work, appWritable ? f.appDir : f.perUser);
    if (appWritable) {
        QVERIFY2(!QFileInfo::exists(f.perUser), "the per-user folder is made only when it is needed");
    } else {
        QVERIFY(QFileInfo(f.perUser).isDir());
#ifdef Q_OS_UNIX // Windows gives a folder under the user's profile its owner's access alone
        QCOMPARE(modeOf(f.perUser), 0700);
#endif
    }

    // The lock lives in the chosen folder: holding it there keeps a cycle out.
    const QByteArray before = readFile(f.state);
    SaveValues values;
    values.counters = {QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5")};
    values.levels[3] = true;
    RecordingMessenger messenger;
    {
        StagingLock held(QDir(work).filePath(lockName()));
        QCOMPARE(held.tryLock(), StagingLock::Result::Locked);
        const CycleResult busy = GZIPCode(f.state, qint16(operation), values, f.settings(work), messenger);
        QCOMPARE(busy.status, CycleStatus::Failed);
        QVERIFY2(busy.message.contains(QStringLiteral("another Wallabrix")), qPrintable(busy.message));
        QCOMPARE(readFile(f.state), before);
    }

    // Working files are cleared in the chosen folder, so a leftover there goes.
    QVERIFY(writeFile(QDir(work).filePath(QStringLiteral("sgm.sgd")), "left from a killed run"));
    const CycleResult result = GZIPCode(f.state, qint16(operation), values, f.settings(work), messenger);
    QVERIFY2(result.ok(), qPrintable(result.message));
    QVERIFY(messenger.messages.isEmpty());
    const QByteArray after = decompress(readFile(f.state));
    if (operation == Operation::Load) {
        QCOMPARE(result.loaded.lives, QStringLiteral("7"));
        QCOMPARE(result.loaded.boxes, QStringLiteral("199"));
        QCOMPARE(byteAt(after, Field::Level(4)), quint8(0));
    } else {
        QCOMPARE(byteAt(after, Field::Lives), quint8(3));
        QCOMPARE(byteAt(after, Field::Boxes), quint8(5));
        QCOMPARE(byteAt(after, Field::Level(4)), quint8(255));
    }
    QCOMPARE(entriesOf(f.appDir), QStringList{compressorName()});
    if (!appWritable)
        QCOMPARE(entriesOf(f.perUser), QStringList());
}

void TestWorkFolder::noWritableFolderFails()
{
    Folders f;
    QVERIFY(f.make());
    const QString parent = QFileInfo(f.perUser).absolutePath();
    QVERIFY(QDir().mkpath(parent));
    const ImmutableFolder frozenApp(f.appDir);
    const ImmutableFolder frozenParent(parent);
    if (!frozenApp.works() || !frozenParent.works())
        QSKIP("chattr +i is not available here, so a folder cannot be made unwritable for root");

    const QString work = chooseWorkFolder(f.appDir, f.perUser);
    QCOMPARE(work, f.perUser);
    const QByteArray before = readFile(f.state);
    RecordingMessenger messenger;
    const CycleResult result = GZIPCode(f.state, Operation::Load, {}, f.settings(work), messenger);

    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(result.message.contains(QDir::toNativeSeparators(f.perUser)), qPrintable(result.message));
    QVERIFY2(toldFileNotChanged(result.message, f.state), qPrintable(result.message));
    QCOMPARE(readFile(f.state), before);
    QCOMPARE(entriesOf(f.appDir), QStringList{compressorName()});
}

QTEST_GUILESS_MAIN(TestWorkFolder)
#include "test_workfolder.moc"
