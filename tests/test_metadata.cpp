// The save-state cycle without any window, real gzip and real files made
// here: the backups of what it replaces, and what the player's file keeps
// besides its bytes (its path, its times).

#include "cyclesupport.h"
#include "files/backup.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

using namespace TestSupport;
using namespace CycleSupport;

// gzip's header keeps the time in seconds at bytes 4 to 7.
static qint64 headerTime(const QByteArray& gz)
{
    return qint64(quint8(gz[4])) | qint64(quint8(gz[5])) << 8 | qint64(quint8(gz[6])) << 16 | qint64(quint8(gz[7])) << 24;
}

class TestMetadata : public QObject
{
    Q_OBJECT

    // Made afresh before each test and each of its data rows.
    CycleFixture fx;

private slots:
    void init() { QVERIFY(fx.reset()); }

    // Where the file goes back to, and the lock around it.
    void returnsToItsPath_data();
    void returnsToItsPath();
    void lockOfKilledEditorIsTakenOver();

    // Backups of what a cycle replaces.
    void cyclesMakeBackups_data();
    void cyclesMakeBackups();
    void keepsFiveNewestBackups();
    void backupTellsEqualLengthsApart();
    void severalMembersAreChecked();
    void longNamesHaveBackups_data();
    void longNamesHaveBackups();
    void backupsFollowTheirNumbersNotTheClock();
    void killedBackupCopyIsNoBackup();
    void sameNamesKeepApartInBackups();

    // What the file keeps besides its bytes.
    void openKeepsTimesSaveStampsThem_data();
    void openKeepsTimesSaveStampsThem();
    void anyFileTimeOpensAndSaves_data();
    void anyFileTimeOpensAndSaves();
};

void TestMetadata::returnsToItsPath_data()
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

void TestMetadata::returnsToItsPath()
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
    QCOMPARE(load.loaded.value(Field::LivesRow), QStringLiteral("7"));
    const CycleResult save = fx.run(path, Operation::Save, saving(madeWith(Field::LivesRow, 77)));
    QVERIFY2(save.ok(), qPrintable(save.message));

    QByteArray expected = raw;
    setByte(expected, Field::Lives, 77);
    QCOMPARE(contentOf(full), expected);
    // Nothing but the file itself in its folder: no temporary copy, no renamed original.
    const QStringList editorFiles = besideEditor ? QStringList{compressorName()} : QStringList();
    QCOMPARE(entriesOf(folder, editorFiles), QStringList{QFileInfo(full).fileName()});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

void TestMetadata::lockOfKilledEditorIsTakenOver()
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
    QCOMPARE(result.loaded.value(Field::ApplesRow), QStringLiteral("42"));
    QVERIFY(lockIsFree(fx.appDir));
}

void TestMetadata::cyclesMakeBackups_data()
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

void TestMetadata::cyclesMakeBackups()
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
    for (int n = 0; n < opensBefore; ++n)
        QVERIFY(fx.run(path, Operation::Load, {}, backups).ok());
    const QStringList earlier = Backup::list(backups, path);
    QCOMPARE(earlier.size(), opensBefore);
    const QByteArray before = readFile(path);
    // On POSIX, what a backup is: the old file itself, linked (cyclesupport_posix.cpp).
    PosixBackupCheck posix;
    posix.oldFile(path);

    const CycleResult result = fx.run(path, qint16(operation), saving(madeWith(Field::LivesRow, 4)),
                                      backups);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    if (operation == Operation::Save)
        setByte(expected, Field::Lives, 4);
    QCOMPARE(contentOf(path), expected);
    const QStringList copies = Backup::list(backups, path);
    if (!backedUp) {
        QCOMPARE(copies, earlier);
        QCOMPARE(readFile(path), before);
        return;
    }
    QCOMPARE(copies.size(), opensBefore + 1);
    QCOMPARE(copies.mid(0, opensBefore), earlier);
    QCOMPARE(QFileInfo(copies.last()).absolutePath(), Backup::folderFor(backups, path));
    QCOMPARE(readFile(copies.last()), before);
    posix.verify(copies.last(), {share, backups, Backup::folderFor(backups, path)});
}

