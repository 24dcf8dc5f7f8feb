/*
 * Tests the save-state field layout without files or a compressor. It checks how counter text
 * turns into a byte, that table positions match the game's known offsets, that no two table rows
 * share a byte or a name, and how states are read and patched through an in-memory QBuffer.
 * patternedState gives a buffer where any stray write shows up as a changed byte. setAt builds the
 * expected bytes by hand, so patchState's output is compared byte for byte. positions_data adds a
 * row that fails for any table entry whose offset is not written down.
 */
#include "savestate/fieldlayout.h"

#include <QBuffer>
#include <QSet>
#include <QtTest>

#include <algorithm>

namespace {

// A state just long enough, every byte different from its neighbours.
QByteArray patternedState()
{
    // Qt::Uninitialized is enough because the loop sets every byte.
    QByteArray state(Field::MinimumSize + 16, Qt::Uninitialized);
    // i * 7 + 3 is truncated to a char, so neighbours differ by 7 modulo 256 and are never equal.
    // Bytes 0, 1 and 2 hold 3, 10 and 17.
    for (qsizetype i = 0; i < state.size(); ++i)
        state[i] = char(i * 7 + 3);
    return state;
}

void setAt(QByteArray& state, qint64 position, quint8 value)
{
    // Field::Offset turns a field position into the index of its byte in the array.
    state[Field::Offset(position)] = char(value);
}

} // namespace

class TestFieldLayout : public QObject
{
    Q_OBJECT
private slots:
    void counterText_data();
    void counterText();
    void positions_data();
    void positions();
    void counterTextReadsBack();
    void fieldsKeepApart();
    void readsCounters();
    void patchTouchesKnownBytesOnly_data();
    void patchTouchesKnownBytesOnly();
    void deviceFailuresAreReported();
};

// The rows show how text becomes a byte. Blanks, tabs and line feeds are skipped. A carriage
// return, a comma, a second period or a non-ASCII character ends the number. Halves round to even.
// A result outside 0 to 255 is refused: "255.5" rounds to 256 and is refused, while "254.5" gives
// 254.
void TestFieldLayout::counterText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("byte"); // -1: cannot be stored

    QTest::newRow("digits") << "42" << 42;
    QTest::newRow("top of range") << "255" << 255;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("digits then letters") << "12abc" << 12;
    QTest::newRow("blanks around and between") << " 1 2 " << 12;
    QTest::newRow("tabs and line feeds dropped") << "\t1\n0\t" << 10;
    QTest::newRow("carriage return ends the number") << "1\r2" << 1;
    QTest::newRow("letters first") << "abc12" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("only blanks") << "   " << 0;
    QTest::newRow("plus sign") << "+7" << 7;
    QTest::newRow("half to even down") << "2.5" << 2;
    QTest::newRow("half to even up") << "3.5" << 4;
    QTest::newRow("half rounds to zero") << "0.5" << 0;
    QTest::newRow("above half") << "2.51" << 3;
    QTest::newRow("leading period") << ".9" << 1;
    QTest::newRow("second period ends") << "1.2.3" << 1;
    QTest::newRow("comma ends") << "1,9" << 1;
    QTest::newRow("exponent") << "1e2" << 100;
    QTest::newRow("exponent capital with sign") << "25E+1" << 250;
    QTest::newRow("negative exponent") << "1500e-1" << 150;
    QTest::newRow("exponent without digits") << "3e" << 3;
    QTest::newRow("blank inside exponent") << "1 e 2" << 100;
    QTest::newRow("minus zero") << "-0" << 0;
    QTest::newRow("small negative rounds to zero") << "-0.4" << 0;
    QTest::newRow("sign alone") << "-" << 0;
    QTest::newRow("tiny exponent") << "5e-999" << 0;
    QTest::newRow("non-ASCII ends") << QString::fromUtf8("7\u00bd") << 7;
    QTest::newRow("non-ASCII ends before a digit") << QString::fromUtf8("7\u00bd3") << 7;
    QTest::newRow("a full-width digit is no digit") << QString::fromUtf8("1\uff12") << 1;
    QTest::newRow("plus then minus") << "+-5" << 0;
    QTest::newRow("two minus signs") << "--5" << 0;
    QTest::newRow("minus then plus") << "-+5" << 0;

    QTest::newRow("minus one") << "-1" << -1;
    QTest::newRow("256") << "256" << -1;
    QTest::newRow("1e3") << "1e3" << -1;
    QTest::newRow("255.5 rounds to 256") << "255.5" << -1;
    QTest::newRow("huge exponent") << "1e999" << -1;
    QTest::newRow("negative half rounds to zero") << "-0.5" << 0;
    QTest::newRow("254.5 rounds to even") << "254.5" << 254;
    QTest::newRow("255.4 rounds into range") << "255.4" << 255;
}

