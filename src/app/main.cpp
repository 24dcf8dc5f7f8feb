#include "console.h"
#include "files/workfolder.h"
#include "savestate/keptversions.h"
#include "shell/commandline.h"
#include "shell/messageboxes.h"
#include "shell/startup.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// Where the editor keeps its backups and working files, once the
// application's name is set.
CycleSettings settingsHere()
{
    CycleSettings settings;
    settings.appDir = QCoreApplication::applicationDirPath();
    settings.backupRoot = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    settings.workDir = chooseWorkFolder(settings.appDir,
                                        QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    return settings;
}

// What a restore that was done prints: the version put back, and the copy
// kept of what it replaced, by the number --versions lists it under.
QString restoredText(const CommandLine& command, const CycleResult& result)
{
    const QString file = QDir::toNativeSeparators(QFileInfo(command.file).absoluteFilePath());
    if (result.kept.isEmpty())
        return QStringLiteral("Made \"%1\" anew from version %2; there was no file to keep first.\n")
            .arg(file).arg(command.version);
    return QStringLiteral("Restored version %1 of \"%2\". What it replaced is kept as version %3 (\"%4\").\n")
        .arg(command.version)
        .arg(file)
        .arg(QFileInfo(result.kept).fileName().section(QLatin1Char('-'), 0, 0).toLongLong())
        .arg(QDir::toNativeSeparators(result.kept));
}

} // namespace

int main(int argc, char** argv)
{
    // Before QApplication, which needs a display: --help works without one.
    const CommandLine command = parseCommandLine(systemArguments(argc, argv));
    if (command.action == CommandLine::Action::Help || command.action == CommandLine::Action::Version
        || command.action == CommandLine::Action::Error) {
        printText(command.output, command.action == CommandLine::Action::Error);
        return command.exitStatus();
    }

    if (command.action == CommandLine::Action::Restore) {
        const QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("wallabrix"));
        const CycleResult result = restoreVersion(command.file, command.version, settingsHere());
        if (!result.ok()) {
            printText(QStringLiteral("wallabrix: %1\n").arg(result.message), true);
            return 2;
        }
        printText(restoredText(command, result), false);
        return 0;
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

    const CycleSettings settings = settingsHere();
    MessageBoxMessenger messenger;
    return runWallabrix(messenger, settings, command.file,
                        [&messenger](QWidget* owner) { messenger.setOwner(owner); });
}
