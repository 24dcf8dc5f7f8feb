#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>

namespace Disk {
class Folder;
}

// The only contact with the compressor: the gzip program beside the editor.
namespace GZIP {

// No file the compressor writes may grow past this: a save state of the game
// is well under 1 MiB unpacked, so only a damaged or hostile file comes near.
constexpr qint64 OutputCeiling = qint64(16) * 1024 * 1024;

// Only the end of the compressor's error output is kept: its last words are
// the ones that say what went wrong, and the rest could be endless.
constexpr qsizetype ErrorOutputKept = 4096;

struct RunResult
{
    bool started = false;
    QString startError;       // the system's words when it could not be started
    bool normalExit = false;
    int exitCode = -1;        // when it did not exit normally: the signal's number, on Windows the exception's code
    bool hitCeiling = false;  // stopped by the system for writing past its file-size limit, as a file it left shows
    bool sizeSignalled = false; // ended by the signal the system sends at that limit (SIGXFSZ), which anyone may send
    qint64 sizeLimit = OutputCeiling; // that limit: OutputCeiling, or the user's own when lower
    QString errorOutput;      // the tail of what it wrote to its standard error
    bool cancelled = false;   // stopped because the caller asked
    bool timedOut = false;    // stopped because it outlasted the time limit

    bool ok() const { return started && normalExit && exitCode == 0 && !hitCeiling && !cancelled && !timedOut; }
};

// A real save state takes milliseconds; a run this long has hung.
constexpr std::chrono::milliseconds RunTimeLimit{60000};
// How long to wait before the one more try a failed start gets.
constexpr std::chrono::milliseconds RetryPause{200};
// How long a stopped run may take to end after being asked before it is killed.
constexpr std::chrono::milliseconds StopGrace{2000};

// Lets the caller stop compressor runs and learn when one is slow. Once
// cancelled it stays cancelled: a later run does not even start.
class RunControl : public QObject
{
    Q_OBJECT
public:
    explicit RunControl(QObject* parent = nullptr) : QObject(parent) {}

    bool isCancelled() const { return m_cancelled; }
    std::chrono::milliseconds timeLimit() const { return m_timeLimit; }
    void setTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }

public slots:
    void cancel();

signals:
    void cancelRequested();

private:
    bool m_cancelled = false;
    std::chrono::milliseconds m_timeLimit = RunTimeLimit;
};

// The compressor's file in the application directory.
QString compressorPath(const QString& appDir);

// Starts program in folder (held: the child starts there even if the
// folder's path has since been moved or swapped for a link) with no console,
// no window, standard input closed and no
// GZIP or GZIP_OPT in its environment (they would change what gzip does), and
// waits for it while the event loop goes on dispatching window events.
// No file it writes can grow past OutputCeiling. A failed start is tried once
// more after RetryPause; failing again, it shows nothing: it comes back as a
// result that was not started. A run that is cancelled
// through control, or outlasts its time limit (RunTimeLimit without a
// control), is asked to end, killed after StopGrace, and waited for.
RunResult ShellAndWait(const QString& program, const QStringList& arguments, const Disk::Folder& folder,
                       RunControl* control = nullptr);
// The same in the folder at workingDirectory, held for the run; one that
// cannot be opened is a start that failed, with the system's words.
RunResult ShellAndWait(const QString& program, const QStringList& arguments,
                       const QString& workingDirectory, RunControl* control = nullptr);

// gzip runs in the held folder and is given the file's bare name, never a path.
// "gzip -d NAME": NAME ends in .gz; leaves NAME without .gz and removes NAME.
RunResult DecompressFile(const QString& appDir, const Disk::Folder& folder, const QString& name,
                         RunControl* control = nullptr);
// "gzip -1 -N NAME": leaves NAME.gz and removes NAME.
RunResult CompressFile(const QString& appDir, const Disk::Folder& folder, const QString& name,
                       RunControl* control = nullptr);

// The words the player is told when the compressor cannot be started.
QString unexpectedError();

// gzip's own last words of a run, without its "gzip: PATH: " prefix; words
// that are not readable text (binary junk) are not passed on as such.
QString says(const RunResult& run);
// Whether those words blame what gzip was given rather than the disk.
bool blamesInput(const RunResult& run);

// How a run that did not exit normally ended, in the player's words: what
// befell the compressor ("crashed", "was stopped") and the system's code for
// it ("exception 0xC0000005" on Windows, "signal 9, SIGKILL" elsewhere).
struct Ending
{
    QString what;
    QString code;
};
Ending howItEnded(const RunResult& run);

// True for an ordinary file (a symbolic link to one counts); directories,
// hidden files and devices do not.
bool FileExists(const QString& path);

} // namespace GZIP