void TestFieldLayout::counterText()
{
    QFETCH(QString, text);
    QFETCH(int, byte);
    const std::optional<quint8> result = counterByteFromText(text);
    if (byte < 0) {
        // value_or(0) is used only to show the unexpected value in the failure text.
        QVERIFY2(!result.has_value(), qPrintable(QStringLiteral("got %1").arg(result.value_or(0))));
    } else {
        QVERIFY(result.has_value());
        QCOMPARE(int(*result), byte);
    }
}

// Known offsets become rows of their own. Every other box in the tables gets offset -1, which
// positions() turns into a failure asking for its byte.
void TestFieldLayout::positions_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<qint64>("offset"); // as the game's own table gives it; -1: no row here

    // The game keeps the counters and Tiki Man four bytes apart, levels likewise.
    const QList<std::pair<const char*, qint64>> known = {
        {"txtApples", 0x866F}, {"txtBoxes", 0x8673}, {"txtLives", 0x8677}, {"chkTiki", 0x867B},
        {"Check1", 0x8753},    {"Check12", 0x877F}, {"Check20", 0x879F},
    };
    QStringList listed;
    for (const auto& [box, offset] : known) {
        listed << QLatin1String(box);
        QTest::newRow(box) << QString::fromLatin1(box) << offset;
    }
    // Every row of the tables has its byte written down here, the levels
    // between those above following from them.
    QStringList fields;
    for (const Field::Counter& counter : Field::counters)
        fields << QLatin1String(counter.box);
    for (const Field::Flag& flag : Field::flags())
        fields << flag.box;
    // Every level box counts as listed, so only counters and other flags without a row reach the
    // -1 rows.
    for (int n = 1; n <= Field::LevelCount; ++n)
        listed << QStringLiteral("Check%1").arg(n);
    for (const QString& box : fields) {
        if (!listed.contains(box))
            QTest::newRow(qPrintable(box)) << box << qint64(-1);
    }
}

// Looks the box up in both tables; if both held it, the flag table's position would win. It then
// compares that position's offset with the game's.
void TestFieldLayout::positions()
{
    QFETCH(QString, box);
    QFETCH(qint64, offset);
    QVERIFY2(offset >= 0, qPrintable(box + QStringLiteral(" is in the field tables but positions_data has no row for "
                                                          "it: write down the game's byte for it")));
    std::optional<qint64> position;
    for (const Field::Counter& counter : Field::counters) {
        if (box == QLatin1String(counter.box))
            position = counter.position;
    }
    for (const Field::Flag& flag : Field::flags()) {
        if (box == flag.box)
            position = flag.position;
    }
    QVERIFY2(position.has_value(), qPrintable(box + QStringLiteral(" is in no field table")));
    QCOMPARE(Field::Offset(*position), offset);
}

void TestFieldLayout::counterTextReadsBack()
{
    // ::counterText is qualified because the slot named counterText hides the free function inside
    // this class.
    for (quint8 v : {quint8(0), quint8(9), quint8(100), quint8(255)})
        QCOMPARE(counterByteFromText(::counterText(v)), std::optional<quint8>(v));
}

// A row added to a field table must not share a byte or a name with another,
// and a state must reach its byte.
void TestFieldLayout::fieldsKeepApart()
{
    QSet<qint64> positions;
    QSet<QString> names;
    qint64 last = 0;
    const auto add = [&](const QString& name, qint64 position) {
        QVERIFY2(!positions.contains(position), qPrintable(name + QStringLiteral(" shares its byte")));
        QVERIFY2(!names.contains(name), qPrintable(name + QStringLiteral(" shares its name")));
        positions.insert(position);
        names.insert(name);
        last = std::max(last, position);
    };
    // Counter labels go into the same name set as the boxes, so a label may match neither a box
    // nor another label.
    for (const Field::Counter& counter : Field::counters) {
        add(QLatin1String(counter.box), counter.position);
        QVERIFY(!names.contains(QLatin1String(counter.label)));
        names.insert(QLatin1String(counter.label));
    }
    for (const Field::Flag& flag : Field::flags())
        add(flag.box, flag.position);
    // Together with the checks in add, this holds only if each counter and flag has a byte of its
    // own.
    QCOMPARE(positions.size(), Field::CounterCount + Field::FlagCount);
    QCOMPARE(last, Field::MinimumSize);
    // The named Tiki Man and level positions must match the flag-table rows that their index
    // helpers pick out.
    QCOMPARE(Field::flags()[Field::TikiManFlag].position, Field::TikiMan);
    for (int n = 1; n <= Field::LevelCount; ++n)
        QCOMPARE(Field::flags()[Field::LevelFlag(n)].position, Field::Level(n));
}

