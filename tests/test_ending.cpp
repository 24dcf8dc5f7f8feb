// Ending without being asked, as at logout or on Ctrl+C: in the window, a
// running cycle is cancelled, whatever stands over the window goes, nothing
// more is said and the window closes; the signals reach the event loop; and
// the built program, sent each signal, ends with 128 + its number and leaves
// no working file and no temporary folder behind.

#include "compressor/gzip.h"
#include "guisupport.h"
#include "files/workfolder.h"
#include "shell/endsignals.h"
#include "shell/form2.h"
#include "shell/messageboxes.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

using namespace TestSupport;

namespace {

QString describe(const QList<ShownMessage>& messages)
{
    QStringList lines;
    for (const ShownMessage& m : messages)
        lines << QStringLiteral("[%1] %2").arg(m.title, m.text);
    return lines.join(QLatin1Char('\n'));
}

// Inode and modification time: what a rewrite of the file changes.
QByteArray fileIdentity(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return QByteArray::number(qulonglong(st.st_ino)) + ' ' + QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.'
         + QByteArray::number(qlonglong(st.st_mtim.tv_nsec));
}

// A compressor that hangs on the run given ("-d" unpacking, "-1" packing),
// after writing its process id to pidFile; the real gzip does the other.
bool writeHangingGzip(const QString& path, const QByteArray& hangOn, const QString& pidFile)
{
    QFile::remove(path);
    return writeScript(path, "if [ \"$1\" = " + hangOn + " ]; then echo $$ > " + shellQuoted(pidFile)
                                 + "; exec sleep 1000; fi\nexec " + shellQuoted(builtGzip()) + " \"$@\"");
}

bool processGone(const QString& pidFile)
{
    const pid_t pid = readFile(pidFile).trimmed().toInt();
    return pid > 0 && ::kill(pid, 0) == -1 && errno == ESRCH;
}

} // namespace

enum class StandingOver { Nothing, OpenDialog, About, MessageBox };
Q_DECLARE_METATYPE(StandingOver)

class TestEnding : public QObject
{
    Q_OBJECT

    std::unique_ptr<Editor> m_editor;
    QString m_state;     // loaded once, so a reload would show
    QByteArray m_bytes;  // the file as the load left it
    QByteArray m_identity;

private slots:
    void init();
    void cleanup();
    void endWithWindowsUp_data();
    void endWithWindowsUp();
    void endDuringSlowCycle_data();
    void endDuringSlowCycle();
    void signalsReachEventLoop_data();
    void signalsReachEventLoop();
    void programEndsInOrder_data();
    void programEndsInOrder();
};

void TestEnding::init()
{
    m_editor = std::make_unique<Editor>();
    QVERIFY(m_editor->start());
    m_state = m_editor->saves.filePath(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(m_state, compress(makeState())));
    m_editor->form->openFile(m_state);
    QCOMPARE(m_editor->counters(), counterTexts(kMadeCounters));
    m_bytes = readFile(m_state);
    m_identity = fileIdentity(m_state);
}

void TestEnding::cleanup()
{
    m_editor.reset();
}

void TestEnding::endWithWindowsUp_data()
{
    QTest::addColumn<StandingOver>("over");
    QTest::newRow("nothing over the window") << StandingOver::Nothing;
    // Dismissing the dialog would otherwise open the last file again.
    QTest::newRow("the open dialog") << StandingOver::OpenDialog;
    QTest::newRow("About") << StandingOver::About;
    QTest::newRow("a message box") << StandingOver::MessageBox;
}

