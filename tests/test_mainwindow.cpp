// The main window offscreen: its layout and controls, and Open and Save end
// to end through the window with the real gzip.

#include "compressor/gzip.h"
#include "files/staginglock.h"
#include "shell/form1.h"
#include "shell/progresswindow.h"
#include "guisupport.h"
#include "testsupport.h"
#include "twips.h"
#include "worldpages/worldpages.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <functional>

using namespace TestSupport;

namespace {

// Save with nothing loaded is expected to record this text, and the tests count it with
// messenger.count rather than by position, so one test can find it among other messages.
const QString kLoadFirst = QStringLiteral("Load a State First.");
// The text recorded for a save that went through; count(kSaved) therefore tells how many saves
// wrote in a test, such as 2 after the second Save in openEditSave.
const QString kSaved = QStringLiteral("State Saved Successfully!");

// The stats frame's controls the field tables make: each counter's box and
// label, and the tick boxes kept in the frame.
QStringList frameFieldNames(bool withLabels)
{
    // Names come out in table order: for each counter its box, then its label when withLabels is
    // set, and then the frame's tick boxes.
    QStringList names;
    for (const Field::Counter& counter : Field::counters) {
        names << QLatin1String(counter.box);
        if (withLabels)
            names << QLatin1String(counter.label);
    }
    // Only flags whose world is 0 are taken; any flag with another world value is left out here,
    // so these tables never ask for a row for it.
    for (const Field::Flag& flag : Field::flags()) {
        if (flag.world == 0)
            names << flag.box;
    }
    return names;
}

// Those a table written out by hand has no row for, so that the test can
// fail for each: a field added to the tables must be checked here by hand too.
QStringList missingFrom(const QStringList& listed, bool withLabels)
{
    // Keeps the order of frameFieldNames, so the extra data rows come out in the same order as the
    // field tables.
    QStringList missing;
    for (const QString& name : frameFieldNames(withLabels)) {
        if (!listed.contains(name))
            missing << name;
    }
    return missing;
}

// Builds the failure text for a data row made by missingFrom; table is the name of the _data
// function the row should be written into.
QString noRowFor(const QString& name, const char* table)
{
    return QStringLiteral("%1 is in the field tables but %2 has no row for it: write down what the design says")
        .arg(name, QLatin1String(table));
}

// Shows, activates and then waits; QTest::qWaitForWindowActive returns false if the window never
// becomes active within its default timeout, and callers wrap this in QVERIFY.
bool showActive(QWidget& window)
{
    window.show();
    QApplication::setActiveWindow(&window);
    return QTest::qWaitForWindowActive(&window);
}

// A compressed save state made by the real gzip, at dir/name.
QString writeSave(const QTemporaryDir& dir, const QString& name, const QByteArray& raw)
{
    // An empty string means writeFile failed, so every caller checks isEmpty before using the
    // path.
    const QString path = dir.filePath(name);
    return writeFile(path, compress(raw)) ? path : QString();
}

// Counts every time a progress window comes on screen, however briefly.
class ProgressWatcher : public QObject
{
public:
    // Installed on the application, so it sees Show events for every object, including a progress
    // window made and destroyed within one cycle; the destructor removes it, so a watcher on the
    // stack stops counting when its test returns.
    ProgressWatcher() { qApp->installEventFilter(this); }
    ~ProgressWatcher() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Each Show event counts, so a window shown, hidden and shown again adds 2.
        if (event->type() == QEvent::Show && qobject_cast<ProgressWindow*>(watched))
            ++shown;
        // Returning false lets every event through unchanged: the watcher only counts.
        return false;
    }
    int shown = 0;
};

// Scans the top-level widgets and returns the first ProgressWindow that is visible; a hidden one
// is skipped, and nullptr means none is on screen.
ProgressWindow* visibleProgressWindow()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* progress = qobject_cast<ProgressWindow*>(w); progress && progress->isVisible())
            return progress;
    }
    return nullptr;
}

// What a Ctrl shortcut on a fresh window does.
enum class ShortcutOutcome { OpenDialog, LoadFirst, Closed };
// How the player stops a slow cycle: Cancel, Escape, or closing the main window and then Cancel.
enum class Stopping { Click, Escape, CloseFirst };

} // namespace

// Declared as metatypes so QTest::addColumn and QFETCH accept these enum types in data rows.
Q_DECLARE_METATYPE(ShortcutOutcome)
Q_DECLARE_METATYPE(Stopping)

class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    // A fresh window for every test, on screen and active.
    std::unique_ptr<Editor> m_editor;

private slots:
    void init();
    void cleanup();
    // Each slot ending in _data fills the rows for the slot of the same name after it; QtTest runs
    // that slot once per row, calling init before and cleanup after.
    void controls_data();
    void controls();
    void windowFrame();
    void tabOrder();
    void accessibleNames_data();
    void accessibleNames();
    void menus();
    void shortcuts_data();
    void shortcuts();
    void openDialogSettings();
    void inputLimits_data();
    void inputLimits();
    void eachCounterIsItsByte_data();
    void eachCounterIsItsByte();
    void saveBeforeOpen();
    void openEditSave();
    void cancelledOpen();
    void ticksCarryToNextFile();
    void outOfRangeRefused_data();
    void outOfRangeRefused();
    void notGzipFile();
    void failedStartLeavesWindowUsable();
    void saveNeedsLoadedTarget_data();
    void saveNeedsLoadedTarget();
    void loadThenSaveKeepsCounters_data();
    void loadThenSaveKeepsCounters();
    void busyDuringCycle();
    void slowCycleCancelled_data();
    void slowCycleCancelled();
    void progressShownOnlyWhileWanted_data();
    void progressShownOnlyWhileWanted();
    void exitClosesWindow();
    void openFileAsIfPicked();
};

void TestMainWindow::init()
{
    // A new Editor for every test, so no message, file or window state from one test reaches the
    // next.
    m_editor = std::make_unique<Editor>();
    // If the editor cannot start, the test fails here before its body runs.
    QVERIFY(m_editor->start());
}

void TestMainWindow::cleanup()
{
    // Destroys the Editor and what it owns before the next init builds another.
    m_editor.reset();
}

void TestMainWindow::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QRect>("twips");

    // Form1's controls lie in its client area, below the menu bar.
    const QString client = QStringLiteral("Form1");
    QStringList listed;
    // Records each name written down, so missingFrom can add a failing row for any field-table
    // control this list forgets.
    const auto row = [&listed](const char* name, const char* kind, const QString& container, const char* caption,
                               const QRect& twips) {
        listed << QLatin1String(name);
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(kind) << container
                            << QString::fromLatin1(caption) << twips;
    };
    const QString frame = QStringLiteral("Frame1");
    // Frame and tab strip both start at y 0 and are 1935 twips high, which fits the client area's
    // 1950 checked in windowFrame.
    row("Frame1", "QGroupBox", client, "Quibble's Stats", QRect(0, 0, 1815, 1935));
    row("txtLives", "QLineEdit", frame, "", QRect(960, 240, 375, 285));
    row("Label1", "QLabel", frame, "Lives", QRect(360, 240, 375, 255));
    row("Label2", "QLabel", frame, "Apples", QRect(360, 600, 495, 255));
    row("txtApples", "QLineEdit", frame, "", QRect(960, 600, 375, 285));
    row("Label3", "QLabel", frame, "Boxes", QRect(360, 960, 495, 255));
    row("txtBoxes", "QLineEdit", frame, "", QRect(960, 960, 375, 285));
    row("chkTiki", "QCheckBox", frame, "Have Tiki Man", QRect(120, 1560, 1575, 255));
    // Starts at x 1920, past the frame's right edge at 0 + 1815 = 1815, so the two do not overlap;
    // its right edge, 1920 + 3255 = 5175, stays inside the client width of 5190.
    row("TabStrip1", "QWidget", client, "", QRect(1920, 0, 3255, 1935));
    // The window starts with World 1 in front and the other pages put away (and hidden).
    row("Picture1(0)", "QWidget", client, "", QRect(2040, 360, 3015, 1455));
    // The negative x makes controls() expect this page hidden, since it compares isHidden with
    // twips.x() < 0.
    row("Picture1(1)", "QWidget", client, "", QRect(-20000, 360, 3015, 1455));
    row("Picture1(2)", "QWidget", client, "", QRect(-20000, 360, 3015, 1455));
    row("Picture1(3)", "QWidget", client, "", QRect(-20000, 360, 3015, 1455));
    // Such a row has an empty kind, so controls() fails on its first check with the noRowFor
    // message naming the control.
    for (const QString& name : missingFrom(listed, true))
        QTest::newRow(qPrintable(name)) << name << QString() << QString() << QString() << QRect();
}

