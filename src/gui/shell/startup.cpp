#include "shell/startup.h"

#include "shell/centring.h"
#include "shell/form1.h"

#include <QApplication>
#include <QTimer>

int runWallabrix(Messenger& messenger, const CycleSettings& settings, const QStringList& arguments,
                 const std::function<void(QWidget*)>& setMessageOwner)
{
    Form1 form(messenger, settings);
    if (setMessageOwner)
        setMessageOwner(&form);
    if (!form.Form_Load())
        return 1;

    centreOnScreen(&form);
    form.show();

    if (arguments.size() > 1) {
        const QString file = arguments.at(1);
        QTimer::singleShot(0, &form, [&form, file] { form.openFile(file); });
    }
    return QApplication::exec();
}
