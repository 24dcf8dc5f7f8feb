/*
 * Runs one session of the editor: it sets up the end-signal watcher and the main window, runs the
 * start-up check, then runs Qt's event loop and turns the outcome into the process's exit status.
 */
#include "shell/startup.h"

#include "shell/centring.h"
#include "shell/endsignals.h"
#include "shell/form1.h"

#include <QApplication>
#include <QTimer>

int runWallabrix(Messenger& messenger, const CycleSettings& settings, const QString& file,
                 const std::function<void(QWidget*)>& setMessageOwner)
{
    // Before the window, so a signal during the start-up message counts too.
    EndSignals endSignals;
    Form1 form(messenger, settings);
    QObject::connect(&endSignals, &EndSignals::arrived, &form, &Form1::endSession);
    if (setMessageOwner)
        setMessageOwner(&form);

    int status = 1;
    if (form.Form_Load()) {
        centreOnScreen(&form);
        form.show();
        if (!file.isEmpty())
            QTimer::singleShot(0, &form, [&form, file] { form.openFile(file); });
        status = QApplication::exec();
    }
    // An ending signal's status takes the place of the loop's return value.
    return endSignals.received() ? endSignals.exitStatus() : status;
}