void TestMainWindow::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, container);
    QFETCH(QString, caption);
    QFETCH(QRect, twips);
    // Fails at once for rows added by missingFrom, before any lookup.
    QVERIFY2(!kind.isEmpty(), qPrintable(noRowFor(name, "controls_data")));

    Editor& editor = *m_editor;
    Form1& form = *editor.form;

    QWidget* widget = nullptr;
    // "Picture1(" is 9 characters long, so mid(9, 1) reads the single digit: "Picture1(2)" gives
    // page 2. The pages all share the object name Picture1, checked next, so a lookup by name
    // could not tell them apart.
    if (name.startsWith(QLatin1String("Picture1("))) {
        widget = form.worldPages()->Picture1(name.mid(9, 1).toInt());
        QCOMPARE(widget->objectName(), QStringLiteral("Picture1"));
    } else {
        // Exactly one child of that name may exist: two widgets with the same name would make the
        // name lookups elsewhere pick one at random.
        const QList<QWidget*> found = form.findChildren<QWidget*>(name);
        QCOMPARE(found.size(), 1);
        widget = found.constFirst();
    }
    // The kind column names the class, for example "QLineEdit"; the tab strip and pages are only
    // asked to be some QWidget.
    QVERIFY(widget->inherits(kind.toLatin1().constData()));
    // The form's own name stands for its central widget, because the controls lie in the client
    // area; any other container is found by name anywhere under the form.
    QWidget* expectedParent = container == form.objectName() ? form.centralWidget()
                                                             : form.findChild<QWidget*>(container);
    QVERIFY(expectedParent);
    QCOMPARE(widget->parentWidget(), expectedParent);
    // The layout rectangle in twips is converted by inPixels and compared with the real geometry,
    // so any rounding difference fails here.
    QCOMPARE(widget->geometry(), inPixels(twips));
    // A page put away is hidden as well; every other control is shown.
    QCOMPARE(widget->isHidden(), twips.x() < 0);

    // Takes the caption from whichever type the widget is; a plain QWidget such as a page keeps
    // the empty string, which matches its empty caption column. A line edit compares its text,
    // empty on a fresh window.
    QString text;
    if (auto* box = qobject_cast<QGroupBox*>(widget))
        text = box->title();
    else if (auto* label = qobject_cast<QLabel*>(widget))
        text = label->text();
    else if (auto* edit = qobject_cast<QLineEdit*>(widget))
        text = edit->text();
    else if (auto* check = qobject_cast<QCheckBox*>(widget))
        text = check->text();
    QCOMPARE(text, caption);

    // Counter boxes must take typing: editable, enabled and left aligned.
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
        QVERIFY(!edit->isReadOnly());
        QVERIFY(edit->isEnabled());
        QVERIFY(edit->alignment() & Qt::AlignLeft);
    }
    if (auto* check = qobject_cast<QCheckBox*>(widget))
        QCOMPARE(check->checkState(), Qt::Unchecked);
}

void TestMainWindow::windowFrame()
{
    Editor& editor = *m_editor;
    Form1& form = *editor.form;
    QWidget* client = form.centralWidget();

    QCOMPARE(form.windowTitle(), QStringLiteral("Wallabrix"));
    QVERIFY(client);
    // 5190 by 1950 twips converted to pixels; the rows above, with a rightmost edge at 5175 and a
    // lowest at 1935, fit inside it.
    QCOMPARE(client->size(), QSize(twips(5190), twips(1950)));
    // The client area starts at or below the menu bar's bottom, so the menu never covers a
    // control.
    QVERIFY(client->y() >= form.menuBar()->geometry().bottom());

    // Fixed border: no resizing, no maximise; minimise and close remain.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    // Minimum equal to maximum and the size equal to both pins the window; the resize below by 100
    // by 80 must then change nothing.
    QCOMPARE(form.size(), form.minimumSize());
    const Qt::WindowFlags flags = form.windowFlags();
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    const QSize before = form.size();
    form.resize(before + QSize(100, 80));
    QCOMPARE(form.size(), before);

    // Back to front: the stats frame, the tab strip, then the pages with World 1 in front.
    QList<QWidget*> stacking;
    // A QWidget's children list follows its stacking order, last on top, so this list reads back
    // to front; windows parented here are skipped as they are not stacked.
    for (QObject* child : client->children()) {
        if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow())
            stacking << w;
    }
    WorldPages* pages = form.worldPages();
    const QList<QWidget*> expected = {form.findChild<QWidget*>(QStringLiteral("Frame1")), pages->TabStrip1(),
                                      pages->Picture1(3), pages->Picture1(2), pages->Picture1(1), pages->Picture1(0)};
    // Picture1(0) last means World 1's page is on top of the others.
    QCOMPARE(stacking, expected);

    // Empty counters, Tiki Man unticked, World 1 in front, nothing told.
    QCOMPARE(editor.counters(), emptyCounterTexts());
    QCOMPARE(editor.tiki->checkState(), Qt::Unchecked);
    QCOMPARE(pages->TabStrip1()->SelectedItem(), 1);
    QVERIFY(editor.messenger.messages.isEmpty());
    // Only once the window is active does a focus widget exist to compare.
    QVERIFY(showActive(form));
    QCOMPARE(QApplication::focusWidget(), editor.lives);
}

void TestMainWindow::tabOrder()
{
    Editor& editor = *m_editor;
    Form1& form = *editor.form;
    QVERIFY(showActive(form));
    WorldPages* pages = form.worldPages();

    // Only Check 1 to 5 appear, as the chain below keeps only widgets visible to the form, and the
    // pages put away are hidden.
    const QList<QWidget*> expected = {editor.lives, editor.apples, editor.boxes, editor.tiki,
                                      pages->TabStrip1()->tabBar(), pages->Check(1), pages->Check(2),
                                      pages->Check(3), pages->Check(4), pages->Check(5)};

    // The focus chain, over what can take the focus with Tab and is enabled.
    QList<QWidget*> chain;
    // Walks the focus chain from the lives box until it comes round again; the limit of 41 kept
    // widgets stops the walk if the chain never returns to the start.
    QWidget* w = editor.lives;
    do {
        // Keeps only what Tab can reach: in this window, accepting Tab focus, enabled and visible.
        if (w->window() == &form && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() && w->isVisibleTo(&form))
            chain << w;
        w = w->nextInFocusChain();
    } while (w != editor.lives && chain.size() <= 40);
    QCOMPARE(chain, expected);

    // And the real key, all the way round.
    editor.lives->setFocus();
    // Starts with the lives box, then records the focus after each of the 10 Tab presses; the last
    // press should wrap back, giving 11 entries: lives, the 9 others, lives again.
    QList<QWidget*> visited{QApplication::focusWidget()};
    for (int i = 0; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget();
    }
    QCOMPARE(visited, expected + QList<QWidget*>{editor.lives});
}

