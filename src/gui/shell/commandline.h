#pragma once

#include <QString>
#include <QStringList>

// What the command line asks for. Read before the windowing system is
// touched, so --help, --version, --versions and --restore work without a
// display and never show a window.
struct CommandLine
{
    enum class Action { Run, Help, Version, Versions, Restore, Error };

    Action action = Action::Run;
    QString file;   // with Run: the save state to open at once, empty for none; with Versions and Restore: whose versions
    qint64 version = 0; // with Restore: the number of the version to put back
    QString output; // with Help and Version for standard output, with Error for standard error

    // 0 for help and version, 2 for a command line that cannot be followed.
    int exitStatus() const { return action == Action::Error ? 2 : 0; }
};

// arguments as main() gets them, the program's name first.
CommandLine parseCommandLine(const QStringList& arguments);

// "wallabrix 1.0.0", from the project's version.
QString versionText();
