// The save-state cycle without any window: what only Windows does, so built
// and run in the Windows build only (under Wine). On Linux test_crash checks
// the same promise, where the kernel ties the compressor to the editor.

#include "cyclesupport.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QProcess>
#include <QtTest>

using namespace TestSupport;
using namespace CycleSupport;

class TestCycleWindows : public QObject
{
    Q_OBJECT

    // Made afresh before each test.
    CycleFixture fx;

private slots:
    void init() { QVERIFY(fx.reset()); }

    void compressorDiesWithEditor();
};

void TestCycleWindows::compressorDiesWithEditor()
{
    // A compressor left running by a killed editor could write into the next
    // cycle's working files: the job object must end it with the editor.
    // Left alone, this one would end by itself after its sleep.
    const QString marker = fx.player(QStringLiteral("running"));
    QVERIFY(putStandIn(fx.compressor(), {QStringLiteral("pid ") + marker, QStringLiteral("sleep 30000")}));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);

    QProcess runner;
    runner.start(QStringLiteral(CYCLE_RUNNER), {fx.appDir, path, QStringLiteral("1")});
    QVERIFY(runner.waitForStarted(-1));
    QVERIFY2(QTest::qWaitFor([&] { return readFile(marker).endsWith('\n'); }, 60000), "the compressor never ran");
    runner.kill();
    QVERIFY(runner.waitForFinished(-1));
    const qint64 pid = readFile(marker).trimmed().toLongLong();
    QVERIFY(pid > 0);
    QVERIFY2(QTest::qWaitFor([pid] { return processGone(pid); }, 15000), "the compressor outlived the editor");
    QCOMPARE(readFile(path), before);
}

CYCLE_TEST_MAIN(TestCycleWindows)

#include "test_cycle_windows.moc"
