// The world tabs and their pages of level boxes, in the main window offscreen:
// switching by click and by Ctrl+Tab, the focus order, and the ticks a save writes.

#include "shell/form1.h"
#include "guisupport.h"
#include "testsupport.h"
#include "twips.h"
#include "worldpages/worldpages.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QTabBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestSupport;

namespace {

// The confirmation text a successful save hands to the messenger; each saving test counts it and
// expects exactly one.
const QString kSaved = QStringLiteral("State Saved Successfully!");

// One line per page: where it stands and whether it takes input.
QString pagesState(WorldPages* pages)
{
    // Used only as the failure text of QVERIFY2 beside onlyPageShown, so a failed layout check
    // prints the x, enabled and hidden state of all four pages instead of a bare false.
    QStringList lines;
    // Picture1 takes a 0-based page index, while worlds and SelectedItem count from 1.
    for (int i = 0; i < 4; ++i) {
        const QWidget* page = pages->Picture1(i);
        lines << QStringLiteral("page %1 at %2 %3 %4").arg(i).arg(page->x())
                     .arg(page->isEnabled() ? QStringLiteral("enabled") : QStringLiteral("disabled"),
                          page->isHidden() ? QStringLiteral("hidden") : QStringLiteral("shown"));
    }
    return lines.join(QStringLiteral("; "));
}

// Exactly the page of `world` (1-based) in view, enabled and shown; the rest
// put away, disabled and hidden; none moved up or down or resized.
bool onlyPageShown(WorldPages* pages, int world)
{
    // Page i belongs to world i + 1, so for world 3 page 2 must stand at twips(2040) and pages 0,
    // 1 and 3 at twips(-20000).
    for (int i = 0; i < 4; ++i) {
        const QWidget* page = pages->Picture1(i);
        const bool shown = i == world - 1;
        // A page out of view must be both moved to the negative x and disabled, so a page that was
        // only hidden, or hidden but left enabled, still fails.
        if (page->x() != (shown ? twips(2040) : twips(-20000)) || page->isEnabled() != shown)
            return false;
        // Every page, shown or not, keeps the same y and size; isHidden must be false for the
        // shown page and true for the rest.
        if (page->y() != twips(360) || page->size() != QSize(twips(3015), twips(1455)) || page->isHidden() == shown)
            return false;
    }
    return true;
}

// Where a screen reader's focus ends: the deepest focused child of the window.
QAccessibleInterface* accessibleFocus(QWidget* window)
{
    // Follows focusChild from the window down one level at a time, so the result is the innermost
    // object a screen reader would report.
    QAccessibleInterface* focus = QAccessible::queryAccessibleInterface(window);
    while (focus) {
        QAccessibleInterface* child = focus->focusChild();
        // A child that answers with itself would make the walk loop forever, so that ends it just
        // as a null child does.
        if (!child || child == focus)
            break;
        focus = child;
    }
    return focus;
}

// Every object under root that tells a screen reader it has the focus.
QStringList claimingFocus(QAccessibleInterface* root)
{
    // Walks the whole tree depth first and keeps every focused object, not just the first, so a
    // test can tell when two objects both claim the focus.
    QStringList found;
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface* child = root->child(i);
        // A null child is skipped rather than ending the walk, so focused objects after it are
        // still found.
        if (!child)
            continue;
        // Each entry reads as object name, quoted accessible name and role number, the exact form
        // screenReaderView builds its expected strings in.
        if (child->state().focused)
            found << QStringLiteral("%1 \"%2\" (role %3)")
                         .arg(child->object() ? child->object()->objectName() : QString(),
                              child->text(QAccessible::Name))
                         .arg(int(child->role()));
        found << claimingFocus(child);
    }
    return found;
}

} // namespace

class TestWorldPages : public QObject
{
    Q_OBJECT

