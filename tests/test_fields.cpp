// The save-state cycle without any window, real gzip and real files made
// here: the values it reads from a save state and writes into it.
// test_failures holds what it refuses or fails at, test_metadata the backups
// and what the file keeps besides its bytes, test_cycle_linux what needs Linux.

#include "cyclesupport.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QtTest>

#include <algorithm>

#include <optional>

using namespace TestSupport;
using namespace CycleSupport;

// Data-driven tests that each run one cycle on a save state in the fixture's player folder and
// then compare the state's decompressed content, byte for byte, with a state built in the test, so
// any byte the cycle writes outside the expected fields fails the row.
class TestFields : public QObject
{
    Q_OBJECT

    // Made afresh before each test and each of its data rows.
    CycleFixture fx;

private slots:
    // A failed reset fails the row at once, so no row runs on files left over from the one before
    // it.
    void init() { QVERIFY(fx.reset()); }

    // The values a cycle reads and writes, when all goes well.
    void loadReadsCounters_data();
    // A load must return the counters as texts and leave the content unchanged, no staging files,
    // only the compressor in the app folder, and a free lock.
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
    void shortestStateIsAccepted();
};

void TestFields::loadReadsCounters_data()
{
    QTest::addColumn<CounterBytes>("counters"); // one per row of Field::counters

    QTest::newRow("distinct") << CounterBytes{7, 42, 199};
    QTest::newRow("zeros") << CounterBytes{};
    QTest::newRow("top of range") << CounterBytes{255, 255, 255};
    QTest::newRow("one, two and three digits") << CounterBytes{3, 10, 100};
    // The load must still return these values unchanged as texts, whatever limit the boxes set.
    QTest::newRow("wider than the boxes allow") << CounterBytes{100, 250, 1};
}

void TestFields::loadReadsCounters()
{
    QFETCH(CounterBytes, counters);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    // The state is 64 bytes longer than the shortest accepted one, so the bytes past the last
    // known field must also survive the cycle.
    const QByteArray raw = clearState(Field::MinimumSize + 64, counters);
    QVERIFY(fx.putState(path, raw));

    const CycleResult result = fx.run(path, Operation::Load);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(result.loaded, counterTexts(counters));
    // The load rewrites the file in recompressed form, so this checks the decompressed content and
    // not the gzip bytes.
    QCOMPARE(contentOf(path), raw);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    // Only the compressor is left in the app folder; anything else the cycle made there would show
    // up in this list.
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
    QVERIFY(lockIsFree(fx.appDir));
}

void TestFields::loadThenSaveKeepsContent_data()
{
    // The same rows again, so each counter set goes through a load and then a save.
    loadReadsCounters_data();
}