void TestEnding::endWithWindowsUp()
{
    QFETCH(StandingOver, over);
    Editor& editor = *m_editor;

    bool ended = false;
    bool stayed = false; // a window that stood over the main one outlived the ending
    const auto endThenCheck = [&](QWidget* window) {
        editor.form->endSession();
        ended = true;
        stayed = window && window->isVisible();
    };
    switch (over) {
    case StandingOver::Nothing:
        endThenCheck(nullptr);
        break;
    case StandingOver::OpenDialog:
        QVERIFY(editor.whileDialogUp([&](QFileDialog* cd) { endThenCheck(cd); }));
        break;
    case StandingOver::About: {
        QPointer<Form2> about;
        QVERIFY(editor.whileAboutOpen([&](Form2* window) { endThenCheck(window); }, &about));
        QVERIFY(!about);
        break;
    }
    case StandingOver::MessageBox: {
        MessageBoxMessenger boxes;
        boxes.setOwner(editor.form.get());
        QVERIFY(whileMessageBoxUp(
            [&] {
                boxes.MsgBox(QStringLiteral("State Saved Successfully!"), MsgStyle::Information,
                             QStringLiteral("State Saved"));
            },
            [&](QMessageBox* box) { endThenCheck(box); }));
        break;
    }
    }

    QVERIFY(ended);
    QVERIFY2(!stayed, "the window over the main one is still up after the ending");
    QVERIFY(editor.form->ending());
    QVERIFY(!editor.form->isVisible());
    QVERIFY2(editor.messenger.messages.isEmpty(), qPrintable(describe(editor.messenger.messages)));
    // Not opened again, not rewritten.
    QCOMPARE(readFile(m_state), m_bytes);
    QCOMPARE(fileIdentity(m_state), m_identity);
    QCOMPARE(entriesOf(editor.appDir.path()), QStringList{QStringLiteral("gzip")});
    // Later commands do nothing and say nothing.
    editor.save->trigger();
    editor.form->openFile(m_state);
    QVERIFY2(editor.messenger.messages.isEmpty(), qPrintable(describe(editor.messenger.messages)));
    QCOMPARE(fileIdentity(m_state), m_identity);
}

void TestEnding::endDuringSlowCycle_data()
{
    QTest::addColumn<bool>("save"); // else Open
    QTest::addColumn<QByteArray>("hangOn");
    QTest::newRow("open, while unpacking") << false << QByteArray("-d");
    QTest::newRow("open, while packing") << false << QByteArray("-1");
    QTest::newRow("save, while packing") << true << QByteArray("-1");
}

void TestEnding::endDuringSlowCycle()
{
    QFETCH(bool, save);
    QFETCH(QByteArray, hangOn);
    Editor& editor = *m_editor;
    editor.type(editor.lives, QStringLiteral("3"));
    const QString pidFile = editor.saves.filePath(QStringLiteral("pid"));
    QVERIFY(writeHangingGzip(GZIP::compressorPath(editor.appDir.path()), hangOn, pidFile));

    bool endedWhileBusy = false;
    QTimer watch;
    watch.setInterval(10);
    connect(&watch, &QTimer::timeout, this, [&] {
        if (readFile(pidFile).isEmpty())
            return;
        watch.stop();
        endedWhileBusy = editor.form->busy();
        editor.form->endSession();
    });
    watch.start();
    if (save)
        editor.save->trigger();
    else
        editor.form->openFile(m_state);
    watch.stop();

    QVERIFY(endedWhileBusy);
    QVERIFY(processGone(pidFile));
    // Neither "was cancelled" nor "State Saved": nobody is there to read it.
    QVERIFY2(editor.messenger.messages.isEmpty(), qPrintable(describe(editor.messenger.messages)));
    QCOMPARE(readFile(m_state), m_bytes);
    QCOMPARE(fileIdentity(m_state), m_identity);
    QCOMPARE(entriesOf(editor.appDir.path()), QStringList{QStringLiteral("gzip")});
    QVERIFY(!editor.form->busy());
    // The close waited for the cycle, then happened.
    QVERIFY(!editor.form->isVisible());
}

void TestEnding::signalsReachEventLoop_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("ignoredBefore"); // as under nohup
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGHUP") << int(SIGHUP) << false;
    QTest::newRow("SIGHUP under nohup") << int(SIGHUP) << true;
}