void TestMetadata::keepsFiveNewestBackups()
{
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));

    QList<QByteArray> versions{readFile(path)}; // versions[i]: the file after save i
    for (int save = 1; save <= 6; ++save) {
        const CycleResult result = fx.run(path, Operation::Save, saving(madeWith(Field::LivesRow, quint8(save))),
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

void TestMetadata::backupTellsEqualLengthsApart()
{
    // The newest copy counts as holding the file only when every byte agrees:
    // a version of the same length is a version of its own.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QString backups = QDir(fx.backupRoot).filePath(QStringLiteral("wallabrix"));
    const QByteArray first = compress(clearState(), {QStringLiteral("-9")});
    QVERIFY(writeFile(path, first));
    QVERIFY(fx.run(path, Operation::Load, {}, backups).ok());
    QCOMPARE(readFile(Backup::list(backups, path).last()), first);

    // Another program writes the first version back with another header time.
    QByteArray second = first;
    second[4] = char(quint8(second[4]) ^ 0x5a);
    QVERIFY(second != first);
    QVERIFY(writeFile(path, second));
    const CycleResult result = fx.run(path, Operation::Load, {}, backups);

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QStringList copies = Backup::list(backups, path);
    QCOMPARE(copies.size(), 2);
    QCOMPARE(readFile(copies.last()), second);
}

void TestMetadata::severalMembersAreChecked()
{
    // The trailer at the end speaks only of the last member: the edited bytes
    // are then read to know what gzip was given.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(writeFile(path, compress(raw.left(20000)) + compress(raw.mid(20000))));

    const CycleResult result = fx.run(path, Operation::Save, saving(madeWith(Field::LivesRow, 21)));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setByte(expected, Field::Lives, 21);
    QCOMPARE(contentOf(path), expected);
}

void TestMetadata::longNamesHaveBackups_data()
{
    QTest::addColumn<QString>("name");
    // 255 bytes is the longest name a file may have.
    QTest::newRow("255 ASCII bytes") << QString(251, QLatin1Char('n')) + QStringLiteral(".sgm");
    QTest::newRow("two-byte letters") << QString(125, QChar(0x00e9)) + QStringLiteral("x.sgm");
    // Four bytes each, two UTF-16 units, after one ASCII letter: the cut to
    // 200 bytes falls inside a character, and cutting between its two units
    // would leave half of it, which no file name can hold.
    QString clefs;
    for (int n = 0; n < 62; ++n)
        clefs += QString::fromUcs4(U"\U0001D11E", 1);
    QTest::newRow("four-byte characters") << QStringLiteral("a") + clefs + QStringLiteral(".sgm");
}

void TestMetadata::longNamesHaveBackups()
{
    QFETCH(QString, name);
    QCOMPARE(QFile::encodeName(name).size() <= 255, true);
    const QString path = fx.player(name);
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);

    const CycleResult result =
        fx.run(path, Operation::Save, saving(madeWith(Field::LivesRow, 6)), fx.backupRoot);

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

void TestMetadata::backupsFollowTheirNumbersNotTheClock()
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

    const CycleResult result = fx.run(path, Operation::Save, saving({1, 2, 3}),
                                      fx.backupRoot);

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QStringList copies = Backup::list(fx.backupRoot, path);
    QCOMPARE(copies.size(), 5);
    // The version just replaced is the newest and kept; the older editor's copy went first.
    QCOMPARE(readFile(copies.last()), before);
    QVERIFY2(QFileInfo(copies.last()).fileName().startsWith(QStringLiteral("000005-")), qPrintable(copies.last()));
    QVERIFY(!QFileInfo::exists(folder.filePath(planted.first())));
    for (int n = 1; n < planted.size(); ++n)
        QCOMPARE(QFileInfo(copies[n - 1]).fileName(), planted[n]);
}

void TestMetadata::killedBackupCopyIsNoBackup()
{
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    // What a save killed while copying its backup leaves.
    const QDir folder(Backup::folderFor(fx.backupRoot, path));
    QVERIFY(QDir().mkpath(folder.path()));
    QVERIFY(writeFile(folder.filePath(QStringLiteral("copy.partial")), before.left(64)));
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());

    const CycleResult result = fx.run(path, Operation::Save, saving({1, 2, 3}),
                                      fx.backupRoot);

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QStringList copies = Backup::list(fx.backupRoot, path);
    QCOMPARE(copies.size(), 1);
    QCOMPARE(readFile(copies.first()), before);
    QCOMPARE(entriesOf(folder.path()), QStringList{QFileInfo(copies.first()).fileName()});
}