    // Built afresh before each test and each data row.
    std::unique_ptr<Editor> m_editor;

private slots:
    void init();
    void cleanup();
    void startState();
    void levelBoxes_data();
    void levelBoxes();
    void pageSwitch_data();
    void pageSwitch();
    void focusOrderPerWorld_data();
    void focusOrderPerWorld();
    void ctrlTabSteps_data();
    void ctrlTabSteps();
    void otherKeysOnTabBar_data();
    void otherKeysOnTabBar();
    void ctrlTabElsewhere_data();
    void ctrlTabElsewhere();
    void tickSurvivesSwitchAndIsSaved();
    void screenReaderView_data();
    void screenReaderView();
    void eachBoxWritesItsByte_data();
    void eachBoxWritesItsByte();
};

void TestWorldPages::init()
{
    // A fresh Editor per test and per data row keeps ticks, the selected world and opened files
    // from carrying into the next row; a failed start fails the row at once.
    m_editor = std::make_unique<Editor>();
    QVERIFY(m_editor->start());
}

void TestWorldPages::cleanup()
{
    // Destroys the window before the next init builds another.
    m_editor.reset();
}

void TestWorldPages::startState()
{
    Editor& editor = *m_editor;
    // TabStrip1 and editor.tabs must agree: SelectedItem counts worlds from 1 and the tab bar's
    // currentIndex from 0, so both checks below mean World 1.
    TabStrip* strip = editor.pages->TabStrip1();

    QCOMPARE(strip->objectName(), QStringLiteral("TabStrip1"));
    QCOMPARE(strip->tabCount(), 4);
    QCOMPARE(editor.tabs->count(), 4);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(editor.tabs->tabText(i), QStringLiteral("World %1").arg(i + 1));
    QCOMPARE(strip->SelectedItem(), 1);
    QCOMPARE(editor.tabs->currentIndex(), 0);
    QVERIFY2(onlyPageShown(editor.pages, 1), qPrintable(pagesState(editor.pages)));
    // The pages are the window's, not the strip's.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(editor.pages->Picture1(i)->parentWidget(), editor.form->centralWidget());
    // World 1 in view: Check1 on top, Check5 at the bottom, all within the window.
    const QRect client = editor.form->centralWidget()->rect();
    // Only each box's top-left corner is mapped into the central widget and tested against its
    // rect.
    QVERIFY(client.contains(editor.pages->Check(1)->mapTo(editor.form->centralWidget(), QPoint(0, 0))));
    QVERIFY(client.contains(editor.pages->Check(5)->mapTo(editor.form->centralWidget(), QPoint(0, 0))));
    QVERIFY(editor.pages->Check(1)->y() < editor.pages->Check(5)->y());
}

void TestWorldPages::levelBoxes_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("width");

    // Each row is level, 0-based page, top and width: five levels per page, tops stepping by 240
    // from 0, width 1695 up to level 9 and 1815 from level 10, so Check10 sits on page 1 at top
    // 960 with width 1815.
    const int rows[20][4] = {
        {1, 0, 0, 1695},    {2, 0, 240, 1695},   {3, 0, 480, 1695},   {4, 0, 720, 1695},   {5, 0, 960, 1695},
        {6, 1, 0, 1695},    {7, 1, 240, 1695},   {8, 1, 480, 1695},   {9, 1, 720, 1695},   {10, 1, 960, 1815},
        {11, 2, 0, 1815},   {12, 2, 240, 1815},  {13, 2, 480, 1815},  {14, 2, 720, 1815},  {15, 2, 960, 1815},
        {16, 3, 0, 1815},   {17, 3, 240, 1815},  {18, 3, 480, 1815},  {19, 3, 720, 1815},  {20, 3, 960, 1815},
    };
    for (const auto& r : rows)
        QTest::addRow("Check%d", r[0]) << r[0] << r[1] << r[2] << r[3];
}

