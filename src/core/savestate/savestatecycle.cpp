#include "savestate/savestatecycle.h"

#include "compressor/gzip.h"
#include "messenger.h"
#include "savestate/backup.h"
#include "savestate/packedcheck.h"
#include "savestate/playerfile.h"
#include "savestate/staginglock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#else
#include "savestate/winfile.h"
#endif

namespace {

const QString kIn = QStringLiteral("sgm.gz");
const QString kRaw = QStringLiteral("sgm");
const QString kEdited = QStringLiteral("sgm.sgd");
const QString kOut = QStringLiteral("sgm.sgd.gz");

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString tooLarge()
{
    return QStringLiteral("it is far larger than a save state of this game (more than %1 MiB)")
        .arg(GZIP::OutputCeiling / (1024 * 1024));
}

QString verbFor(qint16 operation)
{
    switch (operation) {
    case Operation::Load: return QStringLiteral("open");
    case Operation::Save: return QStringLiteral("save");
    default: return QStringLiteral("process");
    }
}

// gzip's words when the fault is in what it was given, not in the disk.
bool blamesInput(const QString& said)
{
    static const char* const phrases[] = {
        "not in gzip format", "unexpected end of file", "invalid compressed data",
        "crc error", "length error", "format violated", "trailing garbage", "multi-part",
    };
    for (const char* phrase : phrases) {
        if (said.contains(QLatin1String(phrase), Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// gzip's own words without its "gzip: /staging/path: " prefix.
QString gzipSays(const GZIP::RunResult& run)
{
    QString line = run.errorOutput.section(QLatin1Char('\n'), -1).trimmed();
    line = line.section(QStringLiteral(": "), -1).trimmed();
    if (line.isEmpty() && !run.normalExit)
        return QStringLiteral("gzip stopped abnormally");
    if (line.isEmpty())
        return QStringLiteral("gzip exit status %1").arg(run.exitCode);
    return line;
}

// Links in the file's own backup folder do not count: a save that died
// between its backup and its replace leaves one.
bool hasOtherHardLinks(const QString& path, int backupLinks)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && st.st_nlink > nlink_t(1 + backupLinks);
#else
    return WinFile::linkCount(path) > 1 + backupLinks;
#endif
}

// One cycle. Every step checks what it leaves on disk; the first failure ends
// the cycle, and the destructor removes whatever working files are left.
class Cycle
{
public:
    Cycle(const QString& userPath, qint16 operation, const SaveValues& values,
          const CycleSettings& settings, Messenger& owner)
        : m_userPath(userPath), m_operation(operation), m_values(values),
          m_settings(settings), m_dir(settings.workDir.isEmpty() ? settings.appDir : settings.workDir), m_owner(owner),
          m_lock(m_dir.filePath(lockName()))
    {
    }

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
    bool counterBytes(CycleResult* refused);
    bool counterByte(const char* name, const QString& text, quint8* byte, CycleResult* refused) const;
    bool checkPlayerFile(QString* reason);
    bool lock(QString* reason);
    bool editRaw(QString* reason);
    QString compressorFailed(const GZIP::RunResult& run, bool unpacking) const;
    std::optional<CycleResult> judged(const GZIP::RunResult& run, bool unpacking) const;

    const QString m_userPath; // the pipeline's own copy of the path
    const qint16 m_operation;
    const SaveValues m_values;
    const CycleSettings m_settings;
    const QDir m_dir;
    Messenger& m_owner;
    StagingLock m_lock;
    bool m_locked = false;
    QString m_target; // the player's file with symbolic links resolved
    PlayerFile::Identity m_copied; // the version that was copied in
    std::optional<PackedCheck::Digest> m_announced; // what the player's file says it holds
    PackedCheck::Digest m_edited;  // what was handed to the compressor
    CounterBytes m_counters; // what a save writes
    Counters m_loaded;
};

CycleResult Cycle::failed(const QString& reason) const
{
    CycleResult result;
    result.status = CycleStatus::Failed;
    result.message = QStringLiteral("Could not %1 \"%2\": %3.\n\nThe file was not changed.")
                         .arg(verbFor(m_operation), native(QFileInfo(m_userPath).absoluteFilePath()), reason);
    return result;
}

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

// A counter's text as its byte; a text that cannot be stored refuses the save.
bool Cycle::counterByte(const char* name, const QString& text, quint8* byte, CycleResult* refused) const
{
    const std::optional<quint8> converted = counterByteFromText(text);
    if (!converted) {
        refused->status = CycleStatus::Refused;
        refused->message = QStringLiteral("%1 must be a number from 0 to 255, not \"%2\".\n\n"
                                          "Nothing was saved: \"%3\" was not changed.")
                               .arg(QLatin1String(name), text, native(QFileInfo(m_userPath).absoluteFilePath()));
        return false;
    }
    *byte = *converted;
    return true;
}

bool Cycle::counterBytes(CycleResult* refused)
{
    const Counters& texts = m_values.counters;
    return counterByte("Lives", texts.lives, &m_counters.lives, refused)
        && counterByte("Apples", texts.apples, &m_counters.apples, refused)
        && counterByte("Boxes", texts.boxes, &m_counters.boxes, refused);
}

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
    const QStringList ownNames = stagingNames() << lockName();
    for (const QString& name : ownNames) {
        if (m_target == QFileInfo(staging(name)).canonicalFilePath()) {
            // Leftovers under these names are thrown away before a cycle starts.
            *reason = QStringLiteral("it has the name of one of the editor's working files; move or rename it first");
            return false;
        }
    }
    if (hasOtherHardLinks(m_target, Backup::linksIn(m_settings.backupRoot, m_target))) {
        // Replacing it would split it from its other names, which would keep the old state.
        *reason = QStringLiteral("it has other hard links, which replacing it would break");
        return false;
    }
    const QString notWritable = PlayerFile::whyNotWritable(m_target);
    if (!notWritable.isEmpty()) {
        *reason = m_operation == Operation::Save
            ? notWritable
            : QStringLiteral("Wallabrix rewrites a save state when it opens it, and this file cannot be written (%1)")
                  .arg(notWritable);
        return false;
    }
    if (info.size() > GZIP::OutputCeiling) {
        *reason = tooLarge();
        return false;
    }
    return true;
}

bool Cycle::lock(QString* reason)
{
    if (!m_dir.exists()) {
        *reason = QStringLiteral("the editor's working folder \"%1\" does not exist").arg(native(m_dir.absolutePath()));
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
        *reason = QStringLiteral("the editor cannot keep its working files in its working folder \"%1\" (%2)")
                      .arg(native(m_dir.absolutePath()), m_lock.errorString());
        break;
    }
    return false;
}

bool Cycle::removeStaging(QString* stuck)
{
    bool all = true;
    for (const QString& name : stagingNames()) {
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

bool Cycle::editRaw(QString* reason)
{
    QFile raw(staging(kRaw));
    if (!raw.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
        *reason = QStringLiteral("the unpacked save state could not be opened (%1)").arg(raw.errorString());
        return false;
    }
    if (raw.size() < Field::MinimumSize) {
        *reason = QStringLiteral("it is too short to be a save state of this game (%1 bytes unpacked, at least %2 needed)")
                      .arg(raw.size()).arg(Field::MinimumSize);
        return false;
    }
    // What the compressor is given, to check what it gives back: read once
    // unless the file's trailer already says it, then kept up to date.
    if (m_announced && m_announced->size == raw.size())
        m_edited = *m_announced;
    else if (!PackedCheck::digestOf(raw, &m_edited)) {
        *reason = QStringLiteral("the unpacked save state could not be read (%1)").arg(raw.errorString());
        return false;
    }
    bool ok = true;
    if (m_operation == Operation::Load) {
        CounterBytes read;
        ok = readCounters(raw, &read);
        m_loaded = {counterText(read.lives), counterText(read.apples), counterText(read.boxes)};
    } else if (m_operation == Operation::Save) {
        ok = patchState(raw, StatePatch{m_counters, m_values.tikiMan, m_values.levels},
                        [this](qint64 offset, quint8 before, quint8 after) {
                            m_edited = PackedCheck::patched(m_edited, offset, before, after);
                        })
            && raw.flush();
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

// The end of the cycle when a compressor run did not go well; nothing when it did.
std::optional<CycleResult> Cycle::judged(const GZIP::RunResult& run, bool unpacking) const
{
    if (run.cancelled || run.timedOut)
        return stopped(run);
    if (!run.started)
        return failed(QStringLiteral("the compressor \"%1\" could not be started")
                          .arg(native(GZIP::compressorPath(m_settings.appDir))));
    if (!run.ok())
        return failed(compressorFailed(run, unpacking));
    return std::nullopt;
}

QString Cycle::compressorFailed(const GZIP::RunResult& run, bool unpacking) const
{
    if (run.hitCeiling)
        return tooLarge();
    const QString said = gzipSays(run);
    if (unpacking && run.normalExit && blamesInput(said))
        return QStringLiteral("it is not a readable gzip-compressed save state (%1)").arg(said);
    if (!run.normalExit)
        return QStringLiteral("the compressor was stopped before it had %1 it (signal %2)")
            .arg(unpacking ? QStringLiteral("unpacked") : QStringLiteral("packed")).arg(run.exitCode);
    return QStringLiteral("the compressor could not %1 it in the editor's working folder \"%2\" (%3)")
        .arg(unpacking ? QStringLiteral("unpack") : QStringLiteral("pack"), native(m_dir.absolutePath()), said);
}

CycleResult Cycle::run()
{
    CycleResult refused;
    if (m_operation == Operation::Save && !counterBytes(&refused))
        return refused;

    QString reason;
    if (!checkPlayerFile(&reason) || !lock(&reason))
        return failed(reason);

    // Leftovers of an interrupted cycle are never the only copy of anything.
    QString stuck;
    if (!removeStaging(&stuck))
        return failed(QStringLiteral("an old working file \"%1\" could not be removed").arg(native(stuck)));

    if (!PlayerFile::copyIn(m_target, staging(kIn), &m_copied, &reason))
        return failed(reason);
    // A bomb that says so is refused before it is unpacked.
    m_announced = PackedCheck::trailerDigest(staging(kIn));
    if (m_announced && m_announced->size > GZIP::OutputCeiling)
        return failed(tooLarge());

    GZIP::RunResult run = GZIP::DecompressFile(m_owner, m_settings.appDir, staging(kIn), m_settings.control);
    if (const std::optional<CycleResult> failure = judged(run, true))
        return *failure;
    if (!exists(kRaw) || exists(kIn))
        return failed(QStringLiteral("the compressor did not unpack it as expected"));

    if (!editRaw(&reason))
        return failed(reason);

    if (!QFile::rename(staging(kRaw), staging(kEdited)))
        return failed(QStringLiteral("the working file \"%1\" could not be renamed").arg(native(staging(kRaw))));

    run = GZIP::CompressFile(m_owner, m_settings.appDir, staging(kEdited), m_settings.control);
    if (const std::optional<CycleResult> failure = judged(run, false))
        return *failure;
    if (!exists(kOut) || exists(kEdited))
        return failed(QStringLiteral("the compressor did not pack it as expected"));
    const QString badPack = PackedCheck::whyNotPackedFrom(staging(kOut), m_edited);
    if (!badPack.isEmpty())
        return failed(QStringLiteral("the compressor did not pack it correctly: %1").arg(badPack));

    // A save keeps the version it replaces; old copies go only once it has.
    const bool backUp = m_operation == Operation::Save && !m_settings.backupRoot.isEmpty();
    PlayerFile::Identity now;
    if (!PlayerFile::identityOf(m_target, &now) || now != m_copied)
        return failed(QStringLiteral("another program changed or moved it while Wallabrix was working on it; "
                                     "open it again to see what it holds now"));
    // After the check: a backup made as a hard link changes the file's change time.
    QString backup;
    if (backUp && (backup = Backup::make(m_settings.backupRoot, m_target, &reason)).isEmpty())
        return failed(reason);
    if (!PlayerFile::replace(staging(kOut), m_target, &reason)) {
        if (backUp)
            QFile::remove(backup);
        return failed(reason);
    }
    if (backUp)
        Backup::prune(m_settings.backupRoot, m_target, m_settings.backupsKept);

    CycleResult result;
    result.status = CycleStatus::Done;
    result.loaded = m_loaded;
    return result;
}

} // namespace

QStringList stagingNames()
{
    return {kIn, kRaw, kEdited, kOut};
}

QString lockName()
{
    return QStringLiteral("sgm.lock");
}

CycleResult GZIPCode(const QString& pFileName, qint16 pOperation, const SaveValues& values,
                     const CycleSettings& settings, Messenger& owner)
{
    return Cycle(pFileName, pOperation, values, settings, owner).run();
}