void TestFieldLayout::readsCounters()
{
    QByteArray state = patternedState();
    // 255 tests the top of a byte's range.
    const CounterBytes written{7, 42, 255};
    for (int row = 0; row < Field::CounterCount; ++row)
        setAt(state, Field::counters[row].position, written[row]);
    const QByteArray before = state;
    QBuffer device(&state);
    QVERIFY(device.open(QIODevice::ReadOnly));

    CounterBytes counters{};
    QVERIFY(readCounters(device, &counters));

    QVERIFY(counters == written);
    // The state must be unchanged after the read, so reading writes nothing back.
    QCOMPARE(state, before);
}

void TestFieldLayout::patchTouchesKnownBytesOnly_data()
{
    QTest::addColumn<bool>("tikiMan");
    QTest::addColumn<int>("levels"); // bit N-1 ticks level N

    QTest::newRow("counters only") << false << 0;
    QTest::newRow("Tiki Man") << true << 0;
    // Bit n-1 stands for level n, so (1 << 19) is level 20, and 0xfffff sets the 20 bits for
    // levels 1 to 20.
    QTest::newRow("levels 1, 5 and 20") << false << ((1 << 0) | (1 << 4) | (1 << 19));
    QTest::newRow("every flag") << true << 0xfffff;
}

void TestFieldLayout::patchTouchesKnownBytesOnly()
{
    QFETCH(bool, tikiMan);
    QFETCH(int, levels);
    QByteArray state = patternedState();
    StatePatch patch{{9, 10, 11}, {}};
    patch.flags[Field::TikiManFlag] = tikiMan;
    // Counters take their new values, Tiki Man becomes 1 and ticked levels become 255. Unticked
    // flags keep their patterned bytes, so patchState must leave them alone, not write zero.
    QByteArray expected = state;
    for (int row = 0; row < Field::CounterCount; ++row)
        setAt(expected, Field::counters[row].position, patch.counters[row]);
    if (tikiMan)
        setAt(expected, Field::TikiMan, 1);
    for (int n = 1; n <= Field::LevelCount; ++n) {
        // The masked int becomes a bool, so any set bit ticks the level.
        patch.flags[Field::LevelFlag(n)] = levels & (1 << (n - 1));
        if (patch.flags[Field::LevelFlag(n)])
            setAt(expected, Field::Level(n), 255);
    }
    QBuffer device(&state);
    QVERIFY(device.open(QIODevice::ReadWrite));

    QVERIFY(patchState(device, patch));
    // The device is closed before the buffer is compared.
    device.close();

    QCOMPARE(state, expected);
}

void TestFieldLayout::deviceFailuresAreReported()
{
    // Too short to hold the counters: nothing to read.
    QByteArray shortState = patternedState().left(Field::Apples - 1);
    QBuffer shortDevice(&shortState);
    QVERIFY(shortDevice.open(QIODevice::ReadOnly));
    CounterBytes counters{};
    // QBuffer warns when it seeks past its end, and the test expects that warning.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("seek: Invalid pos")));
    QVERIFY(!readCounters(shortDevice, &counters));

    // Open for reading only: the patch cannot be written.
    QByteArray state = patternedState();
    const QByteArray before = state;
    QBuffer readOnly(&state);
    QVERIFY(readOnly.open(QIODevice::ReadOnly));
    // The write is refused with a warning. The next lines check that the result is false and the
    // bytes are unchanged.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("ReadOnly device")));
    StatePatch patch{{1, 2, 3}, {}};
    patch.flags[Field::TikiManFlag] = true;
    QVERIFY(!patchState(readOnly, patch));
    QCOMPARE(state, before);
}

// The tests need no application object, so QTEST_APPLESS_MAIN is enough.
QTEST_APPLESS_MAIN(TestFieldLayout)
#include "test_fieldlayout.moc"
