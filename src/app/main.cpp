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
        .arg(KeptVersions::numberOf(result.kept))
        .arg(QDir::toNativeSeparators(result.kept));
}

// --restore and --versions: a console's work, with no window.
int answerInConsole(const CommandLine& command)
{
    QString why;
    QString answer; // empty: refused, or failed, for why
    if (command.action == CommandLine::Action::Restore) {
        const CycleResult result = restoreVersion(command.file, command.version, settingsHere());
        if (result.ok())
            answer = restoredText(command, result);
        else
            why = result.message;
    } else {
        const QStringList lines = KeptVersions::listing(
            QStandardPaths::writableLocation(QStandardPaths::AppDataLocation), command.file, &why);
        if (lines.isEmpty())
            why += QLatin1Char('.');
        else
            answer = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    }
    if (answer.isEmpty()) {
        printText(QStringLiteral("wallabrix: %1\n").arg(why), true);
        return 2;
    }
    printText(answer, false);
    return 0;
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

    if (command.action == CommandLine::Action::Restore || command.action == CommandLine::Action::Versions) {
        const QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("wallabrix"));
        return answerInConsole(command);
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
