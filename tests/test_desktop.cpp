// What the desktop shows of the editor besides its controls: the icon at
// every size, a message's own lines kept whole, and a working folder that
// cannot be used, told to the player before anything is touched.

#include "guisupport.h"
#include "shell/appicon.h"
#include "shell/messageboxes.h"
#include "testsupport.h"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QtTest>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Written with the system's \r\n line ends, as the box is given them; the messageLinesKeptWhole
// row checks that each of its lines fits the label without wrapping.
const QString kMissingText = QStringLiteral(
    "GZIP.EXE has been either renamed, moved, or deleted.\r\n"
    "Please restore it to the same directory as this editor in order to edit your saves.");

} // namespace

// OtherUsers is a working folder that already exists but belongs to another user; Unmakeable is
// one whose parent refuses to let it be made.
enum class WorkFolder { OtherUsers, Unmakeable };
Q_DECLARE_METATYPE(WorkFolder)

class TestDesktop : public QObject
{
    Q_OBJECT

private slots:
    void iconHasEverySize();
    void messageLinesKeptWhole_data();
    void messageLinesKeptWhole();
    void messageBoxShowsItsStyle_data();
    void messageBoxShowsItsStyle();
    void workFolderRefusedBeforeCycle_data();
    void workFolderRefusedBeforeCycle();
};

void TestDesktop::iconHasEverySize()
{
    const QList<int> sizes = {16, 22, 24, 32, 48, 64, 128, 256};
    // The list of sizes must match the program's own list, in the same ascending order.
    QCOMPARE(appIconSizes(), sizes);
    QList<QSize> expected;
    for (int size : sizes) {
        // Each size its own drawn image, not one scaled.
        const QImage image(QStringLiteral(":/wallabrix/wallabrix-%1.png").arg(size));
        QCOMPARE(image.size(), QSize(size, size));
        QVERIFY(image.hasAlphaChannel());
        // Only the sizes up to WindowIconLargest go into the window's icon.
        if (size <= WindowIconLargest)
            expected << QSize(size, size);
    }
    // Since the sizes ascend and the smaller ones are kept, exactly one left out means only the
    // largest, 256, is beyond the window icon's limit.
    QCOMPARE(expected.size(), sizes.size() - 1);
    // The icon must offer the kept sizes in the same order, each from its own image.
    QCOMPARE(appIcon().availableSizes(), expected);

    Editor editor;
    QVERIFY(editor.start());
    // Set once the window is on the screen, for it and every later window.
    QTRY_COMPARE(editor.form->windowIcon().availableSizes(), expected);
    // The application-wide icon is the same one, so later windows show it too.
    QCOMPARE(QApplication::windowIcon().availableSizes(), expected);
}

void TestDesktop::messageLinesKeptWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("style");
    QTest::newRow("gzip missing") << kMissingText << QStringLiteral("GZIP.EXE Not Found") << MsgStyle::Critical;
    // A long first paragraph holding a path with spaces, followed by a blank line, as a real
    // failure message reads.
    QTest::newRow("a failed open") << QStringLiteral("Could not open \"/home/player/games/Quibble save 1.sgm\": "
                                                     "it is not a gzip file.\n\nThe file was not changed.")
                                   << QString() << MsgStyle::Critical;
}

void TestDesktop::messageLinesKeptWhole()
{
    QFETCH(QString, text);
    QFETCH(QString, title);
    QFETCH(int, style);

    MessageBoxMessenger boxes;
    QStringList wrapped;
    int labelWidth = 0;
    // The first lambda puts the box up; the second runs while it is still shown, so its label has
    // been laid out.
    QVERIFY(whileMessageBoxUp([&] { boxes.MsgBox(text, style, title); }, [&](QMessageBox* box) {
        auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        // With no label found, labelWidth stays 0 and the check below fails.
        if (!label)
            return;
        // A line wider than the room the label has would wrap onto another.
        labelWidth = label->contentsRect().width();
        const QFontMetrics metrics(label->font());
        // Measured one line at a time: a line wider than the label's contents rect is one the
        // label would break.
        for (const QString& line : label->text().split(QLatin1Char('\n')))
            if (metrics.horizontalAdvance(line) > labelWidth)
                wrapped << line;
    }));

    // Guards against an empty wrapped list passing only because nothing was measured.
    QVERIFY(labelWidth > 0);
    QVERIFY2(wrapped.isEmpty(), qPrintable(QStringLiteral("wider than the label's %1 px: %2")
                                               .arg(labelWidth).arg(wrapped.join(QStringLiteral(" | ")))));
}

void TestDesktop::messageBoxShowsItsStyle_data()
{
    QTest::addColumn<int>("style");
    QTest::addColumn<QString>("title"); // as given; none: the program's
    QTest::addColumn<int>("icon");      // QMessageBox::Icon
    QTest::addColumn<QString>("shownTitle");
    // With no title given, the box shows the program's own title.
    QTest::newRow("plain") << MsgStyle::Plain << QString() << int(QMessageBox::NoIcon) << appTitle();
    QTest::newRow("critical") << MsgStyle::Critical << QString() << int(QMessageBox::Critical) << appTitle();
    QTest::newRow("question") << MsgStyle::Question << QString() << int(QMessageBox::Question) << appTitle();
    QTest::newRow("warning") << MsgStyle::Warning << QString() << int(QMessageBox::Warning) << appTitle();
    QTest::newRow("information, titled") << MsgStyle::Information << QStringLiteral("State Saved")
                                         << int(QMessageBox::Information) << QStringLiteral("State Saved");
}

