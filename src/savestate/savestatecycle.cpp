/*
 * Runs one load or save of a player's gzip-compressed save state through working files in the
 * editor's folder. The player's file is copied in, unpacked by the compressor, read or edited at
 * fixed byte positions, and packed again. After an optional backup for a save, the packed result
 * is put over the player's file. A Cycle holds the inputs, the resolved target, the parsed
 * counters and the lock, and run() calls its steps in order, stopping at the first failure.
 * Working files are made only after the lock is taken, and the destructor removes them only when
 * it was taken.
 */
#include "savestate/savestatecycle.h"

#include "compressor/gzip.h"
#include "compressor/messenger.h"
#include "savestate/backup.h"
#include "savestate/staginglock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// The working-file names, in the order a cycle makes them: the copy of the player's file, its
// unpacked form, the same after editing, and the packed result.
const QString kIn = QStringLiteral("sgm.gz");
const QString kRaw = QStringLiteral("sgm");
const QString kEdited = QStringLiteral("sgm.sgd");
const QString kOut = QStringLiteral("sgm.sgd.gz");

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// Gives the verb for the failure message; an operation that is neither Load nor Save reads as
// "process".
QString verbFor(qint16 operation)
{
    switch (operation) {
    case Operation::Load: return QStringLiteral("open");
    case Operation::Save: return QStringLiteral("save");
    default: return QStringLiteral("process");
    }
}

// gzip's own words without its "gzip: /staging/path: " prefix.
QString gzipSays(const GZIP::RunResult& run)
{
    // Takes the last line of the error output, then its text after the last ": ", so "gzip:
    // /w/sgm.gz: not in gzip format" becomes "not in gzip format"; when nothing is left it falls
    // back on an abnormal stop or the exit status.
    QString line = run.errorOutput.section(QLatin1Char('\n'), -1).trimmed();
    line = line.section(QStringLiteral(": "), -1).trimmed();
    if (line.isEmpty() && !run.normalExit)
        return QStringLiteral("gzip stopped abnormally");
    if (line.isEmpty())
        return QStringLiteral("gzip exit status %1").arg(run.exitCode);
    return line;
}

// True only when stat succeeds and the file has more than one name; a file stat cannot read, and
// any file on systems other than Unix, counts as having none.
bool hasOtherHardLinks(const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && st.st_nlink > 1;
#else
    Q_UNUSED(path);
    return false;
#endif
}

// Copies in one read and one write. NewOnly makes the open fail on an existing working file, so a
// leftover is never written into. The read error is checked after readAll because the returned
// bytes alone cannot show a failure.
bool copyFile(const QString& from, const QString& to, QString* error)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("it could not be read (%1)").arg(source.errorString());
        return false;
    }
    QFile target(to);
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        *error = QStringLiteral("the working file \"%1\" could not be written (%2)").arg(native(to), target.errorString());
        return false;
    }
    const QByteArray data = source.readAll();
    if (source.error() != QFileDevice::NoError) {
        *error = QStringLiteral("it could not be read (%1)").arg(source.errorString());
        return false;
    }
    if (target.write(data) != data.size() || !target.flush()) {
        *error = QStringLiteral("the working file \"%1\" could not be written (%2)").arg(native(to), target.errorString());
        return false;
    }
    return true;
}

// One cycle. Every step checks what it leaves on disk; the first failure ends
// the cycle, and the destructor removes whatever working files are left.
class Cycle
{
public:
    // The lock object only names the lock file inside the app folder; lock() takes it later, after
    // the player's file has been checked.
    Cycle(const QString& userPath, qint16 operation, const SaveValues& values,
          const CycleSettings& settings, Messenger& owner)
        : m_userPath(userPath), m_operation(operation), m_values(values),
          m_settings(settings), m_dir(settings.appDir), m_owner(owner),
          m_lock(m_dir.filePath(LockName()))
    {
    }

    // Runs on every return from run(), success included. Only a cycle that took the lock removes
    // working files, so a cycle turned away as busy leaves the other editor's files alone.
    ~Cycle()
    {
        if (m_locked) {
            removeStaging();
            m_lock.unlock();
        }
    }

    CycleResult run();

private:
    QString staging(const QString& name) const { return m_dir.filePath(name); }
    bool exists(const QString& name) const { return QFileInfo::exists(staging(name)); }
    bool removeStaging(QString* stuck = nullptr);
    CycleResult failed(const QString& reason) const;
    CycleResult stopped(const GZIP::RunResult& run) const;
    bool refuseBadCounter(CycleResult* result);
    bool checkPlayerFile(QString* reason);
    bool lock(QString* reason);
    bool editRaw(QString* reason);
    bool replacePlayerFile(QString* reason);

