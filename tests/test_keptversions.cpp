// The versions --versions lists: each read from its kept copy in memory, the
// file itself first, newest copy next, unreadable ones named with their cause.

#include "compressor/gzip.h"
#include "files/backup.h"
#include "savestate/fieldlayout.h"
#include "savestate/keptversions.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>

#ifndef Q_OS_WIN
#include <unistd.h>
#endif

using namespace TestSupport;

namespace {

// makeState holding counters, Tiki Man when asked, and the levels given.
QByteArray stateWith(const CounterBytes& counters, bool tikiMan, const QList<int>& levels)
{
    // The state from makeState is changed in place, so only the counters and the flag bytes set
    // here differ from it.
    QByteArray raw = makeState();
    setCounters(raw, counters);
    const auto& flags = Field::flags();
    // Each flag's byte is found through the layout's position for that flag. The test therefore
    // follows the field layout, not offsets of its own.
    raw[Field::Offset(flags[Field::TikiManFlag].position)] = char(tikiMan ? Field::TikiManHeld : 0);
    for (int n = 1; n <= Field::LevelCount; ++n)
        raw[Field::Offset(flags[Field::LevelFlag(n)].position)] = char(levels.contains(n) ? Field::LevelCompleted : 0);
    return raw;
}

// How a copy's time reads in the line: the copy's name holds it in UTC.
QString localStamp(int year, int month, int day, int hour, int minute)
{
    // The copies' names end in Z, so their stamps are built as UTC and shown in local time, as the
    // listing prints them. For example, 20:05 UTC reads 21:05 in a zone one hour ahead.
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC)
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// What stands in a restore's way.
enum class Obstacle { NotKept, NoneKept, Unreadable, OtherEditor, Link, HardLink, OthersFolder, LinkedVersion };

} // namespace

// Registering Obstacle lets addColumn and QFETCH carry it as a data column.
Q_DECLARE_METATYPE(Obstacle)

class TestKeptVersions : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void levelRanges_data();
    void levelRanges();
    void listsNewestFirst();
    void nothingToList();
    void restoreIsUndoneByRestore();
    void goneFileIsMadeAnew();
    void restoreRefused_data();
    void restoreRefused();

private:
    // Keeps raw, packed, as copy number of the file.
    bool keep(qint64 number, const QByteArray& packed) const
    {
        // The number is padded to six digits, so 1 makes "000001-20261214T200000Z.sgm". Every copy
        // kept this way has the same time, so only its number tells it apart.
        return writeFile(QDir(m_copies).filePath(QStringLiteral("%1-20261214T200000Z.sgm").arg(number, 6, 10, QLatin1Char('0'))),
                         packed);
    }
    CycleSettings settings() const
    {
        // The settings use the app and backups folders from init, with workDir set to the work
        // folder, where the lock and staging checks below look.
        CycleSettings made = settingsFor(m_app, m_backups);
        made.workDir = m_work;
        return made;
    }

    // init makes a new root before each test. Replacing it destroys the previous QTemporaryDir,
    // which by default removes its folder.
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_backups;
    QString m_file;
    // The folder for the file's versions, placed under m_backups by Backup::folderFor.
    QString m_copies;
    QString m_app;
    // init does not make this folder. restoreRefused makes it for the lock, and leftoverStaging
    // looks in it.
    QString m_work;
};

void TestKeptVersions::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    // The root is made canonical, so the paths built from it have no links or relative parts.
    const QDir root(QFileInfo(m_root->path()).canonicalFilePath());
    m_backups = root.filePath(QStringLiteral("backups"));
    m_file = root.filePath(QStringLiteral("slot.sgm"));
    m_copies = Backup::folderFor(m_backups, m_file);
    // The versions folder exists but is empty at the start of each test, while the work folder
    // does not exist yet.
    QVERIFY(QDir().mkpath(m_copies));
    m_app = root.filePath(QStringLiteral("app"));
    m_work = root.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(m_app));
}

