/*
 * Builds the main window, makes it the owner of a message-box messenger, loads it and stops with
 * status 1 if loading fails, centres it on its screen, and opens a file named on the command line.
 */
#include "shell/startup.h"

#include "shell/form1.h"
#include "shell/messageboxes.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>

int RunWallabrix(Messenger& messenger, const CycleSettings& settings, const QStringList& arguments)
{
    Form1 form(messenger, settings);
    if (auto* boxes = dynamic_cast<MessageBoxMessenger*>(&messenger))
        boxes->setOwner(&form);
    if (!form.Form_Load())
        return 1;

    if (QScreen* screen = form.screen())
        form.move(screen->availableGeometry().center() - form.rect().center());
    form.show();

    if (arguments.size() > 1) {
        const QString file = arguments.at(1);
        // The zero timer defers opening until the event loop runs, after the window is shown.
        QTimer::singleShot(0, &form, [&form, file] { form.openFile(file); });
    }
    return QApplication::exec();
}