// The box the player sees: the style's icon, the title, the text as given
// (line ends as the system writes them), one OK button, modal.
void TestDesktop::messageBoxShowsItsStyle()
{
    QFETCH(int, style);
    QFETCH(QString, title);
    QFETCH(int, icon);
    QFETCH(QString, shownTitle);

    MessageBoxMessenger boxes;
    int shownIcon = -1;
    QString seenTitle, seenText;
    QMessageBox::StandardButtons buttons;
    bool modal = false;
    // The text is given with \r\n line ends, as the system's messages have them.
    QVERIFY(whileMessageBoxUp([&] { boxes.MsgBox(QStringLiteral("First line.\r\nSecond line."), style, title); },
                              [&](QMessageBox* box) {
                                  shownIcon = int(box->icon());
                                  seenTitle = box->windowTitle();
                                  seenText = box->text();
                                  buttons = box->standardButtons();
                                  modal = box->isModal();
                              }));

    QCOMPARE(shownIcon, icon);
    QCOMPARE(seenTitle, shownTitle);
    // In the box's text the \r\n has become a plain \n.
    QCOMPARE(seenText, QStringLiteral("First line.\nSecond line."));
    // Exactly one OK button, with nothing beside it.
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(modal);
}

void TestDesktop::workFolderRefusedBeforeCycle_data()
{
    QTest::addColumn<WorkFolder>("folder");
    QTest::addColumn<QString>("cause");
    // The folder exists, so the cause is its owner, not whether it can be made.
    QTest::newRow("another user's") << WorkFolder::OtherUsers
                                    << QStringLiteral("belongs to another user; remove it or make it yours");
    // The system's words for why: an immutable parent refuses even root.
    QTest::newRow("cannot be made") << WorkFolder::Unmakeable
                                    << QStringLiteral("could not be made (%1)").arg(QString::fromLocal8Bit(std::strerror(EPERM)));
}

void TestDesktop::workFolderRefusedBeforeCycle()
{
    QFETCH(WorkFolder, folder);
    QFETCH(QString, cause);
    QTemporaryDir cache;
    QVERIFY(cache.isValid());
    const QString work = QDir(cache.path()).filePath(QStringLiteral("wallabrix"));
    if (folder == WorkFolder::OtherUsers) {
        // Only root may chown a folder to another user, so the row is skipped for anyone else.
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QVERIFY(QDir().mkdir(work));
        // The folder is given to uid and gid 65534, which differ from root's, so it no longer
        // belongs to the user running the tests.
        QCOMPARE(::chown(QFile::encodeName(work).constData(), 65534, 65534), 0);
    }
    // Held until the end of the test, so the parent stays frozen while the editor starts and opens
    // the file.
    std::optional<ImmutableFolder> frozen;
    if (folder == WorkFolder::Unmakeable) {
        // Freezes the cache folder, the parent of work, so that work cannot be made inside it.
        frozen.emplace(cache.path());
        if (!frozen->works())
            QSKIP("chattr +i is not available here, so a folder cannot be made unwritable for root");
    }

    Editor editor;
    // Points the editor at the folder under test instead of its default working folder.
    editor.workDir = work;
    QVERIFY(editor.start());
    const QString state = editor.saves.filePath(QStringLiteral("slot.sgm"));
    const QByteArray packed = compress(makeState());
    QVERIFY(writeFile(state, packed));
    editor.form->openFile(state);

    // Exactly one message: the refusal comes before any cycle, with nothing said after it.
    QCOMPARE(editor.messenger.messages.size(), 1);
    const ShownMessage told = editor.messenger.messages.constFirst();
    QVERIFY2(told.text.startsWith(QStringLiteral("Could not open \"%1\": the working folder \"%2\" %3")
                                      .arg(QDir::toNativeSeparators(state), QDir::toNativeSeparators(work), cause)),
             qPrintable(told.text));
    QVERIFY2(toldFileNotChanged(told.text, state), qPrintable(told.text));
    QCOMPARE(told.style, MsgStyle::Critical);
    // Nothing was loaded, so the counters stay empty.
    QCOMPARE(editor.counters(), emptyCounterTexts());
    QCOMPARE(readFile(state), packed);
    // The editor's folder holds only its compressor, with no working file made.
    QCOMPARE(entriesOf(editor.appDir.path()), QStringList{QStringLiteral("gzip")});
    // The failed open is the picked file's last load: Save refuses it.
    editor.save->trigger();
    QCOMPARE(editor.messenger.messages.size(), 2);
    // The save is refused with the editor's usual words for a file that was never loaded.
    QCOMPARE(editor.messenger.messages.last().text, QStringLiteral("Load a State First."));
    // The refused save leaves the player's file untouched as well.
    QCOMPARE(readFile(state), packed);
}

QTEST_MAIN(TestDesktop)
#include "test_desktop.moc"
