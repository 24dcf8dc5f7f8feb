#include "console.h"
#include "files/workfolder.h"
#include "shell/commandline.h"
#include "shell/messageboxes.h"
#include "shell/startup.h"

#include <QApplication>
#include <QStandardPaths>

int main(int argc, char** argv)
{
    // Before QApplication, which needs a display: --help works without one.
    const CommandLine command = parseCommandLine(systemArguments(argc, argv));
    if (command.action != CommandLine::Action::Run) {
        printText(command.output, command.action == CommandLine::Action::Error);
        return command.exitStatus();
    }

    QApplication app(argc, argv);
    // Lower case for the per-user data folder that holds the backups.
    QCoreApplication::setApplicationName(QStringLiteral("wallabrix"));
    QGuiApplication::setDesktopFileName(QStringLiteral("wallabrix"));

    CycleSettings settings;
    settings.appDir = QCoreApplication::applicationDirPath();
    settings.backupRoot = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    settings.workDir = chooseWorkFolder(settings.appDir,
                                        QStandardPaths::writableLocation(QStandardPaths::CacheLocation));

    MessageBoxMessenger messenger;
    return runWallabrix(messenger, settings, command.file,
                        [&messenger](QWidget* owner) { messenger.setOwner(owner); });
}
