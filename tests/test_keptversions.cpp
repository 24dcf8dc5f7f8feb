// The versions --versions lists: each read from its kept copy in memory, the
// file itself first, newest copy next, unreadable ones named with their cause.

#include "files/backup.h"
#include "savestate/fieldlayout.h"
#include "savestate/keptversions.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestSupport;

namespace {

// makeState holding counters, Tiki Man when asked, and the levels given.
QByteArray stateWith(const CounterBytes& counters, bool tikiMan, const QList<int>& levels)
{
    QByteArray raw = makeState();
    setCounters(raw, counters);
    const auto& flags = Field::flags();
    raw[Field::Offset(flags[Field::TikiManFlag].position)] = char(tikiMan ? Field::TikiManHeld : 0);
    for (int n = 1; n <= Field::LevelCount; ++n)
        raw[Field::Offset(flags[Field::LevelFlag(n)].position)] = char(levels.contains(n) ? Field::LevelCompleted : 0);
    return raw;
}

// How a copy's time reads in the line: the copy's name holds it in UTC.
QString localStamp(int year, int month, int day, int hour, int minute)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute), Qt::UTC)
        .toLocalTime()
        .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace

class TestKeptVersions : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void levelRanges_data();
    void levelRanges();
    void listsNewestFirst();
    void nothingToList();

private:
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_backups;
    QString m_file;
    QString m_copies;
};

void TestKeptVersions::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    const QDir root(QFileInfo(m_root->path()).canonicalFilePath());
    m_backups = root.filePath(QStringLiteral("backups"));
    m_file = root.filePath(QStringLiteral("slot.sgm"));
    m_copies = Backup::folderFor(m_backups, m_file);
    QVERIFY(QDir().mkpath(m_copies));
}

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
    QVERIFY(writeFile(m_file, compress(stateWith({7, 42, 199}, true, {1, 2, 3, 4, 5, 9}))));
    const QDateTime modified(QDate(2026, 12, 14), QTime(21, 10), Qt::UTC);
    {
        QFile file(m_file);
        QVERIFY(file.open(QIODevice::ReadWrite) && file.setFileTime(modified, QFileDevice::FileModificationTime));
    }
    const QDir copies(m_copies);
    QVERIFY(writeFile(copies.filePath(QStringLiteral("000001-20261214T200500Z.sgm")),
                      compress(stateWith({3, 2, 1}, false, {}))));
    QVERIFY(writeFile(copies.filePath(QStringLiteral("000002-20261214T201000Z.sgm")), "not a save state"));
    QVERIFY(writeFile(copies.filePath(QStringLiteral("000003-20261214T210500Z.sgm")), compress(QByteArray(100, '\0'))));
    QVERIFY(writeFile(copies.filePath(QStringLiteral("000012-20261215T080000Z.sgm")),
                      compress(stateWith({255, 0, 9}, false, {20}))));
    // An older editor's copy has no number to be restored by.
    QVERIFY(writeFile(copies.filePath(QStringLiteral("20261212-101500.sgm")), compress(makeState())));

    QString why;
    const QStringList lines = KeptVersions::listing(m_backups, m_file, &why);

    const QStringList expected{
        QStringLiteral("current  %1  Lives 7  Apples 42  Boxes 199  Tiki Man yes  Levels 1-5, 9")
            .arg(modified.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))),
        QStringLiteral("12  %1  Lives 255  Apples 0  Boxes 9  Tiki Man no  Levels 20").arg(localStamp(2026, 12, 15, 8, 0)),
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
    QString why;
    QCOMPARE(KeptVersions::listing(m_backups, m_file, &why), QStringList());
    QCOMPARE(why, QStringLiteral("\"%1\" does not exist, and no versions of it are kept in \"%2\"")
                      .arg(QDir::toNativeSeparators(m_file), QDir::toNativeSeparators(m_copies)));

    // The file alone: listed, and where its versions would be.
    QVERIFY(writeFile(m_file, compress(makeState())));
    const QStringList lines = KeptVersions::listing(m_backups, m_file, &why);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.constFirst().startsWith(QStringLiteral("current  ")), qPrintable(lines.constFirst()));
    QCOMPARE(lines.constLast(), QStringLiteral("No versions of it are kept (they would be in \"%1\").")
                                    .arg(QDir::toNativeSeparators(m_copies)));
}

QTEST_GUILESS_MAIN(TestKeptVersions)
#include "test_keptversions.moc"