void TestMetadata::sameNamesKeepApartInBackups()
{
    // slot.sgm in two folders: pruning one's copies must never touch the other's.
    const QString first = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(QDir(fx.playerDir).mkdir(QStringLiteral("other")));
    const QString second = fx.player(QStringLiteral("other/slot.sgm"));
    QVERIFY(fx.putState(first, clearState()));
    QVERIFY(fx.putState(second, clearState(Field::MinimumSize + 64, {1, 1, 1})));
    const QByteArray secondBefore = readFile(second);
    QVERIFY(fx.run(second, Operation::Save, saving({2, 2, 2}),
                   fx.backupRoot).ok());

    for (int save = 1; save <= 6; ++save)
        QVERIFY(fx.run(first, Operation::Save, saving(madeWith(Field::LivesRow, quint8(save))),
                       fx.backupRoot).ok());

    QVERIFY(Backup::folderFor(fx.backupRoot, first) != Backup::folderFor(fx.backupRoot, second));
    QCOMPARE(Backup::list(fx.backupRoot, first).size(), 5);
    const QStringList kept = Backup::list(fx.backupRoot, second);
    QCOMPARE(kept.size(), 1);
    QCOMPARE(readFile(kept.first()), secondBefore);
}

void TestMetadata::openKeepsTimesSaveStampsThem_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<bool>("kept"); // else the time of the save
    QTest::newRow("open") << int(Operation::Load) << true;
    QTest::newRow("save") << int(Operation::Save) << false;
}

void TestMetadata::openKeepsTimesSaveStampsThem()
{
    QFETCH(int, operation);
    QFETCH(bool, kept);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QDateTime then = QDateTime::fromString(QStringLiteral("2001-02-03T04:05:06Z"), Qt::ISODate);
    QVERIFY(setModificationTime(path, then));
    const QDateTime started = QDateTime::currentDateTimeUtc().addSecs(-1);

    const CycleResult result = fx.run(path, qint16(operation), saving({1, 2, 3}));

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QDateTime now = QFileInfo(path).lastModified().toUTC();
    const QByteArray gz = readFile(path);
    QVERIFY(gz.size() > 8);
    if (kept) {
        QCOMPARE(now, then);
        QCOMPARE(headerTime(gz), then.toSecsSinceEpoch());
    } else {
        QVERIFY2(now >= started, qPrintable(now.toString(Qt::ISODate)));
        QCOMPARE(headerTime(gz), now.toSecsSinceEpoch());
    }
}

void TestMetadata::anyFileTimeOpensAndSaves_data()
{
    QTest::addColumn<qint64>("fileMs"); // the file's time, in milliseconds since 1970
    QTest::addColumn<qint64>("stored"); // what the header holds after an open

    constexpr qint64 last = 4294967295; // 2^32-1, the last second gzip can store
    QTest::newRow("1970's first second") << qint64(0) << qint64(1);
    QTest::newRow("a second before 1970") << qint64(-1000) << qint64(1);
    QTest::newRow("1969-07-20") << qint64(-14256000) * 1000 << qint64(1);
    QTest::newRow("half a second after 1970") << qint64(500) << qint64(1);
    QTest::newRow("the first second gzip stores") << qint64(1000) << qint64(1);
    QTest::newRow("with milliseconds") << qint64(1234567890123) << qint64(1234567890);
    QTest::newRow("the last second gzip stores") << last * 1000 + 999 << last;
    QTest::newRow("2^32 seconds") << (last + 1) * 1000 << last;
    QTest::newRow("2200-01-01") << qint64(7258118400) * 1000 << last;
}

// A file's time, whatever it is, neither stops an open nor survives into
// the header where gzip cannot store it: the file keeps its own, the bytes
// are as edited.
void TestMetadata::anyFileTimeOpensAndSaves()
{
    QFETCH(qint64, fileMs);
    QFETCH(qint64, stored);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QDateTime then = QDateTime::fromMSecsSinceEpoch(fileMs, Qt::UTC);
    QVERIFY(setModificationTime(path, then));
    QCOMPARE(QFileInfo(path).lastModified().toMSecsSinceEpoch(), fileMs);

    const CycleResult opened = fx.run(path, Operation::Load);
    QVERIFY2(opened.ok(), qPrintable(opened.message));
    QCOMPARE(opened.loaded, counterTexts(kMadeCounters));
    QCOMPARE(QFileInfo(path).lastModified().toMSecsSinceEpoch(), fileMs);
    QCOMPARE(headerTime(readFile(path)), stored);
    QCOMPARE(contentOf(path), clearState());

    const CycleResult saved = fx.run(path, Operation::Save, saving({1, 2, 3}));
    QVERIFY2(saved.ok(), qPrintable(saved.message));
    QCOMPARE(contentOf(path), clearState(Field::MinimumSize + 64, {1, 2, 3}));
}

CYCLE_TEST_MAIN(TestMetadata)

#include "test_metadata.moc"