    const QString m_userPath; // the pipeline's own copy of the path
    const qint16 m_operation;
    const SaveValues m_values;
    const CycleSettings m_settings;
    const QDir m_dir;
    Messenger& m_owner;
    StagingLock m_lock;
    // Set only when tryLock succeeds; the destructor's cleanup depends on it.
    bool m_locked = false;
    QString m_target; // the player's file with symbolic links resolved
    std::array<quint8, 3> m_counters{}; // lives, apples, boxes
    // Filled by editRaw only for a load; a save returns it as constructed.
    Counters m_loaded;
};

// Names the user's path as given, made absolute, rather than the resolved target, so the player
// sees the name they chose.
CycleResult Cycle::failed(const QString& reason) const
{
    CycleResult result;
    result.status = CycleStatus::Failed;
    result.message = QStringLiteral("Could not %1 \"%2\": %3.\n\nThe file was not changed.")
                         .arg(verbFor(m_operation), native(QFileInfo(m_userPath).absoluteFilePath()), reason);
    return result;
}

// A timeout is reported as a failure; anything else reaching here is a cancellation, with its own
// status and wording.
CycleResult Cycle::stopped(const GZIP::RunResult& run) const
{
    if (run.timedOut)
        return failed(QStringLiteral("the compressor did not finish in time and was stopped"));
    CycleResult result;
    result.status = CycleStatus::Cancelled;
    result.message = QStringLiteral("%1 \"%2\" was cancelled.\n\nThe file was not changed.")
                         .arg(m_operation == Operation::Save ? QStringLiteral("Saving") : QStringLiteral("Opening"),
                              native(QFileInfo(m_userPath).absoluteFilePath()));
    return result;
}

// Returns true when the save must be refused, filling result; false means all three texts parsed
// into m_counters in lives, apples, boxes order, the order editRaw writes them. Parsing stops at
// the first bad text, so the message names one counter.
bool Cycle::refuseBadCounter(CycleResult* result)
{
    const struct { const char* name; const QString& text; } fields[] = {
        {"Lives", m_values.counters.lives},
        {"Apples", m_values.counters.apples},
        {"Boxes", m_values.counters.boxes},
    };
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        const std::optional<quint8> byte = CounterByteFromText(fields[i].text);
        if (!byte) {
            result->status = CycleStatus::Refused;
            result->message = QStringLiteral("%1 must be a number from 0 to 255, not \"%2\".\n\n"
                                             "Nothing was saved: \"%3\" was not changed.")
                                  .arg(QLatin1String(fields[i].name), fields[i].text,
                                       native(QFileInfo(m_userPath).absoluteFilePath()));
            return true;
        }
        m_counters[i] = *byte;
    }
    return false;
}

// m_target is set to the canonical path before the later checks use it. A staging name that does
// not exist has an empty canonical path, which never equals the non-empty target, so only an
// existing working file or the lock can match.
bool Cycle::checkPlayerFile(QString* reason)
{
    const QFileInfo info(m_userPath);
    if (m_userPath.isEmpty() || !info.exists()) {
        *reason = QStringLiteral("the file does not exist");
        return false;
    }
    if (info.isDir()) {
        *reason = QStringLiteral("it is a folder, not a save state");
        return false;
    }
    if (!info.isFile()) {
        *reason = QStringLiteral("it is not an ordinary file");
        return false;
    }
    m_target = info.canonicalFilePath();
    const QStringList ownNames = StagingNames() << LockName();
    for (const QString& name : ownNames) {
        if (m_target == QFileInfo(staging(name)).canonicalFilePath()) {
            // Leftovers under these names are thrown away before a cycle starts.
            *reason = QStringLiteral("it has the name of one of the editor's working files; move or rename it first");
            return false;
        }
    }
    if (hasOtherHardLinks(m_target)) {
        // Replacing it would split it from its other names, which would keep the old state.
        *reason = QStringLiteral("it has other hard links, which replacing it would break");
        return false;
    }
    return true;
}

// The folder is checked first so that a missing folder gets its own message; Busy and Unwritable
// both leave m_locked false.
bool Cycle::lock(QString* reason)
{
    if (!m_dir.exists()) {
        *reason = QStringLiteral("the editor's folder \"%1\" does not exist").arg(native(m_dir.absolutePath()));
        return false;
    }
    switch (m_lock.tryLock()) {
    case StagingLock::Result::Locked:
        m_locked = true;
        return true;
    case StagingLock::Result::Busy:
        *reason = QStringLiteral("another Wallabrix is working on a save state right now; try again when it has finished");
        break;
    case StagingLock::Result::Unwritable:
        *reason = QStringLiteral("the editor's folder \"%1\" is not writable (%2), and the editor keeps its working files there")
                      .arg(native(m_dir.absolutePath()), m_lock.errorString());
        break;
    }
    return false;
}

