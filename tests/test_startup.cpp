// Start-up: the compressor check, the window shown centred or not at all,
// and a file given on the command line, each with a window of its own.

#include "compressor/gzip.h"
#include "shell/form1.h"
#include "shell/messageboxes.h"
#include "shell/startup.h"
#include "guisupport.h"
#include "testsupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

using namespace TestSupport;

namespace {

// The exact text of the missing-compressor message. It has a single CRLF between the two
// sentences, and startupCheck checks this character by character.
const QString kMissingText = QStringLiteral(
    "GZIP.EXE has been either renamed, moved, or deleted.\r\n"
    "Please restore it to the same directory as this editor in order to edit your saves.");

// Remembers whether a main window was on screen while each message was shown.
class WindowWatchingMessenger : public RecordingMessenger
{
public:
    // Top-level windows are scanned before the message is recorded, so the flag reflects what was
    // on screen at that moment. Because of |=, it stays true once any message saw a visible Form1.
    void MsgBox(const QString& text, int style, const QString& title) override
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            windowShownDuringMessage |= qobject_cast<Form1*>(w) && w->isVisible();
        RecordingMessenger::MsgBox(text, style, title);
    }
    // Starts false. It becomes true only if some message arrived while a Form1 was visible.
    bool windowShownDuringMessage = false;
};

// Looks only at visible Form1 windows. Hidden or other top-level widgets do not count.
bool anyFormVisible()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (qobject_cast<Form1*>(w) && w->isVisible())
            return true;
    }
    return false;
}

// Where the compressor is, or seems to be, when the window starts.
enum class GzipSetup { Present, Symlink, Missing, Folder, WorkingDirectory, Path };

} // namespace

// Lets GzipSetup serve as a QTest data column and pass through QFETCH.
Q_DECLARE_METATYPE(GzipSetup)

class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void startupCheck_data();
    void startupCheck();
    void runWithoutGzipShowsNoWindow();
    void missingGzipMessageCentred();
    void runShowsWindowCentred();
    void runOpensFileFromCommandLine_data();
    void runOpensFileFromCommandLine();
};

void TestStartup::startupCheck_data()
{
    QTest::addColumn<GzipSetup>("setup");
    QTest::addColumn<bool>("found");

    QTest::newRow("present") << GzipSetup::Present << true;
#ifdef Q_OS_UNIX // QFile::link makes a shortcut on Windows, not a link
    QTest::newRow("symbolic link to gzip") << GzipSetup::Symlink << true;
#endif
    // Only a regular file at the compressor path counts. A folder of that name, a copy in the
    // working directory or a copy on PATH must all be reported missing.
    QTest::newRow("missing") << GzipSetup::Missing << false;
    QTest::newRow("folder named gzip") << GzipSetup::Folder << false;
    QTest::newRow("only in working directory") << GzipSetup::WorkingDirectory << false;
    QTest::newRow("only on PATH") << GzipSetup::Path << false;
}

