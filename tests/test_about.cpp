// The About window offscreen: what it shows, that it is modal over the main
// window, how it can and cannot be closed, and that every showing is fresh.

#include "shell/form1.h"
#include "shell/form2.h"
#include "guisupport.h"
#include "testsupport.h"
#include "twips.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <functional>

using namespace TestSupport;

namespace {

// How the openings rows show the window: through the handler, by triggering the menu action, or by
// Alt+A sent to the main window.
enum class Opening { Handler, MenuItem, AltA };
// Ways a closing rows tries to close the window; the data expects all but Escape to close it.
enum class Closing { Return, KeypadEnter, Space, Escape, ClickOk, TitleBarClose };

} // namespace

// Registered so that both enums can be columns in the QTest data tables.
Q_DECLARE_METATYPE(Opening)
Q_DECLARE_METATYPE(Closing)

class TestAbout : public QObject
{
    Q_OBJECT

    // Built afresh before each test and each data row.
    std::unique_ptr<Editor> m_editor;

private slots:
    void init();
    void cleanup();
    void window();
    void controls_data();
    void controls();
    void openings_data();
    void openings();
    void closing_data();
    void closing();
    void mainWindowBlockedWhileOpen();
    void everyShowingIsFresh();
};

void TestAbout::init()
{
    // A fresh Editor for each row, so a window or state left over from one row cannot reach the
    // next.
    m_editor = std::make_unique<Editor>();
    QVERIFY(m_editor->start());
}

void TestAbout::cleanup()
{
    // Editor members are destroyed in reverse order, so the main window goes before its temporary
    // folders.
    m_editor.reset();
}

void TestAbout::window()
{
    Editor& editor = *m_editor;
    // Away from the middle, so that centring on the owner would show.
    editor.form->move(0, 0);
    // A guarded pointer, checked for null afterwards to show that the window was deleted and not
    // only hidden.
    QPointer<Form2> seen;

    const bool ran = editor.whileAboutOpen([&](Form2* about) {
        QVERIFY(waitActive(about));
        QCOMPARE(about->windowTitle(), QStringLiteral("About..."));
        QCOMPARE(about->size(), QSize(twips(3375), twips(2775)));
        // Equal minimum and maximum sizes mean the window cannot be resized.
        QCOMPARE(about->minimumSize(), about->maximumSize());
        QCOMPARE(about->minimumSize(), QSize(twips(3375), twips(2775)));
        const Qt::WindowFlags flags = about->windowFlags();
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(flags & Qt::WindowCloseButtonHint);

        // Modal, owned by the main window.
        QVERIFY(about->isModal());
        QCOMPARE(QApplication::activeModalWidget(), about);
        QCOMPARE(about->parentWidget(), editor.form.get());

        auto* ok = about->findChild<QPushButton*>(QStringLiteral("Command1"));
        QVERIFY(ok);
        QCOMPARE(ok->text(), QStringLiteral("OK"));
        // The only button is neither default nor autoDefault, so the closing rows test Return,
        // Enter and Space on a button that is focused but not default.
        QVERIFY(!ok->isDefault());
        QVERIFY(!ok->autoDefault());
        QCOMPARE(about->findChildren<QPushButton*>().size(), 1);
        QCOMPARE(QApplication::focusWidget(), ok);

        // Centred on the screen by its frame, not on its owner.
        const QPoint offCentre = about->frameGeometry().center() - about->screen()->availableGeometry().center();
        // The one-pixel slack allows for halving odd sizes when the two centres are worked out.
        QVERIFY2(qAbs(offCentre.x()) <= 1 && qAbs(offCentre.y()) <= 1,
                 qPrintable(QStringLiteral("off centre by %1,%2").arg(offCentre.x()).arg(offCentre.y())));
    }, &seen);

    QVERIFY(ran);
    // Null after whileAboutOpen returns: the window was closed and deleted.
    QVERIFY(seen.isNull());
    QVERIFY(!QApplication::activeModalWidget());
}

void TestAbout::controls_data()
{
    // Each row gives a control's name, its parent, its geometry in twips and its caption.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("container");
    QTest::addColumn<QRect>("twips");
    QTest::addColumn<QString>("caption");

    QTest::newRow("Label1") << "Label1" << "Form2" << QRect(0, 0, 3375, 975) << "Wallabrix";
    QTest::newRow("Frame1") << "Frame1" << "Form2" << QRect(360, 1080, 2655, 975) << "Programmed By";
    QTest::newRow("Label2") << "Label2" << "Frame1" << QRect(120, 360, 2415, 255) << "ByTeWiZaRd";
    // The address itself is ours to choose; it is shown in parentheses.
    QTest::newRow("Label3") << "Label3" << "Frame1" << QRect(120, 600, 2415, 255) << "";
    QTest::newRow("Command1") << "Command1" << "Form2" << QRect(2400, 2280, 855, 375) << "OK";
}