void TestMainWindow::accessibleNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("spoken");

    // Each counter box by its label, not by the frame around it.
    const QStringList listed{QStringLiteral("txtLives"), QStringLiteral("txtApples"), QStringLiteral("txtBoxes"),
                             QStringLiteral("chkTiki")};
    const QStringList spoken{QStringLiteral("Lives"), QStringLiteral("Apples"), QStringLiteral("Boxes"),
                             QStringLiteral("Have Tiki Man")};
    // listed and spoken are paired by index: txtLives is read as "Lives", chkTiki as "Have Tiki
    // Man".
    for (qsizetype i = 0; i < listed.size(); ++i)
        QTest::newRow(qPrintable(listed[i])) << listed[i] << spoken[i];
    // Labels are not asked for, only boxes and frame tick boxes; any the list forgets gets a row
    // with no spoken name, which fails.
    for (const QString& name : missingFrom(listed, false))
        QTest::newRow(qPrintable(name)) << name << QString();
    QTest::newRow("Frame1") << "Frame1" << "Quibble's Stats";
    // One row for each of the 20 level tick boxes, Check1 to Check20, each read as "Level n
    // Completed".
    for (int level = 1; level <= 20; ++level)
        QTest::newRow(qPrintable(QStringLiteral("Check%1").arg(level)))
            << QStringLiteral("Check%1").arg(level) << QStringLiteral("Level %1 Completed").arg(level);
    for (int tab = 1; tab <= 4; ++tab)
        QTest::newRow(qPrintable(QStringLiteral("tab %1").arg(tab)))
            << QStringLiteral("tab %1").arg(tab) << QStringLiteral("World %1").arg(tab);
}

void TestMainWindow::accessibleNames()
{
    QFETCH(QString, name);
    QFETCH(QString, spoken);
    QVERIFY2(!spoken.isEmpty(), qPrintable(noRowFor(name, "accessibleNames_data")));
    Editor& editor = *m_editor;

    QAccessibleInterface* item = nullptr;
    // Tab rows are named "tab n"; mid(4) reads n, and as the children count from 0, tab 1 is child
    // 0.
    if (name.startsWith(QLatin1String("tab "))) {
        QTabBar* tabs = editor.form->worldPages()->TabStrip1()->tabBar();
        QAccessibleInterface* strip = QAccessible::queryAccessibleInterface(tabs);
        QVERIFY(strip);
        // The tabs come first, then the strip's scroll buttons.
        item = strip->child(name.mid(4).toInt() - 1);
        QVERIFY(item);
        QCOMPARE(item->role(), QAccessible::PageTab);
    } else {
        // findChild searches the whole tree under the form and takes the first match.
        QWidget* widget = editor.form->findChild<QWidget*>(name);
        QVERIFY2(widget, qPrintable(name));
        item = QAccessible::queryAccessibleInterface(widget);
    }
    QVERIFY(item);
    QCOMPARE(item->text(QAccessible::Name), spoken);
}

void TestMainWindow::menus()
{
    Editor& editor = *m_editor;
    QMenuBar* bar = editor.form->menuBar();

    const QList<QAction*> top = bar->actions();
    // Exactly File and About; About has no menu, so it is an action triggered from the bar itself.
    QCOMPARE(top.size(), 2);
    QCOMPARE(top.at(0)->text(), QStringLiteral("&File"));
    QVERIFY(top.at(0)->menu());
    QCOMPARE(top.at(1)->text(), QStringLiteral("&About"));
    QCOMPARE(top.at(1)->objectName(), QStringLiteral("mnuAbout"));
    QVERIFY(!top.at(1)->menu());

    struct Item { const char* name; const char* caption; QKeySequence shortcut; bool separator; };
    const Item items[] = {
        {"mnuOpen", "&Open", QKeySequence(QStringLiteral("Ctrl+O")), false},
        {"mnuSave", "&Save", QKeySequence(QStringLiteral("Ctrl+S")), false},
        {"mnuSep", "", QKeySequence(), true},
        {"mnuExit", "&Exit", QKeySequence(QStringLiteral("Ctrl+Q")), false},
    };
    const QList<QAction*> file = top.at(0)->menu()->actions();
    // Four entries, the separator among them, so an added or dropped item fails here before the
    // per-item checks.
    QCOMPARE(file.size(), int(std::size(items)));
    for (int i = 0; i < file.size(); ++i) {
        QAction* action = file.at(i);
        // Names the failing entry from 1, so "File item 3" is the separator.
        const QByteArray where = QByteArray("File item ") + QByteArray::number(i + 1);
        QVERIFY2(action->objectName() == QLatin1String(items[i].name), where.constData());
        QVERIFY2(action->isSeparator() == items[i].separator, where.constData());
        // A separator's text is not compared; its name and shortcut still are.
        if (!items[i].separator)
            QVERIFY2(action->text() == QLatin1String(items[i].caption), where.constData());
        QVERIFY2(action->shortcut() == items[i].shortcut, where.constData());
        QVERIFY2(action->isEnabled() && action->isVisible() && !action->isChecked(), where.constData());
    }
    // The two top-level entries must also be enabled, visible and not checked.
    for (QAction* action : top)
        QVERIFY(action->isEnabled() && action->isVisible() && !action->isChecked());
}

void TestMainWindow::shortcuts_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<ShortcutOutcome>("outcome");

    QTest::newRow("Ctrl+O shows the open dialog") << int(Qt::Key_O) << ShortcutOutcome::OpenDialog;
    // A fresh window has nothing loaded, so Ctrl+S ends in the load-first message, not in a save.
    QTest::newRow("Ctrl+S saves") << int(Qt::Key_S) << ShortcutOutcome::LoadFirst;
    QTest::newRow("Ctrl+Q closes the window") << int(Qt::Key_Q) << ShortcutOutcome::Closed;
}

void TestMainWindow::shortcuts()
{
    QFETCH(int, key);
    QFETCH(ShortcutOutcome, outcome);

    Editor& editor = *m_editor;
    QVERIFY(showActive(*editor.form));

    // The key is clicked on the lives box, so the shortcut must work while a child of the form has
    // focus.
    const bool dialogShown = editor.withOpenDialog(
        [&] { QTest::keyClick(editor.lives, Qt::Key(key), Qt::ControlModifier); }, QString());

    QCOMPARE(dialogShown, outcome == ShortcutOutcome::OpenDialog);
    // Only Ctrl+Q may close the window, and no row may change the counters.
    QCOMPARE(editor.form->isVisible(), outcome != ShortcutOutcome::Closed);
    QCOMPARE(editor.messenger.count(kLoadFirst), outcome == ShortcutOutcome::LoadFirst ? 1 : 0);
    QCOMPARE(editor.messenger.messages.size(), outcome == ShortcutOutcome::LoadFirst ? 1 : 0);
    QCOMPARE(editor.counters(), emptyCounterTexts());
}

