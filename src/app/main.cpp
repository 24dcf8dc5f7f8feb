#include "console.h"
#include "files/workfolder.h"
#include "savestate/keptversions.h"
#include "shell/commandline.h"
#include "shell/messageboxes.h"
#include "shell/startup.h"

#include <QApplication>
#include <QStandardPaths>

int main(int argc, char** argv)
{
    // Before QApplication, which needs a display: --help works without one.
    const CommandLine command = parseCommandLine(systemArguments(argc, argv));
    if (command.action != CommandLine::Action::Run && command.action != CommandLine::Action::Versions) {
        printText(command.output, command.action == CommandLine::Action::Error);
        return command.exitStatus();
    }

    if (command.action == CommandLine::Action::Versions) {
        const QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("wallabrix"));
        QString why;
        const QStringList lines = KeptVersions::listing(
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), command.file, &why);
        if (lines.isEmpty()) {
            printText(QStringLiteral("wallabrix: %1.\n").arg(why), true);
            return 2;
        }
        printText(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'), false);
        return 0;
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