void TestAbout::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, container);
    QFETCH(QRect, twips);
    QFETCH(QString, caption);

    Editor& editor = *m_editor;

    const bool ran = editor.whileAboutOpen([&](Form2* about) {
        const QList<QWidget*> found = about->findChildren<QWidget*>(name);
        // findChildren by name also catches duplicates: exactly one control may carry the name.
        QCOMPARE(found.size(), 1);
        QWidget* widget = found.constFirst();
        // "Form2" stands for the window itself; any other container is looked up by name.
        QWidget* parent = container == QLatin1String("Form2") ? about : about->findChild<QWidget*>(container);
        QVERIFY(parent);
        QCOMPARE(widget->parentWidget(), parent);
        // Geometry relative to the parent, in pixels: Command1's 2400, 2280, 855, 375 twips are
        // each converted with twips().
        QCOMPARE(widget->geometry(), inPixels(twips));
        QVERIFY(widget->isVisible());

        // The widget's class decides which text is compared: a label's text, a group box's title
        // or a button's text; any other class fails.
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            QVERIFY(label->alignment() & Qt::AlignHCenter);
            if (caption.isEmpty()) {
                const QString text = label->text();
                QVERIFY2(text.startsWith(QLatin1Char('(')) && text.endsWith(QLatin1Char(')'))
                             && text.contains(QLatin1Char('@')) && !text.contains(QLatin1Char(' ')),
                         qPrintable(text));
            } else {
                QCOMPARE(label->text(), caption);
            }
        } else if (auto* frame = qobject_cast<QGroupBox*>(widget)) {
            QCOMPARE(frame->title(), caption);
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            QCOMPARE(button->text(), caption);
        } else {
            QFAIL("unexpected kind of control");
        }

        const QFont font = widget->font();
        if (name == QLatin1String("Label1")) {
            QCOMPARE(font.family(), Form2::titleFamily());
            QCOMPARE(font.pointSizeF(), 15.75);
            QCOMPARE(font.weight(), QFont::Normal);
            QVERIFY(!font.italic() && !font.underline() && !font.strikeOut());
            // The face drawn is the one chosen, upright, not a stand-in the
            // font system picks for a missing one (a calligraphic italic).
            const QFontInfo drawn(font);
            QVERIFY2(!drawn.italic(), qPrintable(drawn.family() + QStringLiteral(" ") + drawn.styleName()));
            QCOMPARE(drawn.family(), Form2::titleFamily());
        } else {
            // Everything else in the window's own font.
            QCOMPARE(font, about->font());
        }
    });
    QVERIFY(ran);
}

void TestAbout::openings_data()
{
    QTest::addColumn<Opening>("how");

    QTest::newRow("the handler") << Opening::Handler;
    QTest::newRow("the About menu item") << Opening::MenuItem;
    QTest::newRow("Alt+A") << Opening::AltA;
}

void TestAbout::openings()
{
    QFETCH(Opening, how);

    Editor& editor = *m_editor;
    auto* item = editor.form->findChild<QAction*>(QStringLiteral("mnuAbout"));
    QVERIFY(item);

    // Chosen by row; whileAboutOpen waits for the window itself, since Alt+A reaches the menu
    // through event dispatch first.
    const auto open = [&] {
        switch (how) {
        case Opening::Handler:
            editor.form->mnuAbout_Click();
            break;
        case Opening::MenuItem:
            item->trigger();
            break;
        case Opening::AltA:
            // Sent to the main window's QWindow so it goes through shortcut handling as a real key
            // press would.
            QTest::keyClick(editor.form->windowHandle(), Qt::Key_A, Qt::AltModifier);
            break;
        }
    };
    QString title;
    QPointer<Form2> seen;
    const bool ran = editor.whileAboutOpen(open, [&](Form2* about) { title = about->windowTitle(); }, &seen);

    QVERIFY(ran);
    QCOMPARE(title, QStringLiteral("About..."));
    QVERIFY(seen.isNull());
    // None of the three ways may show a message.
    QVERIFY(editor.messenger.messages.isEmpty());
}

void TestAbout::closing_data()
{
    QTest::addColumn<Closing>("action");
    QTest::addColumn<bool>("closes");

    QTest::newRow("Enter") << Closing::Return << true;
    QTest::newRow("keypad Enter") << Closing::KeypadEnter << true;
    QTest::newRow("Space") << Closing::Space << true;
    QTest::newRow("click OK") << Closing::ClickOk << true;
    QTest::newRow("title bar close") << Closing::TitleBarClose << true;
    // The only row where the window is expected to stay up after the action.
    QTest::newRow("Escape") << Closing::Escape << false;
}