// Carries on past failures so that as many files as possible go, recording only the first one that
// stays, and only when stuck is given. A dangling symbolic link is not reported as existing but is
// a link, so it is removed too.
bool Cycle::removeStaging(QString* stuck)
{
    bool all = true;
    for (const QString& name : StagingNames()) {
        const QFileInfo info(staging(name));
        if (!info.exists() && !info.isSymLink())
            continue;
        if (!QFile::remove(staging(name))) {
            all = false;
            if (stuck && stuck->isEmpty())
                *stuck = staging(name);
        }
    }
    return all;
}

// ExistingOnly keeps a missing unpacked file from being created empty. A load reads the three
// counter bytes into m_loaded as text; a save writes the counters and any ticked flags.
bool Cycle::editRaw(QString* reason)
{
    QFile raw(staging(kRaw));
    if (!raw.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
        *reason = QStringLiteral("the unpacked save state could not be opened (%1)").arg(raw.errorString());
        return false;
    }
    // Checked before any seek, so a short file is reported as too short rather than as a read
    // error.
    if (raw.size() < Field::MinimumSize) {
        *reason = QStringLiteral("it is too short to be a save state of this game (%1 bytes unpacked, at least %2 needed)")
                      .arg(raw.size()).arg(Field::MinimumSize);
        return false;
    }
    // Every access seeks first, so the order of the reads and writes below does not matter.
    auto readByte = [&](qint64 position, quint8* byte) {
        char c = 0;
        if (!raw.seek(Field::Offset(position)) || !raw.getChar(&c))
            return false;
        *byte = quint8(c);
        return true;
    };
    auto writeByte = [&](qint64 position, quint8 byte) {
        return raw.seek(Field::Offset(position)) && raw.putChar(char(byte));
    };

    bool ok = true;
    // An operation that is neither Load nor Save leaves the file untouched with ok still true.
    if (m_operation == Operation::Load) {
        quint8 lives = 0, apples = 0, boxes = 0;
        ok = readByte(Field::Lives, &lives) && readByte(Field::Apples, &apples) && readByte(Field::Boxes, &boxes);
        m_loaded = {CounterText(lives), CounterText(apples), CounterText(boxes)};
    } else if (m_operation == Operation::Save) {
        ok = writeByte(Field::Lives, m_counters[0]) && writeByte(Field::Apples, m_counters[1])
             && writeByte(Field::Boxes, m_counters[2]);
        // Flags are only ever set: an unticked box leaves the file's byte alone.
        if (ok && m_values.tikiMan)
            ok = writeByte(Field::TikiMan, Field::TikiManHeld);
        // Levels are numbered from 1 but stored from 0: level 1 is levels[0]; ok in the condition
        // ends the loop at the first failed write.
        for (int n = 1; ok && n <= Field::LevelCount; ++n) {
            if (m_values.levels[n - 1])
                ok = writeByte(Field::Level(n), Field::LevelCompleted);
        }
        // Flush errors count as write failures, so buffered bytes that never reached the file are
        // not taken for a finished edit.
        ok = ok && raw.flush();
    }
    if (!ok) {
        *reason = QStringLiteral("the unpacked save state could not be %1 (%2)")
                      .arg(m_operation == Operation::Save ? QStringLiteral("written") : QStringLiteral("read"),
                           raw.errorString());
        return false;
    }
    raw.close();
    return true;
}

// Works on m_target, the resolved path, so a symbolic link the player chose stays a link and its
// target gets the new state.
bool Cycle::replacePlayerFile(QString* reason)
{
    // The new state goes over the player's file in one rename, so the path
    // always holds either the old or the new state.
    const QFileInfo info(m_target);
    auto refused = [&](const QString& why) {
        *reason = QStringLiteral("its folder \"%1\" does not let the editor replace it (%2)")
                      .arg(native(info.absolutePath()), why);
        return false;
    };
#ifdef Q_OS_UNIX
    // On the same volume the packed working file itself is renamed over it.
    struct stat staged {}, folder {};
    // A rename works only within one volume, so the working file's device is compared with that of
    // the target's folder; if either stat fails the copying path below is used. The old file's
    // permissions are applied and the data synced before the rename, so the new file never appears
    // with the working file's mode or unwritten data.
    if (::stat(QFile::encodeName(staging(kOut)).constData(), &staged) == 0
        && ::stat(QFile::encodeName(info.absolutePath()).constData(), &folder) == 0
        && staged.st_dev == folder.st_dev) {
        QFile packed(staging(kOut));
        if (!packed.setPermissions(info.permissions()) || !packed.open(QIODevice::ReadOnly)
            || ::fsync(packed.handle()) != 0)
            return refused(packed.errorString());
        packed.close();
        // errno from the failed rename gives the system's own words for the reason.
        if (::rename(QFile::encodeName(staging(kOut)).constData(), QFile::encodeName(m_target).constData()) != 0)
            return refused(QString::fromLocal8Bit(std::strerror(errno)));
        return true;
    }
#endif
    // Across volumes: written beside the player's file, flushed, then renamed over it.
    QFile packed(staging(kOut));
    if (!packed.open(QIODevice::ReadOnly)) {
        *reason = QStringLiteral("the repacked save state could not be read (%1)").arg(packed.errorString());
        return false;
    }
    const QByteArray data = packed.readAll();
    QSaveFile out(m_target);
    if (!out.open(QIODevice::WriteOnly))
        return refused(out.errorString());
    out.setPermissions(info.permissions());
    if (out.write(data) != data.size() || !out.commit()) {
        const QString why = out.errorString();
        out.cancelWriting();
        return refused(why);
    }
    return true;
}