// A run of two or more consecutive levels joins with a dash, a lone level stands alone, and parts
// are separated by ", ". An empty list reads "none".
void TestKeptVersions::levelRanges_data()
{
    QTest::addColumn<QList<int>>("levels");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << QList<int>() << QStringLiteral("none");
    QTest::newRow("one") << QList<int>{9} << QStringLiteral("9");
    QTest::newRow("a run and one") << QList<int>{1, 2, 3, 4, 5, 9} << QStringLiteral("1-5, 9");
    QTest::newRow("no two in a row") << QList<int>{1, 3, 5} << QStringLiteral("1, 3, 5");
    QTest::newRow("two in a row") << QList<int>{19, 20} << QStringLiteral("19-20");
    QList<int> all;
    for (int n = 1; n <= Field::LevelCount; ++n)
        all << n;
    // This row expects "1-20", which holds only while LevelCount is 20.
    QTest::newRow("all") << all << QStringLiteral("1-20");
}

void TestKeptVersions::levelRanges()
{
    QFETCH(QList<int>, levels);
    QFETCH(QString, text);
    QCOMPARE(KeptVersions::levelRanges(levels), text);
}

void TestKeptVersions::listsNewestFirst()
{
    // The current file gets counters and levels that no copy has, so its line can be told apart
    // from theirs.
    QVERIFY(writeFile(m_file, compress(stateWith({7, 42, 199}, true, {1, 2, 3, 4, 5, 9}))));
    // The current line shows the file's modification time, not a time taken from a name, so that
    // time is set here.
    const QDateTime modified(QDate(2026, 12, 14), QTime(21, 10), Qt::UTC);
    {
        QFile file(m_file);
        // setFileTime needs an open file. The inner scope closes it before the listing reads it.
        QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    const QDir copies(m_copies);
    // The copies cover two good ones, bytes that are not gzip, a gzip of 100 zero bytes that is
    // too short, and two that go past the size ceiling.
    QVERIFY(writeFile(copies.filePath(QStringLiteral("000001-20261214T200500Z.sgm")),
                      compress(stateWith({3, 2, 1}, false, {}))));
    QVERIFY(writeFile(copies.filePath(QStringLiteral("000002-20261214T201000Z.sgm")), "not a save state"));
    QVERIFY(writeFile(copies.filePath(QStringLiteral("000003-20261214T210500Z.sgm")), compress(QByteArray(100, '\0'))));
    // Number 12 is both the highest number and the latest time, and it is expected right after the
    // current line.
    QVERIFY(writeFile(copies.filePath(QStringLiteral("000012-20261215T080000Z.sgm")),
                      compress(stateWith({255, 0, 9}, false, {20}))));
    // Past the ceiling, packed or unpacked: never read whole.
    QVERIFY(writeFile(copies.filePath(QStringLiteral("000004-20261214T210600Z.sgm")),
                      QByteArray(GZIP::OutputCeiling + 1, 'x')));
    // This copy is small on disk but would unpack past the ceiling. It is expected to get the same
    // "far larger" cause as copy 4.
    QVERIFY(writeFile(copies.filePath(QStringLiteral("000005-20261214T210700Z.sgm")),
                      compress(QByteArray(GZIP::OutputCeiling + 1, '\0'))));
    // An older editor's copy has no number to be restored by.
    QVERIFY(writeFile(copies.filePath(QStringLiteral("20261212-101500.sgm")), compress(makeState())));

    // When the listing succeeds, why stays empty.
    QString why;
    const QStringList lines = KeptVersions::listing(m_backups, m_file, &why);

    // The expected order is the current file, then copies from 12 down to 1, then a closing line
    // naming the versions folder. The older editor's unnumbered copy is not listed.
    const QStringList expected{
        QStringLiteral("current  %1  Lives 7  Apples 42  Boxes 199  Tiki Man yes  Levels 1-5, 9")
            .arg(modified.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))),
        QStringLiteral("12  %1  Lives 255  Apples 0  Boxes 9  Tiki Man no  Levels 20").arg(localStamp(2026, 12, 15, 8, 0)),
        QStringLiteral("5  %1  not a readable save state: it is far larger than a save state of this game")
            .arg(localStamp(2026, 12, 14, 21, 7)),
        QStringLiteral("4  %1  not a readable save state: it is far larger than a save state of this game")
            .arg(localStamp(2026, 12, 14, 21, 6)),
        QStringLiteral("3  %1  not a readable save state: it is too short to be a save state of this game (100 bytes "
                       "unpacked)")
            .arg(localStamp(2026, 12, 14, 21, 5)),
        QStringLiteral("2  %1  not a readable save state: it is not a gzip file").arg(localStamp(2026, 12, 14, 20, 10)),
        QStringLiteral("1  %1  Lives 3  Apples 2  Boxes 1  Tiki Man no  Levels none").arg(localStamp(2026, 12, 14, 20, 5)),
        QStringLiteral("Kept in \"%1\": the file of version N is the one whose name starts with N.")
            .arg(QDir::toNativeSeparators(m_copies)),
    };
    QCOMPARE(lines, expected);
    QCOMPARE(why, QString());
}

