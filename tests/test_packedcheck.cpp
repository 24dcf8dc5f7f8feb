// The checks of what the compressor reads and writes, on gzip data made by the
// real gzip and damaged here.

#include "savestate/packedcheck.h"
#include "testsupport.h"

#include <QtTest>

using namespace TestSupport;

namespace {

// Stands in the table for "any reason at all, as long as it is refused".
const QString kAnyReason = QStringLiteral("*");

// The array is taken by value, so the caller's copy stays as it was. XOR with 0x55 flips four of
// the eight bits, so the byte at that index always comes out different from before.
QByteArray flipped(QByteArray bytes, qsizetype at)
{
    bytes[at] = char(bytes[at] ^ 0x55);
    return bytes;
}

} // namespace

class TestPackedCheck : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void unpacksAsGzipDoes_data();
    void unpacksAsGzipDoes();
    void packedMustHoldExactlyWhatWasGiven_data();
    void packedMustHoldExactlyWhatWasGiven();

private:
    // The raw save state that every row compares against. It is built once, in initTestCase.
    QByteArray m_state;
    // m_state packed by the real gzip at level -1. The damaged rows copy it and then change the
    // copy.
    QByteArray m_gz;
};

void TestPackedCheck::initTestCase()
{
    // This runs before the data functions, so every row can build on m_gz. The round trip below
    // proves the fixture itself is sound before any failure is blamed on PackedCheck.
    m_state = makeState();
    m_gz = compress(m_state, {QStringLiteral("-1")});
    QVERIFY(!m_gz.isEmpty());
    QCOMPARE(decompress(m_gz), m_state);
}

void TestPackedCheck::unpacksAsGzipDoes_data()
{
    QTest::addColumn<QByteArray>("gz");
    QTest::addColumn<qint64>("ceiling");
    QTest::addColumn<QByteArray>("bytes"); // what it unpacks to when whole
    QTest::addColumn<int>("members");
    QTest::addColumn<QString>("why");      // words of the refusal; empty when whole

    // A ceiling of 1 MiB, meant to stay out of the way in every row except the two that test the
    // ceiling itself.
    const qint64 roomy = 1024 * 1024;
    const QByteArray second = compress(QByteArrayLiteral("the second member"));
    // Half the compressed size. It is used both to cut the file and to pick a byte inside the
    // deflate body, past the header.
    const qsizetype body = m_gz.size() / 2;
    QTest::newRow("one member") << m_gz << roomy << m_state << 1 << QString();
    // Two members laid end to end must unpack to their contents joined in order, with the count
    // reported as 2.
    QTest::newRow("two members, taken in turn") << m_gz + second << roomy << m_state + "the second member" << 2 << QString();
    // Unpacking tolerates trailing zeros here. whyNotPackedFrom below refuses the same padding.
    QTest::newRow("zero padding after it") << m_gz + QByteArray(512, '\0') << roomy << m_state << 1 << QString();
    // The ceiling is inclusive. With a state of N bytes, a ceiling of N is accepted and N-1 is
    // refused with tooLarge set.
    QTest::newRow("exactly at the ceiling") << m_gz << qint64(m_state.size()) << m_state << 1 << QString();
    QTest::newRow("one byte past the ceiling") << m_gz << qint64(m_state.size() - 1) << QByteArray() << 0
                                               << QStringLiteral("unpacks to more than");
    QTest::newRow("junk after it") << m_gz + "junk" << roomy << QByteArray() << 0 << QStringLiteral("other data after its end");
    QTest::newRow("text") << QByteArrayLiteral("this is no save state\n") << roomy << QByteArray() << 0
                          << QStringLiteral("it is not a gzip file");
    QTest::newRow("bzip2") << QByteArrayLiteral("BZh91AY&SY") << roomy << QByteArray() << 0 << QStringLiteral("it is not a gzip file");
    QTest::newRow("empty") << QByteArray() << roomy << QByteArray() << 0 << QStringLiteral("it is not a gzip file");
    QTest::newRow("cut in half") << m_gz.left(body) << roomy << QByteArray() << 0 << QStringLiteral("it is cut short");
    // Drops the eight-byte gzip trailer, which is a CRC-32 followed by the uncompressed length,
    // four bytes each.
    QTest::newRow("without its trailer") << m_gz.chopped(8) << roomy << QByteArray() << 0 << QStringLiteral("it is cut short");
    // size-6 falls in the CRC-32, which spans bytes size-8 to size-5. The next row's size-2 falls
    // in the length field, size-4 to size-1.
    QTest::newRow("checksum damaged") << flipped(m_gz, m_gz.size() - 6) << roomy << QByteArray() << 0
                                      << QStringLiteral("checksum or length does not match");
    QTest::newRow("length damaged") << flipped(m_gz, m_gz.size() - 2) << roomy << QByteArray() << 0
                                    << QStringLiteral("checksum or length does not match");
    // A damaged deflate stream may be refused as bad data or as a checksum mismatch, so any
    // refusal is accepted.
    QTest::newRow("a body byte flipped") << flipped(m_gz, body) << roomy << QByteArray() << 0 << kAnyReason;
    // Byte 2 of a gzip header is the compression method. Only 8, deflate, is defined, so 7 must be
    // refused.
    QTest::newRow("unknown method") << [&] { QByteArray b = m_gz; b[2] = 7; return b; }() << roomy << QByteArray() << 0
                                    << QStringLiteral("header");
    // The first block's type after the ten-byte header: 3 is reserved.
    QTest::newRow("a block of no known type") << [&] { QByteArray b = m_gz; b[10] = 0x07; return b; }() << roomy
                                              << QByteArray() << 0
                                              << QStringLiteral("its compressed data is damaged (invalid block type)");
}