void TestMainWindow::openDialogSettings()
{
    // No QFileDialog may exist under the form yet.
    Editor& editor = *m_editor;
    // Nothing builds the dialog before the first Open.
    QVERIFY(!editor.form->findChild<QFileDialog*>());
    QWidget* owner = nullptr;
    QString title;
    QStringList filters;
    // Set to the opposite of what is expected, so if the callback never ran the comparisons below
    // fail.
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptSave;
    QFileDialog::FileMode fileMode = QFileDialog::Directory;
    QVERIFY(editor.whileDialogUp([&](QFileDialog* cd) {
        owner = cd->parentWidget();
        title = cd->windowTitle();
        filters = cd->nameFilters();
        acceptMode = cd->acceptMode();
        fileMode = cd->fileMode();
        // Rejecting closes the dialog as a cancel, so the Open ends without a file.
        cd->reject();
    }));

    // The dialog's parent is the main window.
    QCOMPARE(owner, editor.form.get());
    QCOMPARE(title, QStringLiteral("Open Wallabrix"));
    QCOMPARE(filters, QStringList{QStringLiteral("VisualBoy Advance Save States (*.sgm)")});
    QCOMPARE(acceptMode, QFileDialog::AcceptOpen);
    // The dialog does not insist that the file exist.
    QCOMPARE(fileMode, QFileDialog::AnyFile);
    // Gone once the Open is over.
    QVERIFY(!editor.form->findChild<QFileDialog*>());
}

void TestMainWindow::inputLimits_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("kept");

    // Lives keeps two characters and boxes three; "2550" keeps "255".
    QTest::newRow("lives takes two") << "txtLives" << "12" << "12";
    QTest::newRow("lives refuses a third") << "txtLives" << "123" << "12";
    // Apples also stops at two, and the letter is kept: "9x7" leaves "9x".
    QTest::newRow("apples refuses a third") << "txtApples" << "9x7" << "9x";
    QTest::newRow("boxes takes three") << "txtBoxes" << "255" << "255";
    QTest::newRow("boxes refuses a fourth") << "txtBoxes" << "2550" << "255";
    // Letters, spaces and a minus are all kept as long as they fit the length; the numbers are
    // checked at Save instead.
    QTest::newRow("any character within the limit") << "txtBoxes" << "a -" << "a -";
    QStringList listed{QStringLiteral("txtLives"), QStringLiteral("txtApples"), QStringLiteral("txtBoxes")};
    // Every flag counts as listed, since tick boxes take no text; only counter boxes need rows
    // here.
    for (const Field::Flag& flag : Field::flags())
        listed << flag.box; // a tick box takes no text
    for (const QString& name : missingFrom(listed, false))
        QTest::newRow(qPrintable(name)) << name << QString() << QString();
}

void TestMainWindow::inputLimits()
{
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(QString, kept);
    // A row added by missingFrom has nothing typed and fails here with the noRowFor message.
    QVERIFY2(!typed.isEmpty(), qPrintable(noRowFor(box, "inputLimits_data")));

    Editor& editor = *m_editor;
    auto* edit = editor.form->findChild<QLineEdit*>(box);
    QVERIFY(edit);
    // keyClicks sends one key per character, so the length limit applies as the player would meet
    // it.
    QTest::keyClicks(edit, typed);
    QCOMPARE(edit->text(), kept);
}

// Drawn from the field table, so a counter added there is tested here too.
void TestMainWindow::eachCounterIsItsByte_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<qint64>("position");
    QTest::addColumn<int>("limit");
    // One row per counter with its box name, byte position and input limit from the table.
    for (const Field::Counter& counter : Field::counters)
        QTest::newRow(counter.box) << QString::fromLatin1(counter.box) << counter.position << counter.inputLimit;
}

void TestMainWindow::eachCounterIsItsByte()
{
    QFETCH(QString, box);
    QFETCH(qint64, position);
    QFETCH(int, limit);

    // Every counter byte different, so a box bound to another byte shows.
    QByteArray raw = makeState(Field::MinimumSize + 64);
    // Counter i's byte gets 20 + i: 20, 21, 22, so a box showing 21 must be bound to the second
    // counter's byte.
    for (int i = 0; i < Field::CounterCount; ++i)
        setByte(raw, Field::counters[i].position, quint8(20 + i));
    Editor& editor = *m_editor;
    const QString file = writeSave(editor.saves, QStringLiteral("row.sgm"), raw);
    QVERIFY(!file.isEmpty());
    // Opened straight through openFile, without the dialog.
    editor.form->openFile(file);
    auto* edit = editor.form->findChild<QLineEdit*>(box);
    QVERIFY(edit);
    QCOMPARE(edit->text(), QString::number(byteAt(raw, position)));

    // One character more than the limit: the box keeps the limit's worth.
    editor.type(edit, QString(limit + 1, u'1'));
    const QString kept(limit, u'1');
    QCOMPARE(edit->text(), kept);
    editor.save->trigger();
    QCOMPARE(editor.messenger.count(kSaved), 1);

    QByteArray expected = raw;
    // Only this counter's byte may change; the others must come back as the 20 + i they were.
    setByte(expected, position, quint8(kept.toInt()));
    QCOMPARE(decompress(readFile(file)), expected);
}

void TestMainWindow::saveBeforeOpen()
{
    Editor& editor = *m_editor;
    editor.type(editor.lives, QStringLiteral("5"));
    editor.tiki->setChecked(true);

    // Nothing is loaded, so this Save has no target file.
    editor.save->trigger();

    QVERIFY2(editor.messenger.messages.size() == 1, qPrintable(describeMessages(editor.messenger.messages)));
    const ShownMessage& shown = editor.messenger.messages.constFirst();
    QCOMPARE(shown.text, kLoadFirst);
    QCOMPARE(shown.title, QStringLiteral("Load State"));
    QCOMPARE(shown.style, MsgStyle::Information);
    // The program folder still holds only gzip and the saves folder stays empty: the refused Save
    // wrote nothing anywhere.
    QCOMPARE(entriesOf(editor.appDir.path()), onlyGzip());
    QCOMPARE(entriesOf(editor.saves.path()), QStringList());
    // What was typed stays: only the lives entry reads "5", the others stay empty.
    QStringList typed = emptyCounterTexts();
    typed[Field::LivesRow] = QStringLiteral("5");
    QCOMPARE(editor.counters(), typed);
}

void TestMainWindow::openEditSave()
{
    Editor& editor = *m_editor;
    ProgressWatcher progress;
    QByteArray raw = makeState();
    const QString file = writeSave(editor.saves, QStringLiteral("quibble.sgm"), raw);
    QVERIFY(!file.isEmpty());
    // Only a cycle that outlasted the progress window's delay may show it: on
    // a busy machine one can, under Wine two process starts take a second.
    int slowCycles = 0;
    QElapsedTimer took;

    took.start();
    QVERIFY(editor.openThroughDialog(file));
    // Adds 1 when this cycle lasted at least the progress window's delay.
    slowCycles += took.elapsed() >= ProgressWindow::ProgressDelayMs;
    QVERIFY2(editor.messenger.messages.isEmpty(), qPrintable(describeMessages(editor.messenger.messages)));
    // kMadeCounters are the counter values makeState writes.
    QCOMPARE(editor.counters(), counterTexts(kMadeCounters));
    // Opening leaves the file's contents as they were.
    QCOMPARE(decompress(readFile(file)), raw);
    QCOMPARE(entriesOf(editor.appDir.path()), onlyGzip());

    editor.type(editor.lives, QStringLiteral("99"));
    editor.type(editor.apples, QStringLiteral("0"));
    editor.type(editor.boxes, QStringLiteral("250"));
    took.restart();
    editor.save->trigger();
    slowCycles += took.elapsed() >= ProgressWindow::ProgressDelayMs;

    // The expected file: only the three counter bytes differ from what was opened.
    setByte(raw, Field::Lives, 99);
    setByte(raw, Field::Apples, 0);
    setByte(raw, Field::Boxes, 250);
    QCOMPARE(decompress(readFile(file)), raw);
    QVERIFY2(editor.messenger.messages.size() == 1, qPrintable(describeMessages(editor.messenger.messages)));
    QCOMPARE(editor.messenger.messages.constFirst().text, kSaved);
    QCOMPARE(editor.messenger.messages.constFirst().title, QStringLiteral("State Saved"));
    QCOMPARE(editor.messenger.messages.constFirst().style, MsgStyle::Information);

    // The same values again: saved again, told again.
    took.restart();
    editor.save->trigger();
    slowCycles += took.elapsed() >= ProgressWindow::ProgressDelayMs;
    QCOMPARE(decompress(readFile(file)), raw);
    QVERIFY2(editor.messenger.messages.size() == 2, qPrintable(describeMessages(editor.messenger.messages)));
    QCOMPARE(editor.messenger.count(kSaved), 2);
    QCOMPARE(entriesOf(editor.appDir.path()), onlyGzip());
    QCOMPARE(entriesOf(editor.saves.path()), QStringList{QStringLiteral("quibble.sgm")});
    // Cycles of milliseconds never flash the progress window.
    QVERIFY2(progress.shown <= slowCycles, qPrintable(QStringLiteral("shown %1 times, %2 cycles outlasted %3 ms")
                                                         .arg(progress.shown).arg(slowCycles)
                                                         .arg(ProgressWindow::ProgressDelayMs)));
}