void TestKeptVersions::nothingToList()
{
    // With neither the file nor any copy, the listing returns no lines, and why names both
    // absences.
    QString why;
    QCOMPARE(KeptVersions::listing(m_backups, m_file, &why), QStringList());
    QCOMPARE(why, QStringLiteral("\"%1\" does not exist, and no versions of it are kept in \"%2\"")
                      .arg(QDir::toNativeSeparators(m_file), QDir::toNativeSeparators(m_copies)));

    // The file alone: listed, and where its versions would be.
    QVERIFY(writeFile(m_file, compress(makeState())));
    // With only the file, the listing gives two lines: the current file and a note saying where
    // versions would be kept.
    const QStringList lines = KeptVersions::listing(m_backups, m_file, &why);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.constFirst().startsWith(QStringLiteral("current  ")), qPrintable(lines.constFirst()));
    QCOMPARE(lines.constLast(), QStringLiteral("No versions of it are kept (they would be in \"%1\").")
                                    .arg(QDir::toNativeSeparators(m_copies)));
}

// A restore puts back the version's bytes exactly and keeps the file as it
// was as a new version first: restoring that one undoes the restore.
void TestKeptVersions::restoreIsUndoneByRestore()
{
    // The three states differ, so each file compared below can be told apart by its bytes.
    const QByteArray now = compress(stateWith({7, 42, 199}, true, {1}));
    const QByteArray older = compress(stateWith({3, 2, 1}, false, {}));
    QVERIFY(writeFile(m_file, now));
    QVERIFY(keep(1, older));
    // Because version 2 exists, the copy that the restore keeps must take the next number, 3.
    QVERIFY(keep(2, compress(stateWith({9, 9, 9}, false, {}))));

    // The restore keeps the current bytes as a new version, then puts version 1's bytes in the
    // file.
    CycleResult result = restoreVersion(m_file, 1, settings());

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(readFile(m_file), older);
    // The kept copy's name starts with the next number, padded as keep pads it.
    QCOMPARE(QFileInfo(result.kept).fileName().left(7), QStringLiteral("000003-"));
    QCOMPARE(readFile(result.kept), now);
    // Versions 1 and 2 remain beside the new 3, so restoring a version does not use it up.
    QCOMPARE(Backup::list(m_backups, m_file).size(), 3);
    // Apart from the test's own folders, only slot.sgm is in the file's folder, so no temporary
    // file is left beside it.
    QCOMPARE(entriesOf(QFileInfo(m_file).absolutePath(), {QStringLiteral("backups"), QStringLiteral("app"),
                                                           QStringLiteral("work")}),
             QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(m_work), QStringList());

    // Restoring the copy that was just kept swaps the bytes back, and the older bytes are kept
    // again as a new version.
    result = restoreVersion(m_file, 3, settings());

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(readFile(m_file), now);
    QCOMPARE(readFile(result.kept), older);
}