void TestWorldPages::levelBoxes()
{
    QFETCH(int, level);
    QFETCH(int, page);
    QFETCH(int, top);
    QFETCH(int, width);

    Editor& editor = *m_editor;
    const QString name = QStringLiteral("Check%1").arg(level);
    // Looking up by object name across the whole window and requiring one match also catches the
    // same name used on two pages.
    const QList<QCheckBox*> found = editor.form->findChildren<QCheckBox*>(name);
    QCOMPARE(found.size(), 1);
    QCheckBox* box = found.constFirst();
    QCOMPARE(box, editor.pages->Check(level));
    QCOMPARE(box->parentWidget(), editor.pages->Picture1(page));
    // The geometry is relative to the page; the left edge of 600 and the height of 255 are shared
    // by every box.
    QCOMPARE(box->geometry(), inPixels(600, top, width, 255));
    QCOMPARE(box->text(), QStringLiteral("Level %1 Completed").arg(level));
    // No file is opened here, so each box starts unchecked.
    QCOMPARE(box->checkState(), Qt::Unchecked);
    // isHidden tests only the box's own flag, so boxes on put-away pages pass too; the page
    // carries the hiding.
    QVERIFY(!box->isHidden());
}

void TestWorldPages::pageSwitch_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("byClick");

    // Each case runs twice, once by clicking the tab and once by setting SelectedItem directly;
    // reselecting the current world must leave the layout as it was.
    for (const bool click : {true, false}) {
        const char* how = click ? "click" : "select";
        QTest::addRow("%s World 2 from 1", how) << 1 << 2 << click;
        QTest::addRow("%s World 3 from 1", how) << 1 << 3 << click;
        QTest::addRow("%s World 4 from 2", how) << 2 << 4 << click;
        QTest::addRow("%s World 1 from 4", how) << 4 << 1 << click;
        QTest::addRow("%s World 3 from 4", how) << 4 << 3 << click;
        QTest::addRow("%s World 1, already selected", how) << 1 << 1 << click;
        QTest::addRow("%s World 3, already selected", how) << 3 << 3 << click;
    }
}

void TestWorldPages::pageSwitch()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(bool, byClick);

    Editor& editor = *m_editor;
    // The first click sets the starting world, even when that is World 1 already in view.
    editor.clickTab(from);
    QCOMPARE(editor.pages->TabStrip1()->SelectedItem(), from);
    QVERIFY2(onlyPageShown(editor.pages, from), qPrintable(pagesState(editor.pages)));

    if (byClick)
        editor.clickTab(to);
    else
        editor.pages->TabStrip1()->setSelectedItem(to);

    QCOMPARE(editor.pages->TabStrip1()->SelectedItem(), to);
    QVERIFY2(onlyPageShown(editor.pages, to), qPrintable(pagesState(editor.pages)));
    for (int level = 1; level <= 20; ++level) {
        QCOMPARE(editor.pages->Check(level)->isChecked(), false);
        // A box is enabled only on the world in view: with to = 3, (level - 1) / 5 equals 2
        // exactly for levels 11 to 15.
        QCOMPARE(editor.pages->Check(level)->isEnabled(), (level - 1) / 5 == to - 1);
    }
}

void TestWorldPages::focusOrderPerWorld_data()
{
    QTest::addColumn<int>("world");
    QTest::addColumn<QStringList>("boxes"); // object names, in the order Tab reaches them

    // Turns level numbers into the object names Tab is expected to reach.
    const auto levels = [](std::initializer_list<int> numbers) {
        QStringList names;
        for (const int n : numbers)
            names << QStringLiteral("Check%1").arg(n);
        return names;
    };
    // Down the page on worlds 1 and 4, up it on worlds 2 and 3.
    QTest::newRow("World 1") << 1 << levels({1, 2, 3, 4, 5});
    QTest::newRow("World 2") << 2 << levels({10, 9, 8, 7, 6});
    QTest::newRow("World 3") << 3 << levels({15, 14, 13, 12, 11});
    QTest::newRow("World 4") << 4 << levels({16, 17, 18, 19, 20});
}

