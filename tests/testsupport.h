#pragma once

#include "files/disk.h"
#include "files/staginglock.h"
#include "messenger.h"
#include "savestate/savestatecycle.h"

#include <QByteArray>
#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

// What the player would have been shown, one entry per message box.
struct ShownMessage
{
    QString text;
    int style = 0;
    QString title;
};

class RecordingMessenger : public Messenger
{
public:
    void MsgBox(const QString& text, int style, const QString& title) override
    {
        messages.append({text, style, title.isEmpty() ? appTitle() : title});
        if (whenShown)
            whenShown(messages.constLast());
    }
    int count(const QString& text) const
    {
        int n = 0;
        for (const ShownMessage& m : messages)
            n += m.text == text ? 1 : 0;
        return n;
    }
    QList<ShownMessage> messages;
    // Runs while the box would be up, as long as the player takes to read it.
    std::function<void(const ShownMessage&)> whenShown;
};

namespace TestSupport {

// The real gzip the build placed beside the program.
QString builtGzip();

// What a cycle is given: the editor's folder, and where backups go (none when empty).
CycleSettings settingsFor(const QString& appDir, const QString& backupRoot = QString());

// The cycle runner's command line (tests/cyclerunner.cpp).
struct RunnerCall
{
    QString appDir;
    QString path;
    int operation = Operation::Load;
    QStringList counters = {}; // one text per row of Field::counters, or none
    QString backups = {};      // empty: no backups
    QString work = {};         // empty: the program's folder
    QStringList arguments() const;
};
// The texts of counter bytes, one per row of Field::counters.
QStringList counterTexts(const CounterBytes& values);
// What the runner prints after a load that read those texts.
QByteArray runnerPrints(const QStringList& texts);

// A temporary application directory with a copy of the real gzip in it.
bool makeAppDir(const QTemporaryDir& dir);

// The counters makeState writes unless told otherwise, one per row of Field::counters.
inline constexpr CounterBytes kMadeCounters{7, 42, 199};
// Those counters with one row's byte changed.
CounterBytes madeWith(int row, quint8 value);
// The texts of a state none is loaded from: one empty text per counter.
QStringList emptyCounterTexts();

// What a save is given: the texts of these counter bytes, or the texts as
// typed (a counter without a text reads as empty); no flag ticked.
SaveValues saving(const CounterBytes& values);
SaveValues savingTexts(const QStringList& texts);

// An uncompressed state of `size` bytes with a recognisable, varied pattern,
// holding kMadeCounters; stateWith holds the given counters instead.
QByteArray makeState(qint64 size = Field::MinimumSize + 64);
// The counters' bytes written at their places, where the state reaches them.
void setCounters(QByteArray& raw, const CounterBytes& counters);

// What gzip -c (extraArgs: a level such as -9) and gzip -dc give, made with zlib.
QByteArray compress(const QByteArray& raw, const QStringList& extraArgs = {});
QByteArray decompress(const QByteArray& gz);

// The byte at a 1-based position, as the save state's fields are numbered.
quint8 byteAt(const QByteArray& raw, qint64 position);
void setByte(QByteArray& raw, qint64 position, quint8 value);

QByteArray readFile(const QString& path);
bool writeFile(const QString& path, const QByteArray& data);

// Text in single quotes for /bin/sh, as the file system spells it.
QByteArray shellQuoted(const QString& text);

// content at path, executable by its owner and group.
bool writeExecutable(const QString& path, const QByteArray& content);
// A /bin/sh script at path, executable: a stand-in compressor or helper.
bool writeScript(const QString& path, const QByteArray& body);

// The stand-in compressor built with the tests (standin.cpp), a program on
// every system: copied to path with the steps it follows appended to it.
QString builtStandIn();
bool putStandIn(const QString& path, const QStringList& steps);

// The compressor's file name in an editor's folder: gzip, or gzip.exe on Windows.
QString compressorName();

// A second name for the file at path (a hard link).
bool hardLink(const QString& path, const QString& link);

// POSIX mode bits on a file; on Windows only "no write bit" means something: the read-only attribute.
bool setMode(const QString& path, int mode);

// Whether the process with this id has ended; killing one outright.
bool processGone(qint64 pid);
void killProcess(qint64 pid);

// The processor time this process has used so far.
double ownCpuMs();

// The name a gzip header stores (FNAME), or nothing when it stores none.
std::optional<QByteArray> storedName(const QByteArray& gz);

// What lies in a folder besides the given names, sorted by name.
QStringList entriesOf(const QString& folder, const QStringList& except = {});

// Puts the working directory and PATH back as they were when it was made.
struct ProcessStateGuard
{
    QString cwd;
    QByteArray path;
    ProcessStateGuard();
    ~ProcessStateGuard();
    ProcessStateGuard(const ProcessStateGuard&) = delete;
    ProcessStateGuard& operator=(const ProcessStateGuard&) = delete;
};

// What every failure or refusal tells the player: the file at path by its full
// native name, and last that it was not changed. An empty path checks only the ending.
bool toldFileNotChanged(const QString& message, const QString& path = QString());

// Every message told, for a failing check's output.
QString describeMessages(const QList<ShownMessage>& messages);

// What a fresh application directory holds: the compressor alone.
QStringList onlyGzip();

// makeState's pattern holding the given counters.
QByteArray stateWith(const CounterBytes& counters, qint64 size = Field::MinimumSize + 64);

// Which working files of a cycle are left in dir.
QStringList leftoverStaging(const QString& dir);

// chattr +i on a folder: not even root may add, remove or rename entries in it.
class ImmutableFolder
{
public:
    explicit ImmutableFolder(const QString& path);
    ~ImmutableFolder();
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;
    bool works() const { return m_works; }

private:
    QString m_path;
    bool m_set = false;
    bool m_works = false;
};

// The working files' lock at lockPath, taken as a cycle takes it: through
// its folder, held (links followed, as a test's folders may sit under one).
class HeldLock
{
public:
    explicit HeldLock(const QString& lockPath);
    StagingLock::Result tryLock();
    void unlock() { m_lock.unlock(); }
    QString errorString() const { return m_lock.errorString(); }

private:
    Disk::Folder m_folder;
    StagingLock m_lock;
    QString m_folderPath;
};

// An editor's folder holding the real gzip, and separate folders for the
// player's files and for backups. Paths are canonical, as the cycle resolves them.
class CycleFixture
{
public:
    // Fresh folders; false when a folder could not be made.
    bool reset();