void TestKeptVersions::goneFileIsMadeAnew()
{
    const QByteArray older = compress(stateWith({3, 2, 1}, false, {}));
    QVERIFY(keep(4, older));

    // With no current file there is nothing to keep, so kept is empty and only version 4 is
    // listed.
    const CycleResult result = restoreVersion(m_file, 4, settings());

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(readFile(m_file), older);
    QCOMPARE(result.kept, QString());
    QCOMPARE(Backup::list(m_backups, m_file).size(), 1);
    QCOMPARE(leftoverStaging(m_work), QStringList());

    // Its folder gone too: nothing is made, and there is no file to speak of as unchanged.
    const QString away = QDir(QFileInfo(m_file).absolutePath()).filePath(QStringLiteral("gone/slot.sgm"));
    // Version 5 is kept for m_file, but the refusal below is about the path away.
    QVERIFY(keep(5, older));
    // The versions of away exist, with a version 1, but away's own folder "gone" does not.
    QVERIFY(QDir().mkpath(Backup::folderFor(m_backups, away)));
    QVERIFY(writeFile(QDir(Backup::folderFor(m_backups, away)).filePath(QStringLiteral("000001-20261214T200000Z.sgm")),
                      older));
    // The write into the missing folder fails. The message names that folder, with the system's
    // cause in parentheses.
    const CycleResult refused = restoreVersion(away, 1, settings());
    QCOMPARE(refused.status, CycleStatus::Failed);
    const QString told = QStringLiteral("Could not restore \"%1\": version 1 could not be written as the file in its "
                                        "folder \"%2\" (")
                             .arg(QDir::toNativeSeparators(away), QDir::toNativeSeparators(QFileInfo(away).absolutePath()));
    QVERIFY2(refused.message.startsWith(told) && refused.message.endsWith(QStringLiteral(").")),
             qPrintable(refused.message));
#ifndef Q_OS_WIN
    // On other systems the cause is exactly the text for ENOENT.
    QCOMPARE(refused.message, told + QString::fromLocal8Bit(std::strerror(ENOENT)) + QStringLiteral(")."));
#endif
    // The failed restore must not make the missing folder.
    QVERIFY(!QFileInfo::exists(QFileInfo(away).absolutePath()));
}

void TestKeptVersions::restoreRefused_data()
{
    // In words, %COPIES% is replaced by m_copies before the comparison. In every row, version 2 is
    // the one asked for.
    QTest::addColumn<Obstacle>("obstacle");
    QTest::addColumn<QString>("words"); // %COPIES%: the file's versions' folder
    QTest::newRow("a number not kept") << Obstacle::NotKept
                                       << "no version 2 of it is kept; wallabrix --versions lists those that are";
    QTest::newRow("no versions kept") << Obstacle::NoneKept << "no versions of it are kept (they would be in \"%COPIES%\")";
    QTest::newRow("the version is no save state")
        << Obstacle::Unreadable << "version 2, \"%COPIES%/000002-20261214T200000Z.sgm\", is not a readable save state (it "
                                   "is not a gzip file)";
    QTest::newRow("another Wallabrix at work")
        << Obstacle::OtherEditor << "another Wallabrix is working on a save state right now";
    QTest::newRow("the file is a link") << Obstacle::Link << "it is a link; name the file it leads to";
    QTest::newRow("the file has another name") << Obstacle::HardLink
                                               << "it has other hard links, which replacing it would break";
    QTest::newRow("the version is a link")
        << Obstacle::LinkedVersion << "version 2, \"%COPIES%/000002-20261214T200000Z.sgm\", could not be read (it is a "
                                      "symbolic link)";
    QTest::newRow("the versions' folder is another user's")
        << Obstacle::OthersFolder
        << "the folder of its kept versions \"%COPIES%\" belongs to another user; remove it or make it yours";
}