void TestWorldPages::focusOrderPerWorld()
{
    QFETCH(int, world);
    QFETCH(QStringList, boxes);

    Editor& editor = *m_editor;
    editor.clickTab(world);
    // Starting on the tab bar, Tab must run through the five boxes of the page in view and then
    // reach txtLives.
    editor.tabs->setFocus();
    QCOMPARE(QApplication::focusWidget(), editor.tabs);

    QList<QWidget*> expected;
    for (const QString& box : boxes)
        expected << editor.form->findChild<QCheckBox*>(box);
    expected << editor.form->findChild<QLineEdit*>(QStringLiteral("txtLives"));
    // A misspelt name gives null from findChild, which would otherwise show only as a puzzling
    // list mismatch.
    QVERIFY(!expected.contains(nullptr));

    QList<QWidget*> visited;
    // One press per expected widget, each sent to whichever widget holds the focus at that moment.
    for (int i = 0; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget();
    }
    QCOMPARE(visited, expected);
    // Moving the focus with Tab must not change the selected world.
    QCOMPARE(editor.pages->TabStrip1()->SelectedItem(), world);
}

void TestWorldPages::ctrlTabSteps_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("presses");
    QTest::addColumn<int>("to");

    // Each Ctrl+Tab moves one world forward and wraps from 4 to 1, so three presses from World 3
    // go to 4, 1, then 2.
    QTest::newRow("World 1 to 2") << 1 << 1 << 2;
    QTest::newRow("World 2 to 3") << 2 << 1 << 3;
    QTest::newRow("World 3 to 4") << 3 << 1 << 4;
    QTest::newRow("World 4 wraps to 1") << 4 << 1 << 1;
    QTest::newRow("two presses, two steps") << 1 << 2 << 3;
    QTest::newRow("three presses across the wrap") << 3 << 3 << 2;
    QTest::newRow("four presses, round to the start") << 2 << 4 << 2;
}

void TestWorldPages::ctrlTabSteps()
{
    QFETCH(int, from);
    QFETCH(int, presses);
    QFETCH(int, to);

    Editor& editor = *m_editor;
    editor.clickTab(from);
    editor.tabs->setFocus();
    QCOMPARE(QApplication::focusWidget(), editor.tabs);

    // Each press goes to the current focus widget, which must still be the tab bar after every
    // step.
    for (int i = 0; i < presses; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);

    QCOMPARE(editor.pages->TabStrip1()->SelectedItem(), to);
    QVERIFY2(onlyPageShown(editor.pages, to), qPrintable(pagesState(editor.pages)));
    QCOMPARE(QApplication::focusWidget(), editor.tabs);
}

void TestWorldPages::otherKeysOnTabBar_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");

    // None of these keys may change the world; Ctrl+Shift+Tab is tried with both the backtab and
    // the plain tab key code.
    QTest::newRow("Ctrl+Shift+Tab") << int(Qt::Key_Backtab) << int(Qt::ControlModifier | Qt::ShiftModifier);
    QTest::newRow("Ctrl+Shift+Tab, unshifted key") << int(Qt::Key_Tab) << int(Qt::ControlModifier | Qt::ShiftModifier);
    QTest::newRow("Ctrl+Alt+Tab") << int(Qt::Key_Tab) << int(Qt::ControlModifier | Qt::AltModifier);
    QTest::newRow("Tab") << int(Qt::Key_Tab) << int(Qt::NoModifier);
    QTest::newRow("Shift+Tab") << int(Qt::Key_Backtab) << int(Qt::ShiftModifier);
    QTest::newRow("Ctrl+I") << int(Qt::Key_I) << int(Qt::ControlModifier);
}

void TestWorldPages::otherKeysOnTabBar()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);

    Editor& editor = *m_editor;
    // Starting on World 2, a step in either direction, to 1 or to 3, shows up as a failure.
    editor.clickTab(2);
    editor.tabs->setFocus();
    QCOMPARE(QApplication::focusWidget(), editor.tabs);

    QTest::keyClick(editor.tabs, Qt::Key(key), Qt::KeyboardModifiers(modifiers));

    QCOMPARE(editor.pages->TabStrip1()->SelectedItem(), 2);
    QVERIFY2(onlyPageShown(editor.pages, 2), qPrintable(pagesState(editor.pages)));
}