void TestMainWindow::cancelledOpen()
{
    Editor& editor = *m_editor;
    // A state whose three counters are 12, 34 and 56.
    const QByteArray raw = stateWith({12, 34, 56});
    const QString file = writeSave(editor.saves, QStringLiteral("a.sgm"), raw);
    QVERIFY(!file.isEmpty());

    // Cancelled at the first use: nothing happens.
    QVERIFY(editor.openThroughDialog(QString()));
    QVERIFY(editor.messenger.messages.isEmpty());
    QCOMPARE(editor.counters(), emptyCounterTexts());
    // A cancelled first Open sets no target, so Save still asks to load first.
    editor.save->trigger();
    QCOMPARE(editor.messenger.count(kLoadFirst), 1);

    // Cancelled after a file was opened: that file is read again over the edits.
    QVERIFY(editor.openThroughDialog(file));
    editor.type(editor.lives, QStringLiteral("88"));
    editor.type(editor.boxes, QStringLiteral("1"));
    // Cancelling this time reads the file again, so the 88 and 1 typed are dropped and the
    // counters show 12, 34, 56.
    QVERIFY(editor.openThroughDialog(QString()));
    QCOMPARE(editor.counters(), counterTexts({12, 34, 56}));
    QCOMPARE(decompress(readFile(file)), raw);
    // The one message is the earlier load-first; neither Open added any.
    QCOMPARE(editor.messenger.messages.size(), 1);

    // And it stays the target of Save.
    editor.type(editor.apples, QStringLiteral("3"));
    editor.save->trigger();
    QByteArray expected = raw;
    // Only apples changes; the 12 and 56 read back are written unchanged.
    setByte(expected, Field::Apples, 3);
    QCOMPARE(decompress(readFile(file)), expected);
    QCOMPARE(editor.messenger.count(kSaved), 1);
}

void TestMainWindow::ticksCarryToNextFile()
{
    Editor& editor = *m_editor;
    QByteArray rawA = stateWith({1, 2, 3});
    // B is longer than A, by 16 bytes past the minimum size.
    QByteArray rawB = stateWith({4, 5, 6}, Field::MinimumSize + 16);
    // B starts with Tiki Man and levels 6 and 7 cleared.
    setByte(rawB, Field::TikiMan, 0);
    setByte(rawB, Field::Level(7), 0);
    setByte(rawB, Field::Level(6), 0);
    const QString fileA = writeSave(editor.saves, QStringLiteral("a.sgm"), rawA);
    const QString fileB = writeSave(editor.saves, QStringLiteral("b.sgm"), rawB);
    QVERIFY(!fileA.isEmpty() && !fileB.isEmpty());

    QVERIFY(editor.openThroughDialog(fileA));
    editor.tiki->setChecked(true);
    // Selects tab 2 before the click on Check(7).
    editor.form->worldPages()->TabStrip1()->setSelectedItem(2);
    QTest::mouseClick(editor.form->worldPages()->Check(7), Qt::LeftButton);
    QVERIFY(editor.form->worldPages()->Check(7)->isChecked());
    editor.save->trigger();
    // The tick is saved into A before B is opened.
    QCOMPARE(editor.messenger.count(kSaved), 1);

    QVERIFY(editor.openThroughDialog(fileB));
    // Opening touches no tick.
    QVERIFY(editor.tiki->isChecked());
    QVERIFY(editor.form->worldPages()->Check(7)->isChecked());
    QCOMPARE(editor.counters(), counterTexts({4, 5, 6}));
    editor.save->trigger();

    // Level 6's box was never ticked, so its byte is expected to stay 0; Tiki Man and level 7 take
    // the values the ticks write, and B's counters 4, 5, 6 are rewritten unchanged.
    QByteArray expected = rawB;
    setByte(expected, Field::TikiMan, Field::TikiManHeld);
    setByte(expected, Field::Level(7), Field::LevelCompleted);
    QCOMPARE(decompress(readFile(fileB)), expected);
    QCOMPARE(editor.messenger.count(kSaved), 2);
    QCOMPARE(editor.messenger.messages.size(), 2);
}

void TestMainWindow::outOfRangeRefused_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("typed");

    // Typed rows go in by keystrokes: "-1" is two characters, and "300" and "256" fit boxes'
    // three; 256 is one past 255.
    QTest::newRow("apples -1 typed") << "txtApples" << "Apples" << "-1" << true;
    QTest::newRow("boxes 300 typed") << "txtBoxes" << "Boxes" << "300" << true;
    QTest::newRow("boxes 256 typed") << "txtBoxes" << "Boxes" << "256" << true;
    // These rows put the text in with setText instead of by keystrokes.
    QTest::newRow("lives 1e3 set") << "txtLives" << "Lives" << "1e3" << false;
    QTest::newRow("lives 255.5 set") << "txtLives" << "Lives" << "255.5" << false;
}

void TestMainWindow::outOfRangeRefused()
{
    QFETCH(QString, box);
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, typed);

    Editor& editor = *m_editor;
    const QString file = writeSave(editor.saves, QStringLiteral("a.sgm"), makeState());
    QVERIFY(!file.isEmpty());
    QVERIFY(editor.openThroughDialog(file));
    // The compressed bytes before the Save, compared whole afterwards.
    const QByteArray before = readFile(file);

    auto* edit = editor.form->findChild<QLineEdit*>(box);
    if (typed)
        editor.type(edit, text);
    else
        edit->setText(text);
    QCOMPARE(edit->text(), text);
    // With Tiki Man ticked, a Save that went through would change the file, so an unchanged file
    // shows the refusal stopped it.
    editor.tiki->setChecked(true);
    editor.save->trigger();

    QVERIFY2(editor.messenger.messages.size() == 1, qPrintable(describeMessages(editor.messenger.messages)));
    const QString shown = editor.messenger.messages.constFirst().text;
    // The message names the field and the bound 255.
    QVERIFY2(shown.contains(field) && shown.contains(QLatin1String("255")), qPrintable(shown));
    // Refused, not failed: nothing went wrong with the file.
    QCOMPARE(editor.messenger.messages.constFirst().style, MsgStyle::Warning);
    QCOMPARE(editor.messenger.count(kSaved), 0);
    QCOMPARE(readFile(file), before);
    QCOMPARE(entriesOf(editor.appDir.path()), onlyGzip());
    // The refused text is left in the box for the player to mend.
    QCOMPARE(edit->text(), text);

    // Mended, the same file saves: the refusal left nothing in the way.
    editor.messenger.messages.clear();
    // "9" is within range for every counter box.
    edit->setText(QStringLiteral("9"));
    editor.save->trigger();
    QVERIFY2(editor.messenger.messages.size() == 1, qPrintable(describeMessages(editor.messenger.messages)));
    QCOMPARE(editor.messenger.messages.constFirst().text, kSaved);
    QVERIFY(readFile(file) != before);
    // The tick made before the refusal is written by this Save.
    QCOMPARE(byteAt(decompress(readFile(file)), Field::TikiMan), quint8(Field::TikiManHeld));
}

