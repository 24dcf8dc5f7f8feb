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
    return inPixels(twips.x(), twips.y(), twips.width(), twips.height());
}

QRect inPixels(int left, int top, int width, int height)
{
    return QRect(twips(left), twips(top), twips(width), twips(height));
}

bool whileMessageBoxUp(const std::function<void()>& show, const std::function<void(QMessageBox*)>& look)
{
    bool ran = false;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->windowHandle() || !box->windowHandle()->isExposed())
            return;
        watch.stop();
        ran = true;
        look(box);
        if (box->isVisible())
            box->accept();
    });
    watch.start();
    show();
    return ran;
}

bool waitActive(QWidget* window)
{
    return QTest::qWaitFor([window] { return QApplication::activeWindow() == window; });
}

bool Editor::start()
{
    if (!TestSupport::makeAppDir(appDir) || !saves.isValid())
        return false;
    CycleSettings settings = TestSupport::settingsFor(appDir.path());
    settings.workDir = workDir;
    form = std::make_unique<Form1>(messenger, settings);
    lives = box("txtLives");
    apples = box("txtApples");
    boxes = box("txtBoxes");
    tiki = child<QCheckBox>("chkTiki");
    open = child<QAction>("mnuOpen");
    save = child<QAction>("mnuSave");
    pages = form->worldPages();
    tabs = pages ? pages->TabStrip1()->tabBar() : nullptr;
    if (!(lives && apples && boxes && tiki && open && save && tabs) || !form->Form_Load())
        return false;
    form->show();
    QApplication::setActiveWindow(form.get());
    return QTest::qWaitForWindowExposed(form.get()) && waitActive(form.get());
}

QLineEdit* Editor::box(const char* name) const
{
    return child<QLineEdit>(name);
}

QStringList Editor::counters() const
{
    return {lives->text(), apples->text(), boxes->text()};
}

void Editor::type(QLineEdit* box, const QString& text)
{
    box->clear();
    QTest::keyClicks(box, text);
}

void Editor::clickTab(int world)
{
    QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(world - 1).center());
}

bool Editor::withOpenDialog(const std::function<void()>& command, const QString& file)
{
    bool ok = false;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, form.get(), [&] {
        // Each Open shows a dialog of its own, modal over the window.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        watch.stop();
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
    watch.start();
    command();
    watch.stop();
    return ok;
}

bool Editor::openThroughDialog(const QString& file)
{
    return withOpenDialog([this] { open->trigger(); }, file);
}

bool Editor::whileDialogUp(const std::function<void(QFileDialog*)>& look)
{
    bool ran = false;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, form.get(), [&] {
        // Each Open shows a dialog of its own.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        watch.stop();
        ran = true;
        look(dialog);
        if (dialog->isVisible())
            dialog->reject();
    });
    watch.start();
    open->trigger();
    watch.stop();
    return ran;
}

bool Editor::whileAboutOpen(const std::function<void()>& opener, const std::function<void(Form2*)>& look,
                            QPointer<Form2>* seen)
{
    bool ran = false;
    // Some ways of opening it dispatch events first: wait for the window itself.
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, form.get(), [&] {
        QPointer<Form2> about = qobject_cast<Form2*>(QApplication::activeModalWidget());
        if (!about)
            return;
        watch.stop();
        if (seen)
            *seen = about;
        ran = true;
        look(about);
        if (about && about->isVisible())
            about->close();
    });
    watch.start();
    opener();
    watch.stop();
    return ran;
}

bool Editor::whileAboutOpen(const std::function<void(Form2*)>& look, QPointer<Form2>* seen)
{
    return whileAboutOpen([this] { form->mnuAbout_Click(); }, look, seen);
}