void TestWorldPages::ctrlTabElsewhere_data()
{
    QTest::addColumn<QString>("focus");

    // Widgets off the tab bar, in the stats fields, on a level box and on chkTiki, where Ctrl+Tab
    // must not step the worlds.
    QTest::newRow("in txtLives") << "txtLives";
    QTest::newRow("in txtBoxes") << "txtBoxes";
    QTest::newRow("on a level box") << "Check2";
    QTest::newRow("on chkTiki") << "chkTiki";
}

void TestWorldPages::ctrlTabElsewhere()
{
    QFETCH(QString, focus);

    Editor& editor = *m_editor;
    auto* target = editor.form->findChild<QWidget*>(focus);
    QVERIFY(target);
    target->setFocus();
    QCOMPARE(QApplication::focusWidget(), target);

    // The second press goes to wherever the first left the focus; after both, World 1 must still
    // be selected and shown.
    QTest::keyClick(target, Qt::Key_Tab, Qt::ControlModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);

    QCOMPARE(editor.pages->TabStrip1()->SelectedItem(), 1);
    QVERIFY2(onlyPageShown(editor.pages, 1), qPrintable(pagesState(editor.pages)));
}

void TestWorldPages::tickSurvivesSwitchAndIsSaved()
{
    Editor& editor = *m_editor;
    QByteArray raw = stateWith({5, 6, 7});
    // Some levels already completed in the file, some with odd values, some not.
    setByte(raw, Field::Level(1), Field::LevelCompleted);
    setByte(raw, Field::Level(2), 1);
    setByte(raw, Field::Level(3), 0);
    setByte(raw, Field::Level(11), Field::LevelCompleted);
    setByte(raw, Field::Level(12), 0);
    setByte(raw, Field::Level(13), 7);
    setByte(raw, Field::Level(20), Field::LevelCompleted);
    // The file lives in editor.saves, the test's own folder.
    const QString file = editor.saves.filePath(QStringLiteral("worlds.sgm"));
    QVERIFY(writeFile(file, compress(raw)));
    editor.form->openFile(file);
    // Opening a well-formed file must not show any message.
    QCOMPARE(editor.messenger.messages.size(), 0);

    // Level 12 is on World 3, the page holding levels 11 to 15.
    editor.clickTab(3);
    QCheckBox* box = editor.pages->Check(12);
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(box->isChecked());
    editor.clickTab(1);
    QVERIFY(box->isChecked());
    // Put away with World 1 in view, the box is disabled but keeps its tick.
    QVERIFY(!box->isEnabled());
    editor.clickTab(3);
    QVERIFY(box->isChecked());
    editor.clickTab(1); // saved with another world in view

    editor.save->trigger();

    // Only level 12's byte may change: the untouched levels, including those holding 1 and 7
    // instead of the completed value, must come back byte for byte, as must the rest of the state.
    QByteArray expected = raw;
    setByte(expected, Field::Level(12), Field::LevelCompleted);
    QCOMPARE(decompress(readFile(file)), expected);
    QCOMPARE(editor.messenger.count(kSaved), 1);
    // The save's confirmation is the only message shown in the whole test.
    QCOMPARE(editor.messenger.messages.size(), 1);
}

// Drawn from the field table: Tiki Man and every level, and any flag added there.
void TestWorldPages::eachBoxWritesItsByte_data()
{
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("world"); // 0: the stats frame
    QTest::addColumn<qint64>("position");
    QTest::addColumn<int>("ticked");
    // Each row carries the box's object name, its world, the 1-based byte position and the value a
    // tick must write there.
    for (const Field::Flag& flag : Field::flags())
        QTest::newRow(qPrintable(flag.box)) << flag.box << flag.world << flag.position << int(flag.ticked);
}