void TestFields::loadThenSaveKeepsContent()
{
    QFETCH(CounterBytes, counters);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QByteArray raw = stateWith(counters);
    // Tiki Man, level 3 at 0xff and level 4 at 0x01 are set before the load; the save below ticks
    // no flag, so these bytes stay only because unticked flags are never cleared.
    setByte(raw, Field::TikiMan, 0x01);
    setByte(raw, Field::Level(3), 0xff);
    setByte(raw, Field::Level(4), 0x01);
    QVERIFY(fx.putState(path, raw));

    const CycleResult load = fx.run(path, Operation::Load);
    QVERIFY2(load.ok(), qPrintable(load.message));
    SaveValues values;
    // Only the counters are carried over and every flag stays false, so the content matches only
    // if the texts convert back to the same bytes, for example 199 to "199" and back to 199.
    values.counters = load.loaded;
    const CycleResult save = fx.run(path, Operation::Save, values);

    QVERIFY2(save.ok(), qPrintable(save.message));
    QCOMPARE(contentOf(path), raw);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

void TestFields::saveWritesOnlyKnownBytes_data()
{
    QTest::addColumn<QStringList>("texts"); // one per row of Field::counters; a missing one is empty
    QTest::addColumn<bool>("tiki");
    QTest::addColumn<int>("levels"); // bit N-1 ticks level N
    QTest::addColumn<CounterBytes>("bytes");

    QTest::newRow("counters only") << QStringList{"9", "10", "11"} << false << 0 << CounterBytes{9, 10, 11};
    // By the expected bytes, spaces are dropped (" 1 2" gives 12), "3.5" gives 4, and a text that
    // is not a number gives 0.
    QTest::newRow("texts converted") << QStringList{" 1 2", "3.5", "abc"} << false << 0 << CounterBytes{12, 4, 0};
    QTest::newRow("empty texts write zeros") << QStringList{"", "", ""} << false << 0 << CounterBytes{};
    // An empty list gives savingTexts no texts at all; each missing text counts as empty and
    // writes a zero.
    QTest::newRow("no texts write zeros") << QStringList() << false << 0 << CounterBytes{};
    QTest::newRow("Tiki Man") << QStringList{"1", "2", "3"} << true << 0 << CounterBytes{1, 2, 3};
    // Bits 0, 4, 11 and 19 tick levels 1, 5, 12 and 20, which covers both ends of the level range.
    QTest::newRow("some levels") << QStringList{"255", "0", "99"} << false
                                 << ((1 << 0) | (1 << 4) | (1 << 11) | (1 << 19)) << CounterBytes{255, 0, 99};
    // 0xfffff sets the low 20 bits, one for each level.
    QTest::newRow("every flag") << QStringList{"5", "6", "7"} << true << 0xfffff << CounterBytes{5, 6, 7};
}

void TestFields::saveWritesOnlyKnownBytes()
{
    QFETCH(QStringList, texts);
    QFETCH(bool, tiki);
    QFETCH(int, levels);
    QFETCH(CounterBytes, bytes);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));

    SaveValues values = savingTexts(texts);
    values.flags[Field::TikiManFlag] = tiki;
    QByteArray expected = raw;
    setCounters(expected, bytes);
    if (tiki)
        setByte(expected, Field::TikiMan, 1);
    // The expected state is built in the same loop: a ticked level's byte becomes 255, and an
    // unticked one keeps the byte of the clear state.
    for (int n = 1; n <= Field::LevelCount; ++n) {
        // The masked int becomes a bool, so any nonzero bit ticks the level; for example 0x11
        // ticks levels 1 and 5.
        values.flags[Field::LevelFlag(n)] = levels & (1 << (n - 1));
        if (values.flags[Field::LevelFlag(n)])
            setByte(expected, Field::Level(n), 255);
    }

    const CycleResult result = fx.run(path, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    // A successful save carries no message at all, not even a notice.
    QVERIFY(result.message.isEmpty());
    QCOMPARE(contentOf(path), expected);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    // The player folder holds only the state, so the save leaves no backup or staging file next to
    // it.
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    QVERIFY(lockIsFree(fx.appDir));
}

void TestFields::flagsAreSetOnly_data()
{
    QTest::addColumn<int>("level"); // 0: the Tiki Man flag
    QTest::addColumn<int>("before");
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<int>("after");

    // Ticking writes a fixed value whatever was there before: 1 for Tiki Man, 255 for a level.
    // Unticking leaves any value as it was, 0x7f included.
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

void TestFields::flagsAreSetOnly()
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

    // These are the counters the clear state already holds, so the flag's byte is the only one the
    // save may change.
    SaveValues values = saving(kMadeCounters);
    if (level == 0)
        values.flags[Field::TikiManFlag] = ticked;
    else
        values.flags[Field::LevelFlag(level)] = ticked;
    const CycleResult result = fx.run(path, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setByte(expected, position, quint8(after));
    QCOMPARE(contentOf(path), expected);
}

void TestFields::eachLevelFlag_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("position"); // as the game's own table lists them
    // The positions step by 4 from 34644 to 34720. The check below compares Field::Level with this
    // separate list, so an error in the layout fails even when the save agrees with it.
    const int positions[Field::LevelCount] = {
        34644, 34648, 34652, 34656, 34660, 34664, 34668, 34672, 34676, 34680,
        34684, 34688, 34692, 34696, 34700, 34704, 34708, 34712, 34716, 34720,
    };
    for (int n = 1; n <= Field::LevelCount; ++n)
        QTest::addRow("level %d", n) << n << positions[n - 1];
}