void TestStartup::startupCheck()
{
    QFETCH(GzipSetup, setup);
    QFETCH(bool, found);

    // appDir is where the form looks for the compressor. elsewhere is prepared by makeAppDir and
    // then offered only through the working directory or PATH.
    QTemporaryDir appDir;
    QTemporaryDir elsewhere;
    QVERIFY(appDir.isValid());
    QVERIFY(makeAppDir(elsewhere));
    // The exact path the form checks, derived from appDir. Every setup creates or omits something
    // at this path.
    const QString target = GZIP::compressorPath(appDir.path());
    // guard is declared before the switch changes the current directory or PATH. guard.path holds
    // the PATH as it was before the change.
    ProcessStateGuard guard;

    switch (setup) {
    case GzipSetup::Present:
        QVERIFY(QFile::copy(builtGzip(), target));
        break;
    case GzipSetup::Symlink:
        QVERIFY(QFile::link(builtGzip(), target));
        break;
    case GzipSetup::Missing:
        break;
    case GzipSetup::Folder:
        QVERIFY(QDir().mkdir(target));
        break;
    case GzipSetup::WorkingDirectory:
        QVERIFY(QDir::setCurrent(elsewhere.path()));
        break;
    case GzipSetup::Path:
        // Puts elsewhere in front of the earlier PATH, joined with ':', the Unix separator.
        qputenv("PATH", QFile::encodeName(elsewhere.path()) + ':' + guard.path);
        break;
    }

    RecordingMessenger messenger;
    Form1 form(messenger, settingsFor(appDir.path()));
    // Form_Load reports whether the compressor was found. It must not show the window in either
    // case.
    QCOMPARE(form.Form_Load(), found);
    QVERIFY(!form.isVisible());

    if (found) {
        QVERIFY2(messenger.messages.isEmpty(), qPrintable(describeMessages(messenger.messages)));
        return;
    }
    QVERIFY2(messenger.messages.size() == 1, qPrintable(describeMessages(messenger.messages)));
    const ShownMessage& shown = messenger.messages.constFirst();
    QCOMPARE(shown.text, kMissingText);
    // Together with the next two lines, this confirms that the only line break is one CRLF, with
    // no stray CR or LF.
    QCOMPARE(shown.text.count(QStringLiteral("\r\n")), 1);
    QCOMPARE(shown.text.count(QLatin1Char('\r')), 1);
    QCOMPARE(shown.text.count(QLatin1Char('\n')), 1);
    QCOMPARE(shown.style, MsgStyle::Critical);
    QCOMPARE(shown.title, QStringLiteral("GZIP.EXE Not Found"));
}

void TestStartup::runWithoutGzipShowsNoWindow()
{
    QTemporaryDir appDir;
    QVERIFY(appDir.isValid());
    WindowWatchingMessenger messenger;

    // An empty file name means nothing is opened. Without a compressor the run must end with
    // status 1 before any window appears.
    const int status = runWallabrix(messenger, settingsFor(appDir.path()), QString());

    QCOMPARE(status, 1);
    QVERIFY2(messenger.messages.size() == 1, qPrintable(describeMessages(messenger.messages)));
    QCOMPARE(messenger.messages.constFirst().text, kMissingText);
    QVERIFY(!messenger.windowShownDuringMessage);
    QVERIFY(!anyFormVisible());
    // A failed start must leave the application folder exactly as it was, empty.
    QCOMPARE(entriesOf(appDir.path()), QStringList());
}

void TestStartup::missingGzipMessageCentred()
{
    QTemporaryDir appDir;
    QVERIFY(appDir.isValid());
    // Shows real message boxes, so this test can measure where the box is placed.
    MessageBoxMessenger boxes;

    // The real box, whose owner is never shown.
    QString title;
    // Starts far off centre, so the check below fails if the box was never seen and measured.
    QPoint offCentre(-1000, -1000);
    int status = -1;
    QVERIFY(whileMessageBoxUp(
        [&] {
            status = runWallabrix(boxes, settingsFor(appDir.path()), QString(),
                                  [&boxes](QWidget* owner) { boxes.setOwner(owner); });
        },
        [&](QMessageBox* box) {
            title = box->windowTitle();
            offCentre = box->frameGeometry().center() - box->screen()->availableGeometry().center();
        }));

    QCOMPARE(status, 1);
    QCOMPARE(title, QStringLiteral("GZIP.EXE Not Found"));
    // One pixel either way allows for rounding when halving odd sizes.
    QVERIFY2(qAbs(offCentre.x()) <= 1 && qAbs(offCentre.y()) <= 1,
             qPrintable(QStringLiteral("off centre by %1,%2").arg(offCentre.x()).arg(offCentre.y())));
}

