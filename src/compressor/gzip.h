#pragma once

#include <QString>
#include <QStringList>

class Messenger;

// The only contact with the compressor: the gzip program beside the editor.
namespace GZIP {

struct RunResult
{
    bool started = false;
    bool normalExit = false;
    int exitCode = -1;
    QString errorOutput; // what gzip wrote to its standard error

    bool ok() const { return started && normalExit && exitCode == 0; }
};

// The compressor's file in the application directory.
QString CompressorPath(const QString& appDir);

// Starts program with no console, no window and standard input closed, and
// waits for it while the event loop goes on dispatching window events.
// A failed start is told to the player through owner, once.
RunResult ShellAndWait(const QString& program, const QStringList& arguments,
                       const QString& workingDirectory, Messenger& owner);

// "gzip -d PATH": PATH ends in .gz; leaves PATH without .gz and removes PATH.
RunResult DecompressFile(Messenger& owner, const QString& appDir, const QString& path);
// "gzip -1 -N PATH": leaves PATH.gz and removes PATH.
RunResult CompressFile(Messenger& owner, const QString& appDir, const QString& path);

// True for an ordinary file (a symbolic link to one counts); directories,
// hidden files and devices do not.
bool FileExists(const QString& path);

#ifdef Q_OS_WIN
// The 8.3 form of path, or an empty string when there is none.
QString GetShortName(const QString& path);
#endif

} // namespace GZIP