void TestMainWindow::notGzipFile()
{
    Editor& editor = *m_editor;
    const QString good = writeSave(editor.saves, QStringLiteral("good.sgm"), makeState());
    const QString junk = editor.saves.filePath(QStringLiteral("junk.sgm"));
    // 40000 bytes of state written raw, so the decompressing step fails on it.
    const QByteArray junkBytes = stateWith({1, 2, 3}, 40000); // not compressed
    QVERIFY(!good.isEmpty() && writeFile(junk, junkBytes));

    QVERIFY(editor.openThroughDialog(good));
    // An edit made after the good file was opened, to see that the failed Open keeps it.
    editor.type(editor.lives, QStringLiteral("5"));
    const QByteArray goodBefore = readFile(good);

    QVERIFY(editor.openThroughDialog(junk));
    QVERIFY2(editor.messenger.messages.size() == 1, qPrintable(describeMessages(editor.messenger.messages)));
    const ShownMessage shown = editor.messenger.messages.constFirst();
    QCOMPARE(shown.style, MsgStyle::Critical);
    QVERIFY2(toldFileNotChanged(shown.text, junk), qPrintable(shown.text));
    // The window still shows the good file's values with lives at 5.
    QCOMPARE(editor.counters(), counterTexts(madeWith(Field::LivesRow, 5)));
    QCOMPARE(readFile(junk), junkBytes);

    // Save now aims at the junk file, whose values the window never showed: refused.
    editor.save->trigger();
    QVERIFY2(editor.messenger.messages.size() == 2, qPrintable(describeMessages(editor.messenger.messages)));
    QCOMPARE(editor.messenger.messages.at(1).text, kLoadFirst);
    QCOMPARE(editor.messenger.messages.at(1).title, QStringLiteral("Load State"));
    QCOMPARE(editor.messenger.messages.at(1).style, MsgStyle::Information);
    QCOMPARE(editor.messenger.count(kSaved), 0);
    QCOMPARE(readFile(junk), junkBytes);
    // Neither file was written: the junk keeps its bytes and the good file its earlier contents.
    QCOMPARE(readFile(good), goodBefore);
    QCOMPARE(entriesOf(editor.appDir.path()), onlyGzip());
}

void TestMainWindow::failedStartLeavesWindowUsable()
{
    Editor& editor = *m_editor;
    const QString good = writeSave(editor.saves, QStringLiteral("good.sgm"), makeState());
    QVERIFY(!good.isEmpty());
    const QByteArray before = readFile(good);
    // The compressor's path inside the program folder, found by GZIP::compressorPath.
    const QString gzip = GZIP::compressorPath(editor.appDir.path());
#ifdef Q_OS_UNIX
    // gzip beside the program, but without its run bit.
    QVERIFY(QFile::setPermissions(gzip, QFile::ReadOwner | QFile::WriteOwner));
#else
    // Windows runs any .exe it may read: gone after the start instead.
    QVERIFY(QFile::remove(gzip));
#endif
    QList<int> progressUp;
    // Runs for each message recorded, and waits inside it, so any progress window due during that
    // time would be up when the windows are counted.
    editor.messenger.whenShown = [&](const ShownMessage&) {
        // The player reads the box for longer than a progress window waits to appear.
        QTest::qWait(ProgressWindow::ProgressDelayMs + 500);
        int up = 0;
        // Counts visible top-level windows whose object name is ProgressWindow.
        for (const QWidget* window : QApplication::topLevelWidgets())
            up += window->objectName() == QLatin1String("ProgressWindow") && window->isVisible() ? 1 : 0;
        progressUp << up;
    };

    editor.form->openFile(good);

    // Two messages: a plain unexpected-error message first, then a critical one saying the
    // compressor could not be started and the file was not changed.
    QVERIFY2(editor.messenger.messages.size() == 2, qPrintable(describeMessages(editor.messenger.messages)));
    QCOMPARE(editor.messenger.messages.at(0).text, QStringLiteral("An unexpected error occured."));
    QCOMPARE(editor.messenger.messages.at(0).style, MsgStyle::Plain);
    const ShownMessage& told = editor.messenger.messages.at(1);
    QCOMPARE(told.style, MsgStyle::Critical);
    QVERIFY2(told.text.contains(QStringLiteral("could not be started")), qPrintable(told.text));
    QVERIFY2(toldFileNotChanged(told.text, good), qPrintable(told.text));
    // No progress window was up while either message was.
    QCOMPARE(progressUp, QList<int>({0, 0}));
    QCOMPARE(readFile(good), before);
    // Nothing is left waiting: the window closes at once.
    editor.messenger.whenShown = nullptr;
    QVERIFY(editor.form->close());
    QVERIFY(!editor.form->isVisible());
}

void TestMainWindow::saveNeedsLoadedTarget_data()
{
    // The failing rows hold the lock only while B is opened, so the lock is gone again before
    // Save.
    QTest::addColumn<bool>("loadFails"); // another editor holds the working folder during B's open
    QTest::addColumn<bool>("reopen");    // Open again and cancel: B is loaded again
    QTest::addColumn<bool>("saves");

    // Loaded B, then Save writes B.
    QTest::newRow("load succeeded, then save") << false << false << true;
    QTest::newRow("load failed, then save") << true << false << false;
    QTest::newRow("load failed, reopen succeeded, then save") << true << true << true;
}

void TestMainWindow::saveNeedsLoadedTarget()
{
    QFETCH(bool, loadFails);
    QFETCH(bool, reopen);
    QFETCH(bool, saves);

    Editor& editor = *m_editor;
    const QByteArray rawA = stateWith({7, 8, 9});
    const QByteArray rawB = stateWith({40, 50, 60});
    const QString fileA = writeSave(editor.saves, QStringLiteral("a.sgm"), rawA);
    const QString fileB = writeSave(editor.saves, QStringLiteral("b.sgm"), rawB);
    QVERIFY(!fileA.isEmpty() && !fileB.isEmpty());
    QVERIFY(editor.openThroughDialog(fileA));
    QCOMPARE(editor.counters(), counterTexts({7, 8, 9}));

    {
        // The lock file sits in the program folder; the held lock is released when this block
        // ends, right after B's Open.
        HeldLock otherEditor(QDir(editor.appDir.path()).filePath(lockName()));
        // In the failing rows the lock must really be taken, or the test would not show what it
        // claims.
        if (loadFails)
            QCOMPARE(otherEditor.tryLock(), StagingLock::Result::Locked);
        QVERIFY(editor.openThroughDialog(fileB));
    }
    // B becomes the window's file even when its load fails.
    QCOMPARE(editor.form->fileName(), fileB);
    QCOMPARE(editor.messenger.messages.size(), loadFails ? 1 : 0);
    const QByteArray bBefore = readFile(fileB);
    if (reopen)
        QVERIFY(editor.openThroughDialog(QString()));
    const QStringList shown = editor.counters();
    // The window keeps A's values only when B failed and was not opened again.
    QCOMPARE(shown, loadFails && !reopen ? counterTexts({7, 8, 9})
                                         : counterTexts({40, 50, 60}));
    // Cleared so the next check counts only Save's message.
    editor.messenger.messages.clear();

    editor.save->trigger();

    QVERIFY2(editor.messenger.messages.size() == 1, qPrintable(describeMessages(editor.messenger.messages)));
    const ShownMessage told = editor.messenger.messages.constFirst();
    if (saves) {
        QCOMPARE(told.text, kSaved);
        // B's counters were shown unchanged, so saving them writes B's state back as it was.
        QCOMPARE(decompress(readFile(fileB)), rawB);
    } else {
        QCOMPARE(told.text, kLoadFirst);
        QCOMPARE(told.title, QStringLiteral("Load State"));
        QCOMPARE(told.style, MsgStyle::Information);
        QCOMPARE(readFile(fileB), bBefore);
    }
    // A is never touched by anything after it was opened.
    QCOMPARE(decompress(readFile(fileA)), rawA);
    QCOMPARE(editor.counters(), shown);
    QCOMPARE(entriesOf(editor.appDir.path()), onlyGzip());
}