void TestFields::eachLevelFlag()
{
    QFETCH(int, level);
    QFETCH(int, position);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QByteArray raw = clearState();
    // Unticked levels that the file marks in other ways must keep their marks.
    for (int n = 1; n <= Field::LevelCount; ++n)
        setByte(raw, Field::Level(n), quint8(n % 3 == 0 ? 1 : 0));
    QVERIFY(fx.putState(path, raw));

    SaveValues values = saving(kMadeCounters);
    values.flags[Field::LevelFlag(level)] = true;
    const CycleResult result = fx.run(path, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setByte(expected, Field::Level(level), 255);
    QCOMPARE(Field::Level(level), qint64(position));
    QCOMPARE(contentOf(path), expected);
}

void TestFields::otherOperationCodes_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("3") << 3;
    QTest::newRow("0") << 0;
    QTest::newRow("-1") << -1;
    // The codes run from 32767 down to -32768, the whole range of the qint16 that run takes, and
    // none of them is Load or Save.
    QTest::newRow("largest") << 32767;
    QTest::newRow("smallest") << -32768;
}

void TestFields::otherOperationCodes()
{
    QFETCH(int, operation);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    const QByteArray gz = compress(raw);
    QVERIFY(writeFile(path, gz));

    // Values a save would write; none of them may land.
    SaveValues values = saving({1, 2, 3});
    // Every flag is ticked, so any write from a save path would show up as a changed byte.
    values.flags.fill(true); // Tiki Man and every level
    const CycleResult result = fx.run(path, qint16(operation), values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(result.loaded, Counters());
    // The whole cycle ran: the file was recompressed by the editor's gzip.
    QVERIFY(readFile(path) != gz);
    QCOMPARE(storedName(readFile(path)), std::optional<QByteArray>("sgm.sgd"));
    // The content is unchanged even with new counters and every flag ticked, so an unknown code
    // recompresses the file but writes nothing into it.
    QCOMPARE(contentOf(path), raw);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

void TestFields::recompressedWithNameAndFastLevel_data()
{
    QTest::addColumn<int>("operation");
    // Both operations are stored as int to share one column, and they are cast back to qint16 when
    // run.
    QTest::newRow("load") << int(Operation::Load);
    QTest::newRow("save") << int(Operation::Save);
}

void TestFields::recompressedWithNameAndFastLevel()
{
    QFETCH(int, operation);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));
    // The state as put carries no stored name (value_or accepts a missing or an empty one), so any
    // name found afterwards comes from the editor's recompression.
    QVERIFY(storedName(readFile(path)).value_or(QByteArray()).isEmpty());

    const CycleResult result =
        fx.run(path, qint16(operation), saving(kMadeCounters));

    QVERIFY2(result.ok(), qPrintable(result.message));
    const QByteArray gz = readFile(path);
    QCOMPARE(storedName(gz), std::optional<QByteArray>("sgm.sgd")); // -N keeps the working file's name
    QCOMPARE(quint8(gz.at(8)), quint8(4));            // XFL 4: the fastest level, -1
    // Whether the cycle loads or saves, the clear state's own counters and no ticked flags leave
    // the content as it was.
    QCOMPARE(decompress(gz), raw);
}

void TestFields::shortestStateIsAccepted()
{
    // The last level flag is the last byte the editor needs.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    // A state of exactly MinimumSize bytes, with nothing after the last field.
    const QByteArray raw = clearState(Field::MinimumSize);
    QCOMPARE(raw.size(), qsizetype(Field::MinimumSize));
    QVERIFY(fx.putState(path, raw));

    const CycleResult load = fx.run(path, Operation::Load);
    QVERIFY2(load.ok(), qPrintable(load.message));
    QCOMPARE(load.loaded, counterTexts(kMadeCounters));
    // The last field is a flag: ticked, it writes the state's last byte.
    const auto& flags = Field::flags();
    // This finds the flag that sits at MinimumSize; the test fails if no flag ends the layout
    // there.
    const auto last = std::find_if(flags.begin(), flags.end(),
                                   [](const Field::Flag& flag) { return flag.position == Field::MinimumSize; });
    QVERIFY(last != flags.end());
    SaveValues values;
    values.counters = load.loaded;
    // values.flags is indexed in the same order as Field::flags(), so the iterator's distance
    // picks the matching slot.
    values.flags[size_t(last - flags.begin())] = true;
    const CycleResult save = fx.run(path, Operation::Save, values);

    QVERIFY2(save.ok(), qPrintable(save.message));
    QByteArray expected = raw;
    // ticked is the byte a ticked flag writes, 1 for Tiki Man and 255 for a level in the tests
    // above; the save must write it as the state's final byte without growing the state.
    setByte(expected, last->position, last->ticked);
    QCOMPARE(contentOf(path), expected);
    QCOMPARE(quint8(expected.back()), last->ticked);
}

CYCLE_TEST_MAIN(TestFields)

#include "test_fields.moc"
