#include "savestate/workfolder.h"
#include "shell/appicon.h"
#include "shell/commandline.h"
#include "shell/messageboxes.h"
#include "shell/startup.h"

#include <QApplication>
#include <QStandardPaths>

#include <cstdio>

int main(int argc, char** argv)
{
    // Before QApplication, which needs a display: --help works without one.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine command = parseCommandLine(arguments);
    if (command.action != CommandLine::Action::Run) {
        std::fputs(command.output.toLocal8Bit().constData(),
                   command.action == CommandLine::Action::Error ? stderr : stdout);
        return command.exitStatus();
    }

    QApplication app(argc, argv);
    // Lower case for the per-user data folder that holds the backups.
    QCoreApplication::setApplicationName(QStringLiteral("wallabrix"));
    QGuiApplication::setDesktopFileName(QStringLiteral("wallabrix"));
    QApplication::setWindowIcon(appIcon());

    CycleSettings settings;
    settings.appDir = QCoreApplication::applicationDirPath();
    settings.backupRoot = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    settings.workDir = chooseWorkFolder(settings.appDir,
                                        QStandardPaths::writableLocation(QStandardPaths::CacheLocation));

    MessageBoxMessenger messenger;
    return runWallabrix(messenger, settings, command.file,
                        [&messenger](QWidget* owner) { messenger.setOwner(owner); });
}
