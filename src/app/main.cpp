#include "shell/form1.h"
#include "shell/messageboxes.h"

#include <QApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Lower case for the per-user data folder that holds the backups.
    QCoreApplication::setApplicationName(QStringLiteral("wallabrix"));
    QGuiApplication::setDesktopFileName(QStringLiteral("wallabrix"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/wallabrix/wallabrix.svg")));

    MessageBoxMessenger messenger;
    CycleSettings settings;
    settings.appDir = QCoreApplication::applicationDirPath();
    settings.backupRoot = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);

    Form1 form(messenger, settings);
    messenger.setOwner(&form);
    if (!form.Form_Load())
        return 1;

    if (QScreen* screen = form.screen())
        form.move(screen->availableGeometry().center() - form.rect().center());
    form.show();

    const QStringList args = QCoreApplication::arguments();
    if (args.size() > 1) {
        const QString file = args.at(1);
        QTimer::singleShot(0, &form, [&form, file] { form.openFile(file); });
    }
    return app.exec();
}
