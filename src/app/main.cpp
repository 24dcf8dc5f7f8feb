#include "shell/messageboxes.h"
#include "shell/startup.h"
#include "savestate/workfolder.h"

#include <QApplication>
#include <QStandardPaths>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // Lower case for the per-user data folder that holds the backups.
    QCoreApplication::setApplicationName(QStringLiteral("wallabrix"));
    QGuiApplication::setDesktopFileName(QStringLiteral("wallabrix"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/wallabrix/wallabrix.svg")));

    CycleSettings settings;
    settings.appDir = QCoreApplication::applicationDirPath();
    settings.backupRoot = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    settings.workDir = chooseWorkFolder(settings.appDir,
                                        QStandardPaths::writableLocation(QStandardPaths::CacheLocation));

    MessageBoxMessenger messenger;
    return runWallabrix(messenger, settings, QCoreApplication::arguments(),
                        [&messenger](QWidget* owner) { messenger.setOwner(owner); });
}
