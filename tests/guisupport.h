#pragma once

#include "shell/form1.h"
#include "testsupport.h"

#include <QRect>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// A rectangle given in twips, in pixels at the scale the windows were built with.
QRect inPixels(const QRect& twips);
QRect inPixels(int left, int top, int width, int height);

// The editor's main window on screen, with a folder of its own holding the
// real gzip and a folder for the player's save states.
struct EditorWindow
{
    QTemporaryDir appDir;
    QTemporaryDir saves;
    RecordingMessenger messenger;
    std::unique_ptr<Form1> form;

    // False when the folders, the start-up check or the showing failed.
    bool show()
    {
        if (!TestSupport::makeAppDir(appDir) || !saves.isValid())
            return false;
        form = std::make_unique<Form1>(messenger, TestSupport::settingsFor(appDir.path()));
        if (!form->Form_Load())
            return false;
        form->show();
        return QTest::qWaitForWindowExposed(form.get());
    }

    template <typename T>
    T* child(const char* name) const
    {
        return form->findChild<T*>(QLatin1String(name));
    }
};