void TestPackedCheck::unpacksAsGzipDoes()
{
    QFETCH(QByteArray, gz);
    QFETCH(qint64, ceiling);
    QFETCH(QByteArray, bytes);
    QFETCH(int, members);
    QFETCH(QString, why);

    // Each row runs the same call. A row is judged whole or refused by whether its expected reason
    // is empty.
    const PackedCheck::Unpacked got = PackedCheck::unpack(gz, ceiling);

    if (why.isEmpty()) {
        QVERIFY2(got.ok(), qPrintable(got.whyNot));
        QCOMPARE(got.bytes, bytes);
        QCOMPARE(got.members, members);
    } else {
        QVERIFY(!got.ok());
        // A refusal must hand back no partial output, even when some of the data unpacked before
        // the fault.
        QVERIFY(got.bytes.isEmpty());
        if (why != kAnyReason)
            QVERIFY2(got.whyNot.contains(why), qPrintable(got.whyNot));
    }
    // tooLarge must be set for the ceiling refusal alone. Every other row, whole or refused, must
    // leave it false.
    QCOMPARE(got.tooLarge, why.startsWith(QLatin1String("unpacks to more")));
}

void TestPackedCheck::packedMustHoldExactlyWhatWasGiven_data()
{
    QTest::addColumn<QByteArray>("gz");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QString>("why"); // empty when it may replace the player's file

    const qsizetype half = m_state.size() / 2;
    // Same length as the state, with only the low bit of one byte changed. Only a comparison of
    // the content itself can tell the two apart.
    QByteArray otherByte = m_state;
    otherByte[100] = char(otherByte[100] ^ 1);
    QTest::newRow("exactly the bytes given") << m_gz << m_state << QString();
    // Level -9 gives different compressed bytes for the same content. The check must compare what
    // the data unpacks to, not the packed bytes.
    QTest::newRow("the same bytes, packed harder") << compress(m_state, {QStringLiteral("-9")}) << m_state << QString();
    QTest::newRow("one byte differs") << compress(otherByte) << m_state << QStringLiteral("not the save state it was given");
    // Content shorter than the given state has a different reason from content longer than it, as
    // the next row shows.
    QTest::newRow("cut short before packing") << compress(m_state.left(half)) << m_state
                                              << QStringLiteral("not the save state it was given");
    QTest::newRow("padded before packing") << compress(m_state + "pad") << m_state
                                           << QStringLiteral("holds more than the save state it was given");
    // The two members unpack, joined, to exactly the given bytes. The file is still refused,
    // because only a single member is allowed.
    QTest::newRow("as two members") << compress(m_state.left(half)) + compress(m_state.mid(half)) << m_state
                                    << QStringLiteral("it holds more than one gzip member");
    // Even an empty second member is enough to refuse the file.
    QTest::newRow("a second member appended") << m_gz + compress(QByteArray()) << m_state
                                              << QStringLiteral("it holds more than one gzip member");
    // Four zero bytes are refused here, unlike in unpack above. A file that replaces the player's
    // must end exactly where its member ends.
    QTest::newRow("zero padding after it") << m_gz + QByteArray(4, '\0') << m_state
                                           << QStringLiteral("other data after its end");
    QTest::newRow("junk after it") << m_gz + "junk" << m_state << QStringLiteral("other data after its end");
    QTest::newRow("a body byte flipped") << flipped(m_gz, m_gz.size() / 2) << m_state << kAnyReason;
    // Keeps the body and puts the length field before the CRC-32. The result has the right size
    // but a mismatched trailer.
    QTest::newRow("the trailer swapped") << m_gz.chopped(8) + m_gz.right(4) + m_gz.right(8).left(4) << m_state
                                         << QStringLiteral("checksum or length does not match");
    QTest::newRow("empty") << QByteArray() << m_state << QStringLiteral("it is not a gzip file");
    // The first ten bytes are the fixed gzip header alone, with no deflate data after it.
    QTest::newRow("the header only") << m_gz.left(10) << m_state << QStringLiteral("it is cut short");
}

void TestPackedCheck::packedMustHoldExactlyWhatWasGiven()
{
    QFETCH(QByteArray, gz);
    QFETCH(QByteArray, given);
    QFETCH(QString, why);

    // An empty string means the packed file may stand in for the given bytes. Anything else is the
    // reason to refuse it.
    const QString got = PackedCheck::whyNotPackedFrom(gz, given);

    if (why.isEmpty())
        QCOMPARE(got, QString());
    else if (why == kAnyReason)
        QVERIFY(!got.isEmpty());
    else
        QVERIFY2(got.contains(why), qPrintable(got));
}

QTEST_GUILESS_MAIN(TestPackedCheck)
#include "test_packedcheck.moc"