    QString player(const QString& name) const { return QDir(playerDir).filePath(name); }
    QString staging(const QString& name) const { return QDir(appDir).filePath(name); }
    QString compressor() const { return staging(compressorName()); }

    // Writes raw as a player's save state, compressed by the real gzip.
    bool putState(const QString& path, const QByteArray& raw) const;
    // Puts a shell script in place of gzip; %GZIP% in it stands for the real one.
    bool putCompressor(QString script) const;

    CycleResult run(const QString& path, qint16 operation, const SaveValues& values = {},
                    const QString& backups = QString()) const;

    QString appDir;
    QString playerDir;
    QString backupRoot;

private:
    std::unique_ptr<QTemporaryDir> m_app;
    std::unique_ptr<QTemporaryDir> m_player;
    std::unique_ptr<QTemporaryDir> m_backups;
};

// After a failed cycle: the player's file is exactly what it was, no working
// file is left, and the message names the file, says what happened (it holds
// `words`, and never "Unknown error") and that the file was not changed.
void verifyFailedCleanly(const CycleFixture& fx, const CycleResult& result, const QString& path,
                         const QByteArray& before, const QString& words = QString());

// The status of a test that could not run any of its rows: ctest counts it
// as skipped, not passed (SKIP_RETURN_CODE in tests/CMakeLists.txt).
inline constexpr int kWholeTestSkipped = 77;
// Prints why the whole of `test` cannot run here, for the log, and gives
// kWholeTestSkipped for main to return.
int skipWholeTest(const char* test, const QString& why);

} // namespace TestSupport

Q_DECLARE_METATYPE(CounterBytes)