void TestStartup::runShowsWindowCentred()
{
    QTemporaryDir appDir;
    QVERIFY(makeAppDir(appDir));
    QVERIFY(!anyFormVisible());
    RecordingMessenger messenger;

    bool shown = false;
    QPoint offCentre(-1000, -1000);
    // A zero-delay single shot fires once runWallabrix's event loop is running, which is after the
    // window has been shown.
    QTimer::singleShot(0, qApp, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* form = qobject_cast<Form1*>(w);
            if (!form || !form->isVisible())
                continue;
            shown = true;
            // The whole window, frame included, sits in the middle.
            offCentre = form->frameGeometry().center() - form->screen()->availableGeometry().center();
            // Closing the window ends the run. That is why status 0 is expected below.
            form->close();
        }
        if (!shown) // nothing to close: end the loop so the failure shows
            QApplication::exit(99);
    });
    const int status = runWallabrix(messenger, settingsFor(appDir.path()), QString());

    QVERIFY(shown);
    // Closing the window normally must end the run with status 0.
    QCOMPARE(status, 0);
    QVERIFY2(qAbs(offCentre.x()) <= 1 && qAbs(offCentre.y()) <= 1,
             qPrintable(QStringLiteral("off centre by %1,%2").arg(offCentre.x()).arg(offCentre.y())));
    QVERIFY2(messenger.messages.isEmpty(), qPrintable(describeMessages(messenger.messages)));
}

void TestStartup::runOpensFileFromCommandLine_data()
{
    QTest::addColumn<bool>("gzipped");
    QTest::newRow("a save state") << true;
    QTest::newRow("not a gzip file") << false;
}

void TestStartup::runOpensFileFromCommandLine()
{
    QFETCH(bool, gzipped);
    QTemporaryDir appDir;
    QTemporaryDir saves;
    QVERIFY(makeAppDir(appDir) && saves.isValid());
    // Known counter values, 21, 22 and 23, which are later compared with the text shown in the
    // counter boxes.
    const QByteArray raw = stateWith({21, 22, 23});
    const QString file = saves.filePath(QStringLiteral("given.sgm"));
    const QByteArray bytes = gzipped ? compress(raw) : raw;
    QVERIFY(writeFile(file, bytes));

    WindowWatchingMessenger messenger;
    QStringList shown;
    bool answered = false;
    // A 10 ms poll rather than a single shot, because the file may still be loading when the
    // window first appears.
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* form = qobject_cast<Form1*>(w);
            // Done once the file was read or the failure was told.
            if (!form || !form->isVisible() || form->busy()
                || (form->findChild<QLineEdit*>(QStringLiteral("txtLives"))->text().isEmpty()
                    && messenger.messages.isEmpty()))
                continue;
            poll.stop();
            for (const Field::Counter& counter : Field::counters)
                shown << form->findChild<QLineEdit*>(QLatin1String(counter.box))->text();
            // Both for a state that opens and for a refused file, the form must keep the
            // command-line path as its file name.
            answered = form->fileName() == file;
            form->close();
        }
    });
    poll.start();
    const int status = runWallabrix(messenger, settingsFor(appDir.path()), file);
    poll.stop();

    QCOMPARE(status, 0);
    QVERIFY(answered);
    if (gzipped) {
        QCOMPARE(shown, counterTexts({21, 22, 23}));
        QVERIFY2(messenger.messages.isEmpty(), qPrintable(describeMessages(messenger.messages)));
        // The file on disk must still unpack to the same state after it has been opened.
        QCOMPARE(decompress(readFile(file)), raw);
    } else {
        QCOMPARE(shown, emptyCounterTexts());
        QVERIFY2(messenger.messages.size() == 1, qPrintable(describeMessages(messenger.messages)));
        QCOMPARE(messenger.messages.constFirst().style, MsgStyle::Critical);
        QVERIFY2(toldFileNotChanged(messenger.messages.constFirst().text, file),
                 qPrintable(messenger.messages.constFirst().text));
        // Told over the open window, not before it.
        QVERIFY(messenger.windowShownDuringMessage);
        // A file that is not gzip must be left byte for byte as it was written.
        QCOMPARE(readFile(file), bytes);
    }
    // Whatever the outcome, opening a file must leave nothing in the application folder except the
    // compressor.
    QCOMPARE(entriesOf(appDir.path()), onlyGzip());
}

QTEST_MAIN(TestStartup)
#include "test_startup.moc"