void TestWorldPages::eachBoxWritesItsByte()
{
    QFETCH(QString, box);
    QFETCH(int, world);
    QFETCH(qint64, position);
    QFETCH(int, ticked);

    Editor& editor = *m_editor;
    QByteArray raw = stateWith({5, 6, 7});
    // Every flag byte is cleared first, so the click ticks the box from unticked and the saved
    // state may differ from raw only at the box's own position.
    for (const Field::Flag& flag : Field::flags())
        setByte(raw, flag.position, 0);
    const QString file = editor.saves.filePath(QStringLiteral("level.sgm"));
    QVERIFY(writeFile(file, compress(raw)));
    editor.form->openFile(file);

    // The player's way: the box's world, then a click on the box.
    if (world > 0)
        editor.clickTab(world);
    // The box is found by name across the whole window, which also reaches a box outside the world
    // pages.
    auto* check = editor.form->findChild<QCheckBox*>(box);
    QVERIFY(check);
    QTest::mouseClick(check, Qt::LeftButton);
    QVERIFY(check->isChecked());
    editor.save->trigger();

    QByteArray expected = raw;
    // The written value is the one the field table gives for this flag, not one fixed completed
    // value.
    setByte(expected, position, quint8(ticked));
    QCOMPARE(decompress(readFile(file)), expected);
    QCOMPARE(editor.messenger.count(kSaved), 1);
}

void TestWorldPages::screenReaderView_data()
{
    QTest::addColumn<int>("world");
    for (int world = 1; world <= 4; ++world)
        QTest::addRow("World %d in front", world) << world;
}

void TestWorldPages::screenReaderView()
{
    QFETCH(int, world);
    Editor& editor = *m_editor;
    editor.clickTab(world);

    // Only the boxes of the page in front are there to a screen reader.
    for (int level = 1; level <= Field::LevelCount; ++level) {
        QAccessibleInterface* box = QAccessible::queryAccessibleInterface(editor.pages->Check(level));
        QVERIFY(box);
        const bool inFront = (level - 1) / 5 == world - 1;
        // The invisible state must be exactly the opposite of being on the page in front; a
        // failure names the box and the state it reported.
        QVERIFY2(bool(box->state().invisible) != inFront,
                 qPrintable(QStringLiteral("Check%1 is %2 to a screen reader with World %3 in front")
                                .arg(level).arg(box->state().invisible ? "invisible" : "visible").arg(world)));
        QCOMPARE(box->text(QAccessible::Name), QStringLiteral("Level %1 Completed").arg(level));
    }
    // Each page is named after its world.
    for (int i = 0; i < 4; ++i) {
        QAccessibleInterface* page = QAccessible::queryAccessibleInterface(editor.pages->Picture1(i));
        QVERIFY(page);
        QCOMPARE(page->text(QAccessible::Name), QStringLiteral("World %1").arg(i + 1));
        // Pages not in front must be invisible to a screen reader as well.
        QCOMPARE(bool(page->state().invisible), i != world - 1);
    }

    // With the focus on the tab row, the selected tab has it, and no unnamed
    // pane claims it as well.
    editor.tabs->setFocus();
    QCOMPARE(QApplication::focusWidget(), editor.tabs);
    // accessibleFocus follows the focus chain down from the window and must end on the selected
    // tab.
    QAccessibleInterface* focus = accessibleFocus(editor.form.get());
    QVERIFY(focus);
    QCOMPARE(focus->role(), QAccessible::PageTab);
    QCOMPARE(focus->text(QAccessible::Name), QStringLiteral("World %1").arg(world));
    // The expected list is in depth-first order: the tab row, named TabStrip1Tabs, then the
    // selected tab with no object name; any other focused object, such as a page, adds an entry
    // and fails the comparison.
    const QString tabRow = QStringLiteral("TabStrip1Tabs \"World %1\" (role %2)").arg(world).arg(int(QAccessible::PageTabList));
    const QString tab = QStringLiteral(" \"World %1\" (role %2)").arg(world).arg(int(QAccessible::PageTab));
    QCOMPARE(claimingFocus(QAccessible::queryAccessibleInterface(editor.form.get())), QStringList({tabRow, tab}));
}

QTEST_MAIN(TestWorldPages)
#include "test_worldpages.moc"