void TestAbout::closing()
{
    QFETCH(Closing, action);
    QFETCH(bool, closes);

    Editor& editor = *m_editor;
    bool visibleAfter = true;
    QPointer<Form2> seen;

    const bool ran = editor.whileAboutOpen([&](Form2* about) {
        // The window must be active, with focus on OK, before the key is sent, or the key would
        // reach another widget.
        QVERIFY(waitActive(about));
        auto* ok = about->findChild<QPushButton*>(QStringLiteral("Command1"));
        QCOMPARE(QApplication::focusWidget(), ok);
        switch (action) {
        case Closing::Return:
            QTest::keyClick(ok, Qt::Key_Return);
            break;
        case Closing::KeypadEnter:
            QTest::keyClick(ok, Qt::Key_Enter, Qt::KeypadModifier);
            break;
        case Closing::Space:
            QTest::keyClick(ok, Qt::Key_Space);
            break;
        case Closing::Escape:
            QTest::keyClick(ok, Qt::Key_Escape);
            break;
        case Closing::ClickOk:
            QTest::mouseClick(ok, Qt::LeftButton);
            break;
        case Closing::TitleBarClose:
            about->close();
            break;
        }
        // Read straight after the action, before whileAboutOpen closes whatever is still up.
        visibleAfter = about->isVisible();
        if (!closes) {
            QCOMPARE(QApplication::activeModalWidget(), about);
            // Still the active modal, with result still 0, as before any answer.
            QCOMPARE(about->result(), 0);
        }
    }, &seen);

    QVERIFY(ran);
    QCOMPARE(visibleAfter, !closes);
    // Closed either way now, and gone.
    QVERIFY(seen.isNull());
    QVERIFY(!QApplication::activeModalWidget());
    QVERIFY(editor.form->isVisible());
}

void TestAbout::mainWindowBlockedWhileOpen()
{
    Editor& editor = *m_editor;
    auto* tiki = editor.form->findChild<QCheckBox*>(QStringLiteral("chkTiki"));
    QVERIFY(tiki);
    // The check box's centre in main-window coordinates, so the click is delivered through the
    // main QWindow.
    const QPoint onTiki = tiki->mapTo(editor.form.get(), QPoint(tiki->width() / 2, tiki->height() / 2));
    QWindow* main = editor.form->windowHandle();

    const bool ran = editor.whileAboutOpen([&](Form2* about) {
        QVERIFY(waitActive(about));
        // Ctrl+S and the click are both aimed at the main window while the About window is modal
        // over it.
        QTest::keyClick(main, Qt::Key_S, Qt::ControlModifier);
        QTest::mouseClick(main, Qt::LeftButton, {}, onTiki);
        QVERIFY(about->isVisible());
    });
    QVERIFY(ran);
    // On failure the first message's text is shown; value(0) yields an empty message when the list
    // is empty.
    QVERIFY2(editor.messenger.messages.isEmpty(), qPrintable(editor.messenger.messages.value(0).text));
    QVERIFY(!tiki->isChecked());

    // Once it is closed the same input reaches the main window.
    QApplication::setActiveWindow(editor.form.get());
    QVERIFY(waitActive(editor.form.get()));
    QTest::keyClick(main, Qt::Key_S, Qt::ControlModifier);
    QTest::mouseClick(main, Qt::LeftButton, {}, onTiki);
    // Ctrl+S now reaches Save, which with nothing loaded gives this message exactly once.
    QCOMPARE(editor.messenger.count(QStringLiteral("Load a State First.")), 1);
    QVERIFY(tiki->isChecked());
}

void TestAbout::everyShowingIsFresh()
{
    Editor& editor = *m_editor;
    QPointer<Form2> first;
    QPointer<Form2> second;
    QString secondAuthor;
    QVariant secondMark;
    QPoint secondPos;
    QPoint firstPos;

    QVERIFY(editor.whileAboutOpen([&](Form2* about) {
        // Leave marks a reused window would still carry.
        about->setProperty("leftover", true);
        about->findChild<QLabel*>(QStringLiteral("Label2"))->setText(QStringLiteral("changed"));
        about->findChild<QPushButton*>(QStringLiteral("Command1"))->setText(QStringLiteral("changed"));
        // Recorded before the 40-pixel move, so a reused window would show up at the moved
        // position.
        firstPos = about->pos();
        about->move(about->pos() + QPoint(40, 40));
    }, &first));
    QVERIFY(first.isNull());

    QVERIFY(editor.whileAboutOpen([&](Form2* about) {
        secondMark = about->property("leftover");
        secondAuthor = about->findChild<QLabel*>(QStringLiteral("Label2"))->text();
        secondPos = about->pos();
        QVERIFY(waitActive(about));
        QCOMPARE(about->findChild<QPushButton*>(QStringLiteral("Command1"))->text(), QStringLiteral("OK"));
        QCOMPARE(QApplication::focusWidget(), about->findChild<QPushButton*>(QStringLiteral("Command1")));
    }, &second));

    QVERIFY(second.isNull());
    // An invalid QVariant means the second window never had the property set on the first.
    QVERIFY(!secondMark.isValid());
    QCOMPARE(secondAuthor, QStringLiteral("ByTeWiZaRd"));
    // The second window starts where the first did, not where the first was moved to.
    QCOMPARE(secondPos, firstPos);
    // No About window is left as a child of the main window after either showing.
    QCOMPARE(editor.form->findChildren<Form2*>().size(), 0);
}

// Creates the QApplication that the widgets need and runs every private slot, with init and
// cleanup around each.
QTEST_MAIN(TestAbout)
#include "test_about.moc"