// Each refusal names its cause, and nothing changes: not the file, not a version.
void TestKeptVersions::restoreRefused()
{
    QFETCH(Obstacle, obstacle);
    QFETCH(QString, words);
#ifdef Q_OS_WIN
    if (obstacle == Obstacle::Link || obstacle == Obstacle::LinkedVersion)
        QSKIP("QFile::link makes a shell shortcut here, not a link");
    if (obstacle == Obstacle::OthersFolder)
        QSKIP("folders under the player's Windows profile are kept from other users by Windows");
#else
    // Only root can chown a folder to another user, so the row is skipped for anyone else.
    if (obstacle == Obstacle::OthersFolder && ::geteuid() != 0)
        QSKIP("only root can give a folder to another user");
#endif
    // real.sgm is where the link at m_file leads for Link, and a second hard link to the file for
    // HardLink.
    const QString real = QDir(QFileInfo(m_file).absolutePath()).filePath(QStringLiteral("real.sgm"));
    // For Link the bytes are in real, and m_file is only the link, so the before and after checks
    // read real.
    const QString target = obstacle == Obstacle::Link ? real : m_file;
    QVERIFY(writeFile(target, compress(stateWith({7, 42, 199}, true, {1}))));
    // Every row but NoneKept keeps version 1. This way NotKept asks for a missing 2 even though
    // versions exist.
    if (obstacle != Obstacle::NoneKept)
        QVERIFY(keep(1, compress(stateWith({3, 2, 1}, false, {}))));
    if (obstacle == Obstacle::Unreadable)
        QVERIFY(keep(2, "not a save state"));
    // Version 2's name in the versions folder is a symbolic link to a valid state. The refusal
    // must say it could not be read.
    if (obstacle == Obstacle::LinkedVersion) {
        const QString elsewhere = QDir(QFileInfo(m_file).absolutePath()).filePath(QStringLiteral("elsewhere.sgm"));
        QVERIFY(writeFile(elsewhere, compress(stateWith({9, 9, 9}, false, {}))));
        QVERIFY(QFile::link(elsewhere, QDir(m_copies).filePath(QStringLiteral("000002-20261214T200000Z.sgm"))));
    } else if (obstacle != Obstacle::NotKept && obstacle != Obstacle::NoneKept && obstacle != Obstacle::Unreadable) {
        QVERIFY(keep(2, compress(stateWith({9, 9, 9}, false, {}))));
    }
    // m_file was never written for Link, so the link can take its name.
    if (obstacle == Obstacle::Link)
        QVERIFY(QFile::link(real, m_file));
    if (obstacle == Obstacle::HardLink)
        QVERIFY(hardLink(m_file, real));
#ifndef Q_OS_WIN
    if (obstacle == Obstacle::OthersFolder)
        QCOMPARE(::chown(QFile::encodeName(m_copies).constData(), 65534, 65534), 0);
#endif
    QVERIFY(QDir().mkpath(m_work));
    // The lock object is made for every row, but only OtherEditor takes the lock.
    HeldLock other(QDir(m_work).filePath(lockName()));
    if (obstacle == Obstacle::OtherEditor)
        QCOMPARE(other.tryLock(), StagingLock::Result::Locked);
    // The file's bytes and the list of versions are taken after all setup, so the checks below see
    // only what the restore changed.
    const QByteArray before = readFile(target);
    const QStringList copies = Backup::list(m_backups, m_file);

    const CycleResult result = restoreVersion(m_file, 2, settings());

    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(result.message.startsWith(QStringLiteral("Could not restore \"%1\": ").arg(QDir::toNativeSeparators(m_file))),
             qPrintable(result.message));
    // replace changes words in place. toNativeSeparators then converts the slashes in it, as the
    // message shows paths.
    QVERIFY2(result.message.contains(QDir::toNativeSeparators(words.replace(QStringLiteral("%COPIES%"), m_copies))),
             qPrintable(result.message));
    QVERIFY2(result.message.endsWith(QStringLiteral("\n\nThe file was not changed.")), qPrintable(result.message));
    QCOMPARE(readFile(target), before);
    QCOMPARE(Backup::list(m_backups, m_file), copies);
}

// QTEST_GUILESS_MAIN gives the test a main that runs every private slot without a GUI application.
QTEST_GUILESS_MAIN(TestKeptVersions)
#include "test_keptversions.moc"
