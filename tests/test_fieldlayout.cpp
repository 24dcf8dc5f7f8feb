#include "savestate/fieldlayout.h"

#include <QtTest>

class TestFieldLayout : public QObject
{
    Q_OBJECT
private slots:
    void counterText_data();
    void counterText();
    void positions();
};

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
    const std::optional<quint8> result = CounterByteFromText(text);
    if (byte < 0) {
        QVERIFY2(!result.has_value(), qPrintable(QStringLiteral("got %1").arg(result.value_or(0))));
    } else {
        QVERIFY(result.has_value());
        QCOMPARE(int(*result), byte);
    }
}

void TestFieldLayout::positions()
{
    // The game keeps the counters and Tiki Man four bytes apart, levels likewise.
    QCOMPARE(Field::Offset(Field::Apples), 0x866F);
    QCOMPARE(Field::Offset(Field::Boxes), 0x8673);
    QCOMPARE(Field::Offset(Field::Lives), 0x8677);
    QCOMPARE(Field::Offset(Field::TikiMan), 0x867B);
    QCOMPARE(Field::Offset(Field::Level(1)), 0x8753);
    QCOMPARE(Field::Offset(Field::Level(12)), 0x877F);
    QCOMPARE(Field::Level(20), Field::MinimumSize);
    for (quint8 v : {quint8(0), quint8(9), quint8(100), quint8(255)})
        QCOMPARE(CounterByteFromText(CounterText(v)), std::optional<quint8>(v));
}

QTEST_APPLESS_MAIN(TestFieldLayout)
#include "test_fieldlayout.moc"