void TestMainWindow::loadThenSaveKeepsCounters_data()
{
    QTest::addColumn<CounterBytes>("counters"); // one per row of Field::counters

    // One value per counter in table order; the last row's default holds all zeros.
    QTest::newRow("three-digit lives") << CounterBytes{150, 9, 0};
    QTest::newRow("three-digit apples") << CounterBytes{1, 200, 100};
    QTest::newRow("all highest") << CounterBytes{255, 255, 255};
    QTest::newRow("all zero") << CounterBytes{};
}

void TestMainWindow::loadThenSaveKeepsCounters()
{
    QFETCH(CounterBytes, counters);

    Editor& editor = *m_editor;
    const QByteArray raw = stateWith(counters);
    const QString file = writeSave(editor.saves, QStringLiteral("a.sgm"), raw);
    QVERIFY(!file.isEmpty());

    QVERIFY(editor.openThroughDialog(file));
    QCOMPARE(editor.counters(), counterTexts(counters));
    editor.save->trigger();

    // Each value, from 0 to 255 and with one to three digits, goes through load and save and comes
    // back as the same byte.
    QCOMPARE(decompress(readFile(file)), raw);
    QCOMPARE(editor.messenger.count(kSaved), 1);
    QCOMPARE(editor.messenger.messages.size(), 1);
}

void TestMainWindow::busyDuringCycle()
{
    Editor& editor = *m_editor;
    // A compressor that takes its time, so the test can act while the cycle waits.
    const QString compressor = GZIP::compressorPath(editor.appDir.path());
    QVERIFY(QFile::remove(compressor));
    QVERIFY(putStandIn(compressor, {QStringLiteral("sleep 1000"), QStringLiteral("gzip")}));

    QByteArray raw = makeState();
    const QString file = writeSave(editor.saves, QStringLiteral("slow.sgm"), raw);
    QVERIFY(!file.isEmpty());
    // This open also runs through the slow compressor.
    editor.form->openFile(file);
    QCOMPARE(editor.counters(), counterTexts(kMadeCounters));
    editor.type(editor.lives, QStringLiteral("3"));

    // Every field starts at the opposite of what is expected afterwards, so a timer that never
    // acted fails the checks.
    struct Seen
    {
        bool fired = false;
        bool busy = false;
        bool openEnabled = true;
        bool saveEnabled = true;
        bool closeAccepted = true;
        bool visibleAfterClose = false;
        qsizetype messagesAfterNestedSave = -1;
    } seen;
    QTimer poll;
    poll.setInterval(20);
    // Runs while Save waits for the compressor; it does nothing until the form reports busy, then
    // stops the timer so it acts only once.
    connect(&poll, &QTimer::timeout, this, [&] {
        if (!editor.form->busy())
            return;
        poll.stop();
        seen.fired = true;
        seen.busy = editor.form->busy();
        seen.openEnabled = editor.open->isEnabled();
        seen.saveEnabled = editor.save->isEnabled();
        // A second command now must not start a second cycle.
        editor.save->trigger();
        // Calls the slot directly as well, bypassing the disabled action.
        editor.form->mnuSave_Click();
        // Still 0 messages: neither second command started a cycle or told anything.
        seen.messagesAfterNestedSave = editor.messenger.messages.size();
        // Closing while busy is refused, and the window stays up.
        seen.closeAccepted = editor.form->close();
        seen.visibleAfterClose = editor.form->isVisible();
    });
    poll.start();
    editor.save->trigger();
    poll.stop();

    QVERIFY(seen.fired);
    QVERIFY(seen.busy);
    QVERIFY(!seen.openEnabled);
    QVERIFY(!seen.saveEnabled);
    QCOMPARE(seen.messagesAfterNestedSave, 0);
    QVERIFY(!seen.closeAccepted);
    QVERIFY(seen.visibleAfterClose);

    // The cycle finished, was reported, and then the window closed itself.
    QVERIFY(!editor.form->busy());
    QVERIFY(editor.open->isEnabled() && editor.save->isEnabled());
    QVERIFY2(editor.messenger.messages.size() == 1, qPrintable(describeMessages(editor.messenger.messages)));
    QCOMPARE(editor.messenger.count(kSaved), 1);
    QVERIFY(!editor.form->isVisible());
    // The lives box's 3 is written into the file.
    setByte(raw, Field::Lives, 3);
    QCOMPARE(decompress(readFile(file)), raw);
    QCOMPARE(entriesOf(editor.appDir.path()), onlyGzip());
}

void TestMainWindow::slowCycleCancelled_data()
{
    QTest::addColumn<bool>("save");      // else Open of another file
    QTest::addColumn<Stopping>("how");
    QTest::addColumn<QByteArray>("hangOn");

    QTest::newRow("open, Cancel clicked while unpacking") << false << Stopping::Click << QByteArray("-d");
    QTest::newRow("open, Escape while packing") << false << Stopping::Escape << QByteArray("-1");
    QTest::newRow("save, Escape while packing") << true << Stopping::Escape << QByteArray("-1");
    QTest::newRow("save, window closed, then Cancel") << true << Stopping::CloseFirst << QByteArray("-1");
}

