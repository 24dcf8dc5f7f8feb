#pragma once

#include "shell/form1.h"
#include "testsupport.h"

#include <QPointer>
#include <QRect>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

class Form2;
class QAction;
class QCheckBox;
class QFileDialog;
class QLineEdit;
class QMessageBox;
class QTabBar;
class WorldPages;

// A rectangle given in twips, in pixels at the scale the windows were built with.
QRect inPixels(const QRect& twips);
QRect inPixels(int left, int top, int width, int height);

// The editor's main window on screen and active, with a folder of its own
// holding the real gzip and a folder for the player's save states.
struct Editor
{
    QTemporaryDir appDir;
    QTemporaryDir saves;
    RecordingMessenger messenger;
    std::unique_ptr<Form1> form;
    QLineEdit* lives = nullptr;
    QLineEdit* apples = nullptr;
    QLineEdit* boxes = nullptr;
    QCheckBox* tiki = nullptr;
    QAction* open = nullptr;
    QAction* save = nullptr;
    WorldPages* pages = nullptr;
    QTabBar* tabs = nullptr;
    QString workDir; // set before start() for working files outside appDir

    // False when the folders, a control, the start-up check or the showing failed.
    bool start();

    template <typename T>
    T* child(const char* name) const
    {
        return form->findChild<T*>(QLatin1String(name));
    }
    QLineEdit* box(const char* name) const;
    QStringList counters() const;
    void type(QLineEdit* box, const QString& text);
    void clickTab(int world);

    // Runs command; once the open dialog is up it confirms file, or is
    // cancelled when file is empty. False when no modal dialog came up or
    // it did not take the file.
    bool withOpenDialog(const std::function<void()>& command, const QString& file);
    // File > Open with file confirmed, or cancelled when file is empty.
    bool openThroughDialog(const QString& file);
    // File > Open; look runs once the dialog is up and must accept or
    // reject it (it is rejected afterwards if still up). True when it ran.
    bool whileDialogUp(const std::function<void(QFileDialog*)>& look);

    // Opens the About window with `open` (the handler when none) and runs
    // `look` while it is up. Whatever look leaves open is closed afterwards,
    // so the test never hangs. seen gets the window it saw (null again once it
    // is gone); true when look ran.
    bool whileAboutOpen(const std::function<void()>& open, const std::function<void(Form2*)>& look,
                        QPointer<Form2>* seen = nullptr);
    bool whileAboutOpen(const std::function<void(Form2*)>& look, QPointer<Form2>* seen = nullptr);
};

// Runs command, which shows a modal window and waits for it to close. Once a
// modal window for which isIt holds is up, act runs on it, once. False when
// none came up. The one place the tests watch for a modal window.
bool withModal(const std::function<void()>& command, const std::function<bool(QWidget*)>& isIt,
               const std::function<void(QWidget*)>& act);

// Runs show, which puts up a real message box and waits until it is
// answered. Once the box is on screen look runs on it; the box is accepted
// afterwards if still up, so the test never hangs. True when look ran.
bool whileMessageBoxUp(const std::function<void()>& show, const std::function<void(QMessageBox*)>& look);

// QWindow::isActive() is already true for a dialog while its owner still has
// the focus, so wait for the application to make the window itself active.
bool waitActive(QWidget* window);