void TestEnding::signalsReachEventLoop()
{
    QFETCH(int, number);
    QFETCH(bool, ignoredBefore);
    const auto handlerNow = [number] {
        struct sigaction now {};
        ::sigaction(number, nullptr, &now);
        return now.sa_handler;
    };
    ::signal(number, ignoredBefore ? SIG_IGN : SIG_DFL);
    {
        EndSignals endSignals;
        QSignalSpy arrived(&endSignals, &EndSignals::arrived);
        if (ignoredBefore) {
            QVERIFY(handlerNow() == SIG_IGN);
        } else {
            QVERIFY(handlerNow() != SIG_DFL && handlerNow() != SIG_IGN);
            QCOMPARE(::raise(number), 0);
            QVERIFY(arrived.wait());
            QCOMPARE(arrived.size(), 1);
            QCOMPARE(arrived.constFirst().constFirst().toInt(), number);
            QCOMPARE(endSignals.received(), number);
            QCOMPARE(endSignals.exitStatus(), 128 + number);
        }
    }
    // What was there before comes back.
    QVERIFY(handlerNow() == (ignoredBefore ? SIG_IGN : SIG_DFL));
    ::signal(number, SIG_DFL);
}

void TestEnding::programEndsInOrder_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("duringCycle"); // else once the load has finished
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        const char* name = number == SIGTERM ? "SIGTERM" : number == SIGINT ? "SIGINT" : "SIGHUP";
        QTest::addRow("%s while idle", name) << number << false;
        QTest::addRow("%s while gzip hangs", name) << number << true;
    }
}

void TestEnding::programEndsInOrder()
{
    QFETCH(int, number);
    QFETCH(bool, duringCycle);
    // A copy of the built program, marked as the player's own folder as the
    // build folder is, with the file to open named on its command line.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir top(root.path());
    for (const char* sub : {"program", "states", "home", "tmp", "runtime"})
        QVERIFY(top.mkdir(QLatin1String(sub)));
    QVERIFY(QFile::setPermissions(top.filePath(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QDir program(top.filePath(QStringLiteral("program")));
    QVERIFY(QFile::copy(QStringLiteral(WALLABRIX_PROGRAM), program.filePath(QStringLiteral("wallabrix"))));
    QVERIFY(writeFile(program.filePath(portableMarkerName()), "the player's own\n"));
    const QString pidFile = top.filePath(QStringLiteral("gzip.pid"));
    if (duringCycle)
        QVERIFY(writeHangingGzip(program.filePath(QStringLiteral("gzip")), "-d", pidFile));
    else
        QVERIFY(QFile::copy(builtGzip(), program.filePath(QStringLiteral("gzip"))));
    const QString state = top.filePath(QStringLiteral("states/slot.sgm"));
    const QByteArray packed = compress(makeState());
    QVERIFY(writeFile(state, packed));
    const QByteArray identity = fileIdentity(state);

    QProcess editor;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), top.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), top.filePath(QStringLiteral("home/cache")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), top.filePath(QStringLiteral("home/data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), top.filePath(QStringLiteral("home/config")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), top.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("TMPDIR"), top.filePath(QStringLiteral("tmp")));
    editor.setProcessEnvironment(env);
    editor.setProcessChannelMode(QProcess::ForwardedChannels);
    editor.start(program.filePath(QStringLiteral("wallabrix")), {state});
    QVERIFY(editor.waitForStarted(-1));

    // Busy: the compressor hangs. Idle: the load has replaced the file.
    const bool reached = QTest::qWaitFor([&] {
        return duringCycle ? !readFile(pidFile).isEmpty() : fileIdentity(state) != identity;
    }, 30000);
    if (!reached)
        editor.kill();
    QVERIFY2(reached, duringCycle ? "the hanging compressor never ran" : "the load never finished");
    QCOMPARE(::kill(pid_t(editor.processId()), number), 0);
    QVERIFY(editor.waitForFinished(30000));

    QCOMPARE(editor.exitStatus(), QProcess::NormalExit);
    QCOMPARE(editor.exitCode(), 128 + number);
    QCOMPARE(entriesOf(program.path()), QStringList({QStringLiteral("gzip"), QStringLiteral("wallabrix"), portableMarkerName()}));
    // Qt's settings folder and any temporary file are gone with the program.
    QCOMPARE(entriesOf(top.filePath(QStringLiteral("tmp"))), QStringList());
    if (duringCycle) {
        QVERIFY(processGone(pidFile));
        QCOMPARE(readFile(state), packed);
        QCOMPARE(fileIdentity(state), identity);
    } else {
        QCOMPARE(decompress(readFile(state)), makeState());
    }
}

QTEST_MAIN(TestEnding)
#include "test_ending.moc"