void TestMainWindow::slowCycleCancelled()
{
    QFETCH(bool, save);
    QFETCH(Stopping, how);
    QFETCH(QByteArray, hangOn);

    Editor& editor = *m_editor;
    const QString fileA = writeSave(editor.saves, QStringLiteral("a.sgm"), makeState());
    const QString fileB = writeSave(editor.saves, QStringLiteral("b.sgm"), stateWith({40, 50, 60}));
    QVERIFY(!fileA.isEmpty() && !fileB.isEmpty());
    editor.form->openFile(fileA);
    editor.type(editor.lives, QStringLiteral("3"));
    // Save writes into A, while Open reads B, so each row watches the file its command aims at.
    const QString target = save ? fileA : fileB;
    const QByteArray before = readFile(target);
    const QStringList shown = editor.counters();

    // From now on the compressor hangs on one of its two runs.
    const QString compressor = GZIP::compressorPath(editor.appDir.path());
    const QString pidFile = editor.saves.filePath(QStringLiteral("pid"));
    QVERIFY(QFile::remove(compressor));
    // "-d" gives the prefix "d " and any other value "p "; the pid and sleep lines carry it, the
    // gzip line does not.
    const QString when = hangOn == "-d" ? QStringLiteral("d ") : QStringLiteral("p ");
    QVERIFY(putStandIn(compressor, {when + QStringLiteral("pid ") + pidFile, when + QStringLiteral("sleep 1000000"),
                                    QStringLiteral("gzip")}));

    // Made after A was opened, so only the progress windows of the cancelled cycle count.
    ProgressWatcher watcher;
    struct Seen
    {
        QString label;
        bool modal = false;
        bool closeAccepted = true;
        QString afterCancel;      // the label once Cancel was given
        bool cancelEnabled = true; // the button then
    } seen;
    QTimer poll;
    poll.setInterval(20);
    connect(&poll, &QTimer::timeout, this, [&] {
        ProgressWindow* progress = visibleProgressWindow();
        // Once the compressor surely hangs where the row says, however slowly it started.
        if (!progress || !readFile(pidFile).endsWith('\n'))
            return;
        poll.stop();
        seen.label = progress->findChild<QLabel*>(QStringLiteral("lblWorking"))->text();
        // Modal and parented to the main window.
        seen.modal = progress->isModal() && progress->parentWidget() == editor.form.get();
        if (how == Stopping::CloseFirst)
            seen.closeAccepted = editor.form->close();
        if (how == Stopping::Escape)
            QTest::keyClick(progress, Qt::Key_Escape);
        else
            QTest::mouseClick(progress->findChild<QPushButton*>(QStringLiteral("cmdCancel")), Qt::LeftButton);
        // Up until the compressor has ended, saying so, and not to be pressed twice.
        seen.afterCancel = progress->findChild<QLabel*>(QStringLiteral("lblWorking"))->text();
        seen.cancelEnabled = progress->findChild<QPushButton*>(QStringLiteral("cmdCancel"))->isEnabled();
    });
    poll.start();
    if (save)
        editor.save->trigger();
    else
        editor.form->openFile(fileB);
    poll.stop();

    // The window came up exactly once for this cycle.
    QCOMPARE(watcher.shown, 1);
    // Only the file's name appears in the label, not its folder.
    QCOMPARE(seen.label, QStringLiteral("Working on %1…").arg(QFileInfo(target).fileName()));
    QVERIFY(seen.modal);
    QCOMPARE(seen.afterCancel, QStringLiteral("Stopping…"));
    QVERIFY(!seen.cancelEnabled);
    QVERIFY(!visibleProgressWindow());
    // No progress window is left as a child of the form.
    QVERIFY(editor.form->findChildren<ProgressWindow*>().isEmpty());

    QVERIFY2(editor.messenger.messages.size() == 1, qPrintable(describeMessages(editor.messenger.messages)));
    const ShownMessage told = editor.messenger.messages.constFirst();
    // The message gives the full path with native separators and says which command was cancelled.
    QCOMPARE(told.text, QStringLiteral("%1 \"%2\" was cancelled.\n\nThe file was not changed.")
                            .arg(save ? QStringLiteral("Saving") : QStringLiteral("Opening"),
                                 QDir::toNativeSeparators(target)));
    QCOMPARE(told.style, MsgStyle::Information);
    QCOMPARE(readFile(target), before);
    QCOMPARE(editor.counters(), shown);
    QCOMPARE(entriesOf(editor.appDir.path()), onlyGzip());
    // The pid the compressor wrote; processGone then checks that this process has ended.
    const qint64 pid = readFile(pidFile).trimmed().toLongLong();
    QVERIFY(pid > 0);
    QVERIFY(processGone(pid));
    QVERIFY(!editor.form->busy());
    QVERIFY(editor.open->isEnabled() && editor.save->isEnabled());

    // The close asked for during the cycle waited for it, then happened.
    if (how == Stopping::CloseFirst) {
        QVERIFY(!seen.closeAccepted);
        QVERIFY(!editor.form->isVisible());
        return;
    }
    QVERIFY(editor.form->isVisible());
    if (!save) {
        // B is the picked file now, but the window shows A's values: no save into B.
        editor.save->trigger();
        QCOMPARE(editor.messenger.count(kLoadFirst), 1);
        QCOMPARE(readFile(fileB), before);
    }
}

void TestMainWindow::progressShownOnlyWhileWanted_data()
{
    QTest::addColumn<bool>("cancelled");  // the run was cancelled (Cancel, or a signal ending the program) before the delay
    QTest::addColumn<bool>("anotherBox"); // another of the editor's boxes is up when the delay ends
    QTest::addColumn<bool>("shown");
    QTest::newRow("a slow run") << false << false << true;
    QTest::newRow("cancelled before it would show") << true << false << false;
    QTest::newRow("another box up") << false << true << false;
}

// The progress window comes up once a run has lasted its delay, and never
// for a run already being stopped, nor over a box the player must answer.
void TestMainWindow::progressShownOnlyWhileWanted()
{
    QFETCH(bool, cancelled);
    QFETCH(bool, anotherBox);
    QFETCH(bool, shown);
    // A plain widget as the progress window's owner, shown and active first.
    QWidget owner;
    QVERIFY(showActive(owner));
    // A run control with no process, so only the window's own timing is tested.
    GZIP::RunControl control;
    ProgressWindow progress(QStringLiteral("slot.sgm"), control, &owner);
    QDialog box(&owner);
    if (anotherBox) {
        box.setModal(true);
        box.show();
    }
    // Cancelled before the delay has run out.
    if (cancelled)
        control.cancel();

    // 300 ms past the delay, for timer slack.
    QTest::qWait(ProgressWindow::ProgressDelayMs + 300);

    QCOMPARE(progress.isVisible(), shown);
    // The window neither cancels nor clears the run control.
    QCOMPARE(control.isCancelled(), cancelled);
}

void TestMainWindow::exitClosesWindow()
{
    Editor& editor = *m_editor;
    QAction* exit = editor.form->findChild<QAction*>(QStringLiteral("mnuExit"));
    QVERIFY(exit);
    QVERIFY(editor.form->isVisible());

    exit->trigger();

    QVERIFY(!editor.form->isVisible());
    // Exit closes without asking anything.
    QVERIFY(editor.messenger.messages.isEmpty());
}

void TestMainWindow::openFileAsIfPicked()
{
    Editor& editor = *m_editor;
    const QByteArray raw = stateWith({12, 34, 56});
    // The file name has a space in it.
    const QString file = writeSave(editor.saves, QStringLiteral("from desktop.sgm"), raw);
    QVERIFY(!file.isEmpty());

    editor.form->openFile(file);
    QCOMPARE(editor.counters(), counterTexts({12, 34, 56}));
    // The window's file becomes the path given.
    QCOMPARE(editor.form->fileName(), file);

    // The dialog remembers it: Open and cancel reads the same file again.
    editor.type(editor.lives, QStringLiteral("88"));
    QVERIFY(editor.openThroughDialog(QString()));
    // The dialog is cancelled, so the same file is read again and 88 goes back to 12.
    QCOMPARE(editor.lives->text(), QStringLiteral("12"));

    // And Save writes into it.
    editor.type(editor.lives, QStringLiteral("9"));
    editor.save->trigger();
    QByteArray expected = raw;
    // Only lives changes, to 9.
    setByte(expected, Field::Lives, 9);
    QCOMPARE(decompress(readFile(file)), expected);
    QCOMPARE(editor.messenger.count(kSaved), 1);
    QCOMPARE(editor.messenger.messages.size(), 1);
}

// QTEST_MAIN makes the application and runs every test slot in order; the moc include is needed
// because the Q_OBJECT class is declared in this file.
QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
