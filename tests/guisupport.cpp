/*
 * Helpers for the GUI tests, built around withModal: while a command blocks in a modal window's
 * own event loop, a 10 ms timer polls the active modal widget and runs an action once on the first
 * one that matches. whileMessageBoxUp, withOpenDialog, whileDialogUp and whileAboutOpen are built
 * on it. Each closes the window if the action left it up, so the command returns. Editor::start
 * fills the control pointers that every other Editor member uses, so it must run first and
 * succeed.
 */
#include "guisupport.h"

#include "shell/form2.h"
#include "twips.h"
#include "worldpages/worldpages.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTabBar>
#include <QTimer>

QRect inPixels(const QRect& twips)
{
    // Split into its four values so that both overloads share one conversion.
    return inPixels(twips.x(), twips.y(), twips.width(), twips.height());
}

QRect inPixels(int left, int top, int width, int height)
{
    // Each of the four values goes through twips() on its own, so the width is converted directly
    // rather than taken as a difference of converted edges.
    return QRect(twips(left), twips(top), twips(width), twips(height));
}

bool withModal(const std::function<void()>& command, const std::function<bool(QWidget*)>& isIt,
               const std::function<void(QWidget*)>& act)
{
    // Set only inside the timer slot, so it stays false when no matching modal came up before
    // command returned.
    bool ran = false;
    // This function runs no event loop of its own, so the timer fires only while command spins
    // one, as a modal window's exec does.
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, &watch, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        // Returning leaves the timer running, so a window that is not yet modal or not yet of the
        // right kind is checked again on the next tick.
        if (!modal || !isIt(modal))
            return;
        // Before act: what it does may spin the event loop.
        watch.stop();
        ran = true;
        act(modal);
    });
    watch.start();
    // Blocks until the modal window closes; every tick is delivered from inside this call.
    command();
    watch.stop();
    return ran;
}

bool whileMessageBoxUp(const std::function<void()>& show, const std::function<void(QMessageBox*)>& look)
{
    return withModal(
        show,
        [](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // The box counts only once its native window exists and is exposed, so look runs with
            // it on screen; until then polling goes on.
            return box && box->windowHandle() && box->windowHandle()->isExposed();
        },
        [&](QWidget* modal) {
            // static_cast holds because isIt has just checked the type of this same widget.
            auto* box = static_cast<QMessageBox*>(modal);
            look(box);
            // Accepting a box that look left open ends its loop, so show can return.
            if (box->isVisible())
                box->accept();
        });
}

bool waitActive(QWidget* window)
{
    // Polls until the window becomes the application's active window, giving up after qWaitFor's
    // default timeout.
    return QTest::qWaitFor([window] { return QApplication::activeWindow() == window; });
}

bool Editor::start()
{
    // Fails before anything is built when the folders cannot be made.
    if (!TestSupport::makeAppDir(appDir) || !saves.isValid())
        return false;
    CycleSettings settings = TestSupport::settingsFor(appDir.path());
    // Replaces the settings' work folder with workDir even when workDir is empty.
    settings.workDir = workDir;
    form = std::make_unique<Form1>(messenger, settings);
    lives = box("txtLives");
    apples = box("txtApples");
    boxes = box("txtBoxes");
    tiki = child<QCheckBox>("chkTiki");
    open = child<QAction>("mnuOpen");
    save = child<QAction>("mnuSave");
    pages = form->worldPages();
    // tabs stays null without pages, which makes the check below fail.
    tabs = pages ? pages->TabStrip1()->tabBar() : nullptr;
    // Every control must be found before Form_Load runs, so the tests can use these pointers
    // without null checks.
    if (!(lives && apples && boxes && tiki && open && save && tabs) || !form->Form_Load())
        return false;
    form->show();
    // Made active explicitly, then both exposure and activation are awaited, so key clicks from
    // the tests reach this window.
    QApplication::setActiveWindow(form.get());
    return QTest::qWaitForWindowExposed(form.get()) && waitActive(form.get());
}

QLineEdit* Editor::box(const char* name) const
{
    return child<QLineEdit>(name);
}

QStringList Editor::counters() const
{
    QStringList texts;
    for (const Field::Counter& counter : Field::counters)
        texts.append(box(counter.box)->text());
    return texts;
}

void Editor::type(QLineEdit* box, const QString& text)
{
    // Cleared first so the typed keys replace the old text instead of adding to it.
    box->clear();
    QTest::keyClicks(box, text);
}

void Editor::clickTab(int world)
{
    // Worlds count from 1 and tabs from 0: world 3 clicks the centre of tab 2.
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(world - 1).center());
}

bool Editor::withOpenDialog(const std::function<void()>& command, const QString& file)
{
    // Stays false when no file dialog came up.
    bool ok = false;
    // Each Open shows a dialog of its own, modal over the window.
    withModal(command, [](QWidget* modal) { return qobject_cast<QFileDialog*>(modal) != nullptr; },
              [&](QWidget* modal) {
        auto* dialog = static_cast<QFileDialog*>(modal);
        // ok is true only for the dialog named "cd" whose parent is the main window; a cancel
        // below keeps that answer.
        ok = dialog->objectName() == QLatin1String("cd") && dialog->parentWidget() == form.get();
        if (file.isEmpty()) {
            dialog->reject();
            return;
        }
        // As the player would: the path typed into the file name box.
        // (selectFile leaves that box alone once it has the focus.)
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        if (name) {
            // Where the player types: a folder still loading then
            // cannot put the last file's name back over it.
            QApplication::setActiveWindow(dialog);
            name->setFocus();
            name->setText(file);
        }
        else
            dialog->selectFile(file);
        static_cast<QDialog*>(dialog)->accept(); // the dialog's own checks run
        if (dialog->isVisible()) { // did not take the file: do not hang
            ok = false;
            dialog->reject();
        }
    });
    return ok;
}

bool Editor::openThroughDialog(const QString& file)
{
    // Goes through the Open action itself, as the menu would.
    return withOpenDialog([this] { open->trigger(); }, file);
}

bool Editor::whileDialogUp(const std::function<void(QFileDialog*)>& look)
{
    return withModal([this] { open->trigger(); },
                     [](QWidget* modal) { return qobject_cast<QFileDialog*>(modal) != nullptr; },
                     [&](QWidget* modal) {
                         auto* dialog = static_cast<QFileDialog*>(modal);
                         look(dialog);
                         // A dialog that look left open is rejected so the Open call returns.
                         if (dialog->isVisible())
                             dialog->reject();
                     });
}

bool Editor::whileAboutOpen(const std::function<void()>& opener, const std::function<void(Form2*)>& look,
                            QPointer<Form2>* seen)
{
    // Some ways of opening it dispatch events first: wait for the window itself.
    return withModal(opener, [](QWidget* modal) { return qobject_cast<Form2*>(modal) != nullptr; },
                     [&](QWidget* modal) {
                         // A guarded pointer, so that if look deletes the window the close below
                         // is skipped.
                         QPointer<Form2> about = static_cast<Form2*>(modal);
                         // seen gets the same guarded pointer and so reads null once the window is
                         // deleted.
                         if (seen)
                             *seen = about;
                         look(about);
                         if (about && about->isVisible())
                             about->close();
                     });
}

bool Editor::whileAboutOpen(const std::function<void(Form2*)>& look, QPointer<Form2>* seen)
{
    // With no opener given, the menu handler is called directly.
    return whileAboutOpen([this] { form->mnuAbout_Click(); }, look, seen);
}