// Counters are checked before anything on disk is touched, the player's file before the lock, and
// the lock before any working file is removed or made. Each compressor run is checked for
// cancellation or timeout, then a failed start, then its status, then the files it was expected to
// leave.
CycleResult Cycle::run()
{
    CycleResult refused;
    if (m_operation == Operation::Save && refuseBadCounter(&refused))
        return refused;

    QString reason;
    if (!checkPlayerFile(&reason) || !lock(&reason))
        return failed(reason);

    // Leftovers of an interrupted cycle are never the only copy of anything.
    QString stuck;
    // Runs only after the lock is held, so another editor's working files are never removed.
    if (!removeStaging(&stuck))
        return failed(QStringLiteral("an old working file \"%1\" could not be removed").arg(native(stuck)));

    if (!copyFile(m_target, staging(kIn), &reason))
        return failed(reason);

    // Built before the runs because it names the compressor's path, which is the same for both.
    const QString notStarted = QStringLiteral("the compressor \"%1\" could not be started")
                                   .arg(native(GZIP::CompressorPath(m_dir.absolutePath())));
    GZIP::RunResult run = GZIP::DecompressFile(m_owner, m_dir.absolutePath(), staging(kIn), m_settings.control);
    if (run.cancelled || run.timedOut)
        return stopped(run);
    if (!run.started)
        return failed(notStarted);
    if (!run.ok())
        return failed(QStringLiteral("it is not a readable gzip-compressed save state (%1)").arg(gzipSays(run)));
    // Unpacking is expected to replace sgm.gz by sgm; a remaining input or a missing output means
    // the compressor did something else.
    if (!exists(kRaw) || exists(kIn))
        return failed(QStringLiteral("the compressor did not unpack it as expected"));

    if (!editRaw(&reason))
        return failed(reason);

    // Renamed so that packing yields sgm.sgd.gz rather than sgm.gz, the name of the copied-in
    // file.
    if (!QFile::rename(staging(kRaw), staging(kEdited)))
        return failed(QStringLiteral("the working file \"%1\" could not be renamed").arg(native(staging(kRaw))));

    run = GZIP::CompressFile(m_owner, m_dir.absolutePath(), staging(kEdited), m_settings.control);
    if (run.cancelled || run.timedOut)
        return stopped(run);
    if (!run.started)
        return failed(notStarted);
    if (!run.ok())
        return failed(QStringLiteral("the compressor failed to pack it again (%1)").arg(gzipSays(run)));
    if (!exists(kOut) || exists(kEdited))
        return failed(QStringLiteral("the compressor did not pack it as expected"));

    // A save keeps the version it replaces; old copies go only once it has.
    const bool backUp = m_operation == Operation::Save && !m_settings.backupRoot.isEmpty();
    QString backup;
    // An empty backupRoot turns backups off, and a load never makes one, although a load still
    // goes on to put the repacked state over the player's file.
    if (backUp && (backup = Backup::Make(m_settings.backupRoot, m_target, &reason)).isEmpty())
        return failed(reason);

    // On failure the new copy is removed, since the player's file still holds that state; pruning
    // waits for a successful replace so that no old copy goes for a save that did not happen.
    if (!replacePlayerFile(&reason)) {
        if (backUp)
            QFile::remove(backup);
        return failed(reason);
    }
    if (backUp)
        Backup::Prune(m_settings.backupRoot, m_target, m_settings.backupsKept);

    CycleResult result;
    result.status = CycleStatus::Done;
    result.loaded = m_loaded;
    return result;
}

} // namespace

// The lock name is kept out of this list, so removing working files never removes the lock.
QStringList StagingNames()
{
    return {kIn, kRaw, kEdited, kOut};
}

QString LockName()
{
    return QStringLiteral("sgm.lock");
}

CycleResult GZIPCode(const QString& pFileName, qint16 pOperation, const SaveValues& values,
                     const CycleSettings& settings, Messenger& owner)
{
    // Each call builds a fresh Cycle, so nothing carries over between cycles, and its destructor
    // cleans up as soon as run() returns.
    return Cycle(pFileName, pOperation, values, settings, owner).run();
}
