// A cycle whose compressor hangs is stopped, by the player or by the time
// limit, and leaves the player's file and the working folder as they were.

#include "compressor/gzip.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>


using namespace TestSupport;

namespace {

// A gzip that hangs on the chosen run ("-d" or "-1") after writing its pid
// into pidFile; the other run goes to the real gzip.
bool writeHangingGzip(const QString& appDir, const QByteArray& hangOn, const QString& pidFile)
{
    const QString when = hangOn == "-d" ? QStringLiteral("d ") : QStringLiteral("p ");
    return putStandIn(GZIP::compressorPath(appDir),
                      {when + QStringLiteral("pid ") + pidFile, when + QStringLiteral("sleep 1000000"), QStringLiteral("gzip")});
}

} // namespace

class TestStop : public QObject
{
    Q_OBJECT

private slots:
    void hungCompressorStopped_data();
    void hungCompressorStopped();
};

void TestStop::hungCompressorStopped_data()
{
    QTest::addColumn<qint16>("operation");
    QTest::addColumn<QByteArray>("hangOn");
    QTest::addColumn<bool>("byPlayer"); // false: by the time limit
    QTest::addColumn<QString>("says");

    const QString cancelledOpen = QStringLiteral("Opening \"%1\" was cancelled.\n\nThe file was not changed.");
    const QString cancelledSave = QStringLiteral("Saving \"%1\" was cancelled.\n\nThe file was not changed.");
    const QString late = QStringLiteral("Could not %1 \"%2\": the compressor did not finish in time and was stopped."
                                        "\n\nThe file was not changed.");
    QTest::newRow("open cancelled while unpacking") << Operation::Load << QByteArray("-d") << true << cancelledOpen;
    QTest::newRow("open cancelled while packing") << Operation::Load << QByteArray("-1") << true << cancelledOpen;
    QTest::newRow("save cancelled while packing") << Operation::Save << QByteArray("-1") << true << cancelledSave;
    QTest::newRow("open past the time limit") << Operation::Load << QByteArray("-d") << false
                                              << late.arg(QStringLiteral("open"), QStringLiteral("%1"));
    QTest::newRow("save past the time limit") << Operation::Save << QByteArray("-1") << false
                                              << late.arg(QStringLiteral("save"), QStringLiteral("%1"));
}

void TestStop::hungCompressorStopped()
{
    QFETCH(qint16, operation);
    QFETCH(QByteArray, hangOn);
    QFETCH(bool, byPlayer);
    QFETCH(QString, says);

    QTemporaryDir app, home, scratch;
    QVERIFY(app.isValid() && home.isValid() && scratch.isValid());
    const QString pidFile = QDir(scratch.path()).filePath(QStringLiteral("pid"));
    QVERIFY(writeHangingGzip(app.path(), hangOn, pidFile));
    const QString player = QDir(home.path()).filePath(QStringLiteral("slow save.sgm"));
    const QByteArray original = compress(stateWith({5, 6, 7}), {QStringLiteral("-9")});
    QVERIFY(writeFile(player, original));

    GZIP::RunControl control;
    if (!byPlayer)
        // Each run gets it: room for a start under Wine on a busy machine,
        // where a start has taken over 2 s and the save's unpacking comes first.
        control.setTimeLimit(std::chrono::milliseconds(6000));
    // The player presses Cancel once the compressor is surely running.
    QTimer pressCancel;
    pressCancel.setInterval(10);
    connect(&pressCancel, &QTimer::timeout, this, [&] {
        if (byPlayer && readFile(pidFile).endsWith('\n')) {
            pressCancel.stop();
            control.cancel();
        }
    });
    pressCancel.start();

    CycleSettings settings;
    settings.appDir = app.path();
    settings.backupRoot = QDir(scratch.path()).filePath(QStringLiteral("backups"));
    settings.control = &control;
    SaveValues values;
    values.counters = {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")};
    const CycleResult result = runCycle(player, operation, values, settings);
    pressCancel.stop();

    QCOMPARE(result.status, byPlayer ? CycleStatus::Cancelled : CycleStatus::Failed);
    QCOMPARE(result.message, says.arg(QDir::toNativeSeparators(player)));
    QCOMPARE(readFile(player), original);
    QCOMPARE(leftoverStaging(app.path()), QStringList());
    QVERIFY(!QFileInfo::exists(settings.backupRoot));
    const qint64 pid = readFile(pidFile).trimmed().toLongLong();
    QVERIFY(pid > 0);
    QVERIFY(processGone(pid));

    // Nothing of the stopped cycle stands in the way of the next one.
    QFile::remove(GZIP::compressorPath(app.path()));
    QVERIFY(makeAppDir(app));
    settings.control = nullptr;
    const CycleResult next = runCycle(player, Operation::Load, values, settings);
    QVERIFY2(next.ok(), qPrintable(next.message));
    QCOMPARE(next.loaded.value(Field::LivesRow), QStringLiteral("5"));
}

QTEST_GUILESS_MAIN(TestStop)
#include "test_stop.moc"
