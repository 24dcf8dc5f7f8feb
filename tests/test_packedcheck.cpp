// The checks of what the compressor reads and writes, on small buffers made here.

#include "savestate/packedcheck.h"
#include "testsupport.h"

#include <QBuffer>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestSupport;

namespace {

PackedCheck::Digest digestOf(QByteArray bytes)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    PackedCheck::Digest digest;
    PackedCheck::digestOf(buffer, &digest);
    return digest;
}

} // namespace

class TestPackedCheck : public QObject
{
    Q_OBJECT
private slots:
    void patchedDigestMatchesReading_data();
    void patchedDigestMatchesReading();
    void trailerDigestOnlyForWholeContent_data();
    void trailerDigestOnlyForWholeContent();
};

void TestPackedCheck::patchedDigestMatchesReading_data()
{
    QTest::addColumn<QList<qint64>>("offsets");
    QTest::addColumn<QByteArray>("values");
    QTest::newRow("first byte") << QList<qint64>{0} << QByteArray("\x01", 1);
    QTest::newRow("last byte") << QList<qint64>{Field::MinimumSize - 1} << QByteArray("\xff", 1);
    QTest::newRow("byte set to what it was") << QList<qint64>{Field::Offset(Field::Lives)} << QByteArray("\x07", 1);
    QTest::newRow("a save's counters and flags")
        << QList<qint64>{Field::Offset(Field::Lives), Field::Offset(Field::Apples), Field::Offset(Field::Boxes),
                         Field::Offset(Field::TikiMan), Field::Offset(Field::Level(1)),
                         Field::Offset(Field::Level(12)), Field::Offset(Field::Level(20))}
        << QByteArray("\x63\x00\xc8\x01\xff\xff\xff", 7);
    QTest::newRow("one byte twice") << QList<qint64>{100, 100} << QByteArray("\x10\x20", 2);
}

void TestPackedCheck::patchedDigestMatchesReading()
{
    QFETCH(QList<qint64>, offsets);
    QFETCH(QByteArray, values);
    QByteArray bytes = makeState(Field::MinimumSize);
    PackedCheck::Digest patched = digestOf(bytes);
    for (qsizetype i = 0; i < offsets.size(); ++i) {
        const qint64 at = offsets[i];
        patched = PackedCheck::patched(patched, at, quint8(bytes[at]), quint8(values[i]));
        bytes[at] = values[i];
    }
    const PackedCheck::Digest read = digestOf(bytes);
    QCOMPARE(patched.crc, read.crc);
    QCOMPARE(patched.size, read.size);
}

void TestPackedCheck::trailerDigestOnlyForWholeContent_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("whole");
    const QByteArray state = makeState(Field::MinimumSize);
    QTest::newRow("one member") << compress(state) << true;
    QTest::newRow("an empty member first") << compress(QByteArray()) + compress(state) << true;
    QTest::newRow("two halves") << compress(state.left(1000)) + compress(state.mid(1000)) << false;
    QTest::newRow("too short for a trailer") << QByteArray("\x1f\x8b\x08", 3) << false;
}

void TestPackedCheck::trailerDigestOnlyForWholeContent()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, whole);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("state.gz"));
    QVERIFY(writeFile(path, file));
    const QByteArray state = makeState(Field::MinimumSize);

    const std::optional<PackedCheck::Digest> digest = PackedCheck::trailerDigest(path);

    QCOMPARE(digest.has_value() && digest->size == state.size(), whole);
    if (whole)
        QCOMPARE(digest->crc, digestOf(state).crc);
}

QTEST_GUILESS_MAIN(TestPackedCheck)
#include "test_packedcheck.moc"
