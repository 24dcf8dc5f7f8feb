#include "savestate/savestatecycle.h"

#include "compressor/gzip.h"
#include "files/backup.h"
#include "files/disk.h"
#include "files/playerfile.h"
#include "files/staginglock.h"
#include "files/workfolder.h"
#include "savestate/keptversions.h"
#include "savestate/packedcheck.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>

using Disk::native;

namespace {

const QString kIn = QStringLiteral("sgm.gz");
const QString kRaw = QStringLiteral("sgm");
const QString kEdited = QStringLiteral("sgm.sgd");
const QString kOut = QStringLiteral("sgm.sgd.gz");

QString tooLarge()
{
    return QStringLiteral("it is far larger than a save state of this game (more than %1 MiB)")
        .arg(GZIP::OutputCeiling / (qint64(1024) * 1024));
}

QString verbFor(qint16 operation)
{
    switch (operation) {
    case Operation::Load: return QStringLiteral("open");
    case Operation::Save: return QStringLiteral("save");
    default: return QStringLiteral("process");
    }
}

// Where device first differs from bytes, read piece by piece (no second copy
// of the state is made): the 0-based offset, or -1 when it holds exactly
// bytes; where one ends first, its size. False when it could not be read.
bool firstDifference(QIODevice& device, const QByteArray& bytes, qint64* at)
{
    static thread_local char piece[64 * 1024];
    if (!device.seek(0))
        return false;
    qint64 read = 0;
    for (;;) {
        const qint64 n = device.read(piece, sizeof piece);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        const qint64 common = qMin(n, qint64(bytes.size()) - read);
        const auto [mine, theirs] = std::mismatch(piece, piece + common, bytes.constData() + read);
        if (mine != piece + common || common < n) {
            *at = read + (mine - piece);
            return true;
        }
        read += n;
    }
    *at = read == bytes.size() ? -1 : read;
    return true;
}

// gzip stores a file's time in whole seconds from 1 to 2^32-1 after 1970 and
// will not pack a file whose time lies outside: such a file is given the
// nearest time it can store (the player's file keeps its own).
bool giveStorableTime(QFileDevice& file)
{
    const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
    constexpr qint64 first = 1000;
    constexpr qint64 last = qint64(0xFFFFFFFF) * 1000;
    // Qt gives no time for 1970's first instant.
    const qint64 ms = modified.isValid() ? modified.toMSecsSinceEpoch() : 0;
    if (ms >= first && ms < last + 1000)
        return true;
    return file.setFileTime(QDateTime::fromMSecsSinceEpoch(std::clamp(ms, first, last), Qt::UTC),
                            QFileDevice::FileModificationTime);
}

// One cycle. Every step checks what it leaves on disk; the first failure ends
// the cycle, and the destructor removes whatever working files are left.
class Cycle
{
public:
    Cycle(const QString& userPath, qint16 operation, const SaveValues& values, const CycleSettings& settings)
        : m_userPath(userPath), m_operation(operation), m_values(values),
          m_settings(settings), m_dir(settings.workDir.isEmpty() ? settings.appDir : settings.workDir),
          m_lock(m_work, lockName())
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
    CycleResult restore(qint64 number);
    std::optional<CycleResult> takeFile();

private:
    QString staging(const QString& name) const { return m_dir.filePath(name); }
    // Whether the compressor left output and took in away, as a run that went
    // well does; if not, the player's words in reason.
    bool leftAsExpected(const QString& in, const QString& output, bool unpacking, QString* reason) const;
    // Whether the working folder held is still where its path leads; if not,
    // the player's words in reason. Nothing done in it went elsewhere, but a
    // folder moved or swapped meanwhile is no place to go on in.
    bool stillInPlace(QString* reason) const;
    // Removes the working files left, through the folder held since the lock:
    // never from wherever its path may lead by now. The first that stays is
    // named in stuck, and why in said.
    bool removeStaging(QString* stuck = nullptr, QString* said = nullptr);
    QString verb() const { return m_restoring ? QStringLiteral("restore") : verbFor(m_operation); }
    // The kept version number of the file at path, read through its folder
    // held: its bytes, checked to be a save state, and the file for its times.
    bool pickVersion(const QString& path, qint64 number, QByteArray* bytes, Disk::File* times, QString* reason) const;
    CycleResult makeAnew(const QString& path, qint64 number, const QByteArray& bytes, const Disk::File& times);
    CycleResult replaced(PlayerFile::Handle::Outcome outcome, const QString& reason);
    QString shownPath() const { return native(QFileInfo(m_userPath).absoluteFilePath()); }
    CycleResult failed(const QString& reason) const;
    CycleResult changedMeanwhile(const QString& reason) const;
    CycleResult replacedAmiss(const QString& reason) const;
    CycleResult stopped(const GZIP::RunResult& run) const;
    bool counterBytes(CycleResult* refused);
    bool counterByte(const char* name, const QString& text, quint8* byte, CycleResult* refused) const;
    bool checkPlayerFile(QString* reason);
    bool lock(QString* reason);
    bool readPlayerFile(QString* reason);
    bool editRaw(QString* reason);
    bool readsBack(QString* reason) const;
    bool checkPacked(Disk::File* packed, QString* reason);
    bool backUp(QString* reason);
    QString compressorFailed(const GZIP::RunResult& run, bool unpacking) const;
    std::optional<CycleResult> judged(const GZIP::RunResult& run, bool unpacking);
    // A failure found once the compressor has run: with what it warned of, if it did.
    CycleResult failedAfterRun(const QString& reason) const;

    const QString m_userPath; // the pipeline's own copy of the path
    const qint16 m_operation;
    const SaveValues m_values;
    const CycleSettings m_settings;
    const QDir m_dir;
    Disk::Folder m_work; // m_dir, held open from the lock on: every working file goes through it
    StagingLock m_lock;
    bool m_locked = false;
    PlayerFile::Handle m_file;
    QByteArray m_packed;   // the player's file as it was read
    QByteArray m_unpacked; // what it holds, and after a save's patch what the compressor is given
    QByteArray m_repacked; // what the compressor gave back
    QString m_backup;      // the copy this cycle made, if any
    QString m_warned;      // what the compressor warned of in a run that went on
    bool m_nothingThere = false; // the player's path held nothing when the cycle began
    bool m_restoring = false;    // a kept version goes back in place: no compressor runs
    CounterBytes m_counters{}; // what a save writes
    Counters m_loaded;
};

// A cycle that did not end as asked, and what the player reads of it.
CycleResult notDone(const QString& message)
{
    CycleResult result;
    result.status = CycleStatus::Failed;
    result.message = message;
    return result;
}

CycleResult Cycle::failed(const QString& reason) const
{
    const QString said = QStringLiteral("Could not %1 \"%2\": %3.").arg(verb(), shownPath(), reason);
    return notDone(m_nothingThere ? said : said + QStringLiteral("\n\nThe file was not changed."));
}

CycleResult Cycle::changedMeanwhile(const QString& reason) const
{
    return notDone(QStringLiteral("Could not %1 \"%2\": %3.\n\nWallabrix left the file as the other program "
                                  "wrote it; open it again to see what it holds now.")
                       .arg(verb(), shownPath(), reason));
}

// The new version went in, but what it replaced could not be put back.
CycleResult Cycle::replacedAmiss(const QString& reason) const
{
    return notDone(QStringLiteral("\"%1\" was replaced, but not cleanly: %2.\n\nThe file now holds what Wallabrix "
                                  "wrote; move the other version back if it is the one you want.")
                       .arg(shownPath(), reason));
}

CycleResult Cycle::stopped(const GZIP::RunResult& run) const
{
    if (run.timedOut)
        return failed(QStringLiteral("the compressor did not finish in time and was stopped"));
    CycleResult result;
    result.status = CycleStatus::Cancelled;
    result.message = QStringLiteral("%1 \"%2\" was cancelled.\n\nThe file was not changed.")
                         .arg(m_operation == Operation::Save ? QStringLiteral("Saving") : QStringLiteral("Opening"),
                              shownPath());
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
                               .arg(QLatin1String(name), text, shownPath());
        return false;
    }
    *byte = *converted;
    return true;
}

bool Cycle::counterBytes(CycleResult* refused)
{
    for (int i = 0; i < Field::CounterCount; ++i) {
        if (!counterByte(Field::counters[i].name, m_values.counters.value(i), &m_counters[i], refused))
            return false;
    }
    return true;
}

bool Cycle::checkPlayerFile(QString* reason)
{
    if (!m_file.open(m_userPath, reason)) {
        // Nothing at all at the path (not even a link): no file to have been
        // left alone. A name that did not survive decoding names another path.
        const QFileInfo there(m_userPath);
        m_nothingThere = !there.exists() && !there.isSymLink() && !m_userPath.contains(QChar(QChar::ReplacementCharacter));
        return false;
    }
    // The working name itself, not where a link under it leads: such a link
    // is a leftover, and is cleared before the cycle starts.
    const QString work = m_dir.canonicalPath();
    const QStringList ownNames = stagingNames() << lockName();
    for (const QString& name : ownNames) {
        if (!work.isEmpty() && m_file.path() == QDir(work).filePath(name)) {
            // Leftovers under these names are thrown away before a cycle starts.
            *reason = QStringLiteral("it has the name of one of the editor's working files; move or rename it first");
            return false;
        }
    }
    // Links in the file's own backup folder do not count: a save that died
    // between its backup and its replace leaves one.
    if (m_file.hardLinks() > 1 + Backup::linksIn(m_settings.backupRoot, m_file.path(), m_file.identity())) {
        // Replacing it would split it from its other names, which would keep the old state.
        *reason = QStringLiteral("it has other hard links, which replacing it would break");
        return false;
    }
    const QString notWritable = m_file.whyNotWritable();
    if (!notWritable.isEmpty()) {
        *reason = m_operation == Operation::Save
            ? notWritable
            : QStringLiteral("Wallabrix rewrites a save state when it opens it, and this file cannot be written (%1)")
                  .arg(notWritable);
        return false;
    }
    if (m_file.identity().size > GZIP::OutputCeiling) {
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
    // The program's own folder is taken as it is; the private one was made
    // and checked to be no link.
    QString why;
    if (!m_work.open(m_dir.absolutePath(), isProgramFolder(m_settings.workDir, m_settings.appDir), &why)) {
        *reason = QStringLiteral("the editor's working folder \"%1\" could not be opened (%2)")
                      .arg(native(m_dir.absolutePath()), why);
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

bool Cycle::removeStaging(QString* stuck, QString* said)
{
    bool all = true;
    for (const QString& name : stagingNames()) {
        // A folder under a working name is only ever a leftover too, when empty.
        QString why;
        if (!m_work.remove(name, &why)) {
            all = false;
            if (stuck && stuck->isEmpty()) {
                *stuck = staging(name);
                if (said)
                    *said = why;
            }
        }
    }
    return all;
}

// The player's file, read once: what the compressor should unpack from it is
// known before it runs, and a file that is no gzip data is named as such.
bool Cycle::readPlayerFile(QString* reason)
{
    if (!m_file.read(&m_packed, GZIP::OutputCeiling, reason))
        return false;
    PackedCheck::Unpacked unpacked = PackedCheck::unpack(m_packed, GZIP::OutputCeiling);
    if (unpacked.tooLarge) {
        *reason = tooLarge();
        return false;
    }
    if (!unpacked.ok()) {
        *reason = unpacked.whyNot == QLatin1String("it is not a gzip file")
            ? unpacked.whyNot
            : QStringLiteral("it is not a readable gzip-compressed save state (%1)").arg(unpacked.whyNot);
        return false;
    }
    if (unpacked.bytes.size() < Field::MinimumSize) {
        *reason = QStringLiteral("it is too short to be a save state of this game (%1 bytes unpacked, at least %2 needed)")
                      .arg(unpacked.bytes.size()).arg(Field::MinimumSize);
        return false;
    }
    m_unpacked = std::move(unpacked.bytes);
    QString why;
    if (!m_work.writeNew(kIn, m_packed, &m_file.file(), &why)) {
        *reason = QStringLiteral("a working file could not be written in the editor's working folder \"%1\" (%2)")
                      .arg(native(m_dir.absolutePath()), why);
        return false;
    }
    return true;
}

bool Cycle::editRaw(QString* reason)
{
    Disk::File file;
    QString why;
    bool found = false;
    if (!m_work.openFile(kRaw, true, &file, &why, &found)) {
        // Only what the compressor left there is its doing; a failed call is the system's.
        *reason = (found ? QStringLiteral("the compressor did not unpack it as expected: its output \"%1\" could not "
                                          "be read (%2)")
                         : QStringLiteral("the unpacked save state \"%1\" could not be opened (%2)"))
                      .arg(native(staging(kRaw)), why);
        return false;
    }
    QFile raw;
    // On a descriptor known good: were it refused, the read below says so.
    (void)raw.open(file.handle(), QIODevice::ReadWrite, QFileDevice::DontCloseHandle);
    qint64 differsAt = -1;
    if (!firstDifference(raw, m_unpacked, &differsAt)) {
        *reason = QStringLiteral("the unpacked save state could not be read (%1)").arg(raw.errorString());
        return false;
    }
    if (differsAt >= 0) {
        // Bytes are numbered from 1, as the save state's fields are.
        *reason = raw.size() == m_unpacked.size()
            ? QStringLiteral("the compressor did not unpack it correctly: what it unpacked first differs from "
                             "what the file holds at byte %1 of %2")
                  .arg(differsAt + 1).arg(raw.size())
            : QStringLiteral("the compressor did not unpack it correctly: what it unpacked (%1 bytes) first differs "
                             "from what the file holds (%2 bytes) at byte %3")
                  .arg(raw.size()).arg(m_unpacked.size()).arg(differsAt + 1);
        return false;
    }
    bool ok = true;
    if (m_operation == Operation::Load) {
        CounterBytes read{};
        ok = readCounters(raw, &read);
        m_loaded.clear();
        for (const quint8 byte : read)
            m_loaded.append(counterText(byte));
    } else if (m_operation == Operation::Save) {
        // The bytes handed to the compressor, kept to compare with what it packs.
        ok = patchState(raw, StatePatch{m_counters, m_values.flags},
                        [this](qint64 offset, quint8, quint8 after) { m_unpacked[offset] = char(after); })
            && raw.flush();
    }
    if (ok && !giveStorableTime(raw)) {
        *reason = QStringLiteral("the unpacked save state could not be given a time the compressor can store (%1)")
                      .arg(raw.errorString());
        return false;
    }
    if (!ok) {
        *reason = QStringLiteral("the unpacked save state could not be %1 (%2)")
                      .arg(m_operation == Operation::Save ? QStringLiteral("written") : QStringLiteral("read"),
                           raw.errorString());
        return false;
    }
    return true;
}

// The patched state, opened afresh so that it is read from the disk, not
// from what the system keeps of the writes: a file system that misplaces
// what is written (FAT through FUSE does, after a seek) is named as what was
// seen, before the compressor packs what it holds.
bool Cycle::readsBack(QString* reason) const
{
    Disk::File file;
    QString why;
    QFile raw;
    qint64 wrongAt = -1;
    const bool opened = m_work.openFile(kRaw, false, &file, &why);
    if (opened)
        (void)raw.open(file.handle(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle);
    if (!opened || !firstDifference(raw, m_unpacked, &wrongAt)) {
        *reason = QStringLiteral("the unpacked save state \"%1\" could not be read back (%2)")
                      .arg(native(staging(kRaw)), why.isEmpty() ? raw.errorString() : why);
        return false;
    }
    if (wrongAt < 0)
        return true;
    *reason = QStringLiteral("the unpacked save state \"%1\" read back differs from what Wallabrix wrote into it, "
                             "first at byte %2: the editor's working folder \"%3\" does not keep what is written there")
                  .arg(native(staging(kRaw))).arg(wrongAt + 1).arg(native(m_dir.absolutePath()));
    return false;
}

// The packed file may replace the player's only when it unpacks to exactly
// the bytes the compressor was given.
bool Cycle::checkPacked(Disk::File* packed, QString* reason)
{
    QString why;
    QByteArray& bytes = m_repacked;
    bool found = false;
    if (!m_work.openFile(kOut, false, packed, &why, &found)) {
        // Only what the compressor left there is its doing; a failed call is the system's.
        *reason = (found ? QStringLiteral("the compressor did not pack it as expected: its output \"%1\" could not "
                                          "be read (%2)")
                         : QStringLiteral("the packed save state \"%1\" could not be opened (%2)"))
                      .arg(native(staging(kOut)), why);
        return false;
    }
    if (!packed->readAll(&bytes, GZIP::OutputCeiling, &why)) {
        *reason = QStringLiteral("the packed save state \"%1\" could not be read (%2)").arg(native(staging(kOut)), why);
        return false;
    }
    why = PackedCheck::whyNotPackedFrom(bytes, m_unpacked);
    if (!why.isEmpty()) {
        *reason = QStringLiteral("the compressor did not pack it correctly: %1").arg(why);
        return false;
    }
    return true;
}

// The version about to be replaced is kept. An open keeps none when it
// writes the same bytes back, or when the newest copy already holds them.
bool Cycle::backUp(QString* reason)
{
    if (m_settings.backupRoot.isEmpty())
        return true;
    if (m_operation != Operation::Save
        && (m_repacked == m_packed || Backup::newestHolds(m_settings.backupRoot, m_file.path(), m_packed)))
        return true;
    m_backup = Backup::make(m_settings.backupRoot, m_file, m_packed, reason);
    return !m_backup.isEmpty();
}

bool Cycle::stillInPlace(QString* reason) const
{
    QString unseen;
    if (m_work.stillAt(&unseen))
        return true;
    *reason = unseen.isEmpty()
        ? QStringLiteral("the editor's working folder \"%1\" was moved or replaced while it was in use")
              .arg(native(m_dir.absolutePath()))
        : QStringLiteral("the editor's working folder \"%1\" could not be looked at after the compressor had run (%2)")
              .arg(native(m_dir.absolutePath()), unseen);
    return false;
}

bool Cycle::leftAsExpected(const QString& in, const QString& output, bool unpacking, QString* reason) const
{
    QString unseen;
    const bool made = m_work.holds(output, &unseen);
    const bool kept = unseen.isEmpty() && m_work.holds(in, &unseen);
    if (!unseen.isEmpty()) {
        *reason = QStringLiteral("the editor's working folder \"%1\" could not be looked at after the compressor had "
                                 "run (%2)")
                      .arg(native(m_dir.absolutePath()), unseen);
        return false;
    }
    if (made && !kept)
        return true;
    *reason = unpacking ? QStringLiteral("the compressor did not unpack it as expected")
                        : QStringLiteral("the compressor did not pack it as expected");
    return false;
}

// The end of the cycle when a compressor run did not go well; nothing when it did.
std::optional<CycleResult> Cycle::judged(const GZIP::RunResult& run, bool unpacking)
{
    m_warned.clear();
    if (run.cancelled || run.timedOut)
        return stopped(run);
    QString moved;
    if (run.started && !stillInPlace(&moved))
        return failed(moved);
    if (!run.started) {
        // The system's words without the call's name: "execvp: Permission denied".
        const QString why = run.startError.section(QStringLiteral(": "), -1);
        CycleResult result = failed(QStringLiteral("the compressor \"%1\" could not be started (%2)")
                                        .arg(native(GZIP::compressorPath(m_settings.appDir)), why));
        result.compressorNotStarted = true;
        return result;
    }
    // gzip exits 2 for a warning: whether its output is right is decided by
    // the checks that follow, as for any run, and the warning is told only
    // if one of them fails.
    if (run.normalExit && run.exitCode == 2 && !run.hitCeiling) {
        m_warned = run.errorOutput.trimmed().isEmpty() ? QStringLiteral("exit status 2, with no words")
                                                       : GZIP::says(run);
        return std::nullopt;
    }
    if (!run.ok())
        return failed(compressorFailed(run, unpacking));
    return std::nullopt;
}

CycleResult Cycle::failedAfterRun(const QString& reason) const
{
    if (m_warned.isEmpty())
        return failed(reason);
    return failed(QStringLiteral("%1 (the compressor also warned: %2)").arg(reason, m_warned));
}

QString Cycle::compressorFailed(const GZIP::RunResult& run, bool unpacking) const
{
    // Anyone may send the signal the system sends at the limit: the limit is
    // named only where a file left at it, or the size a sound unpack must
    // write, shows it was reached.
    const bool mustPass = unpacking && run.sizeSignalled && m_unpacked.size() > run.sizeLimit;
    if ((run.hitCeiling || mustPass) && run.sizeLimit < GZIP::OutputCeiling)
        return QStringLiteral("the compressor was stopped by your own limit on the size of files (ulimit -f: %1 KiB)")
            .arg(run.sizeLimit / 1024);
    // The editor has unpacked the file itself by now: what it holds is known
    // to fit, so a compressor that writes past the ceiling does so of its own.
    if (run.hitCeiling)
        return QStringLiteral("the compressor wrote more than %1 MiB while %2 it, from a state of %3 bytes")
            .arg(GZIP::OutputCeiling / (qint64(1024) * 1024))
            .arg(unpacking ? QStringLiteral("unpacking") : QStringLiteral("packing"))
            .arg(m_unpacked.size());
    const QString said = GZIP::says(run);
    // By now the editor has read the whole file as a gzip state itself: words
    // that blame the input blame a compressor that cannot read a sound file.
    if (unpacking && run.normalExit && GZIP::blamesInput(run))
        return QStringLiteral("the compressor failed while unpacking it, though the file reads as a whole "
                              "gzip-compressed save state (%1)")
            .arg(said);
    if (!run.normalExit) {
        const GZIP::Ending ending = GZIP::howItEnded(run);
        return QStringLiteral("the compressor %1 before it had %2 it (%3)")
            .arg(ending.what, unpacking ? QStringLiteral("unpacked") : QStringLiteral("packed"), ending.code);
    }
    // Without its words there is nothing to say it was the folder.
    if (run.errorOutput.trimmed().isEmpty())
        return QStringLiteral("the compressor failed while %1 it and said nothing of why (exit status %2)")
            .arg(unpacking ? QStringLiteral("unpacking") : QStringLiteral("packing"))
            .arg(run.exitCode);
    return QStringLiteral("the compressor failed while %1 it in the editor's working folder \"%2\" (%3)")
        .arg(unpacking ? QStringLiteral("unpacking") : QStringLiteral("packing"), native(m_dir.absolutePath()), said);
}

// The player's file opened and checked, the lock taken, and what an
// interrupted cycle left cleared; the failure when not.
std::optional<CycleResult> Cycle::takeFile()
{
    QString reason;
    if (!checkPlayerFile(&reason) || !lock(&reason))
        return failed(reason);
    // Leftovers of an interrupted cycle are never the only copy of anything.
    QString stuck, said;
    if (!removeStaging(&stuck, &said))
        return failed(QStringLiteral("an old working file \"%1\" could not be removed (%2)").arg(native(stuck), said));
    m_file.removeLeftovers();
    return std::nullopt;
}

CycleResult Cycle::run()
{
    CycleResult refused;
    if (m_operation == Operation::Save && !counterBytes(&refused))
        return refused;

    Disk::survivePastFileSizeLimit();
    // The per-user working folder is made when the first cycle needs it.
    if (const QString problem = readyWorkFolder(m_settings.workDir, m_settings.appDir); !problem.isEmpty())
        return failed(problem);
    if (const std::optional<CycleResult> untaken = takeFile())
        return *untaken;
    QString reason;

    if (!readPlayerFile(&reason))
        return failed(reason);

    GZIP::RunResult run = GZIP::DecompressFile(m_settings.appDir, m_work, kIn, m_settings.control);
    if (const std::optional<CycleResult> failure = judged(run, true))
        return *failure;
    if (!leftAsExpected(kIn, kRaw, true, &reason))
        return failedAfterRun(reason);

    if (!editRaw(&reason) || (m_operation == Operation::Save && !readsBack(&reason)))
        return failedAfterRun(reason);

    if (!m_work.rename(kRaw, kEdited, &reason))
        return failed(QStringLiteral("the working file \"%1\" could not be renamed (%2)").arg(native(staging(kRaw)), reason));

    run = GZIP::CompressFile(m_settings.appDir, m_work, kEdited, m_settings.control);
    if (const std::optional<CycleResult> failure = judged(run, false))
        return *failure;
    if (!leftAsExpected(kEdited, kOut, false, &reason))
        return failedAfterRun(reason);
    Disk::File packed;
    if (!checkPacked(&packed, &reason))
        return failedAfterRun(reason);
    // The last look: no save is told done from a folder swapped under it.
    if (!stillInPlace(&reason))
        return failed(reason);

    // What goes in place is what was checked, never gzip's file itself. An
    // open keeps the file's own times, whatever the compressor gave its
    // output; a save takes its output's, which gzip gave the time it stored.
    const Disk::File& times = m_operation == Operation::Load ? m_file.file() : packed;
    return replaced(m_file.replaceWith(m_repacked, times, [this](QString* why) { return backUp(why); }, &reason), reason);
}

// The end of a cycle once the replace has been tried.
CycleResult Cycle::replaced(PlayerFile::Handle::Outcome outcome, const QString& reason)
{
    switch (outcome) {
    case PlayerFile::Handle::Outcome::Replaced:
        break;
    case PlayerFile::Handle::Outcome::Changed:
        if (!m_backup.isEmpty())
            QFile::remove(m_backup);
        return changedMeanwhile(reason);
    case PlayerFile::Handle::Outcome::Mixed:
        return replacedAmiss(reason);
    case PlayerFile::Handle::Outcome::Failed:
        if (!m_backup.isEmpty())
            QFile::remove(m_backup);
        return failed(reason);
    }
    if (!m_backup.isEmpty())
        Backup::prune(m_settings.backupRoot, m_file.path(), m_settings.backupsKept);

    CycleResult result;
    result.status = CycleStatus::Done;
    result.loaded = m_loaded;
    result.kept = m_backup;
    return result;
}

bool Cycle::pickVersion(const QString& path, qint64 number, QByteArray* bytes, Disk::File* times, QString* reason) const
{
    const QString folder = Backup::folderFor(m_settings.backupRoot, path);
    // Another user's folder could hand over any bytes as a version.
    if (const QString notOwn = whyNotOwnFolder(folder, QStringLiteral("the folder of its kept versions"));
        !notOwn.isEmpty()) {
        *reason = notOwn;
        return false;
    }
    const QList<KeptVersions::Version> versions = KeptVersions::list(m_settings.backupRoot, path);
    const auto picked = std::find_if(versions.cbegin(), versions.cend(), [number](const KeptVersions::Version& version) {
        return !version.isCurrent() && version.number == number;
    });
    if (picked == versions.cend()) {
        const bool none = versions.isEmpty() || (versions.size() == 1 && versions.constFirst().isCurrent());
        *reason = none ? QStringLiteral("no versions of it are kept (they would be in \"%1\")").arg(native(folder))
                       : QStringLiteral("no version %1 of it is kept; wallabrix --versions lists those that are")
                             .arg(number);
        return false;
    }
    // Read through its folder held, never through a link: what is checked is what goes in place.
    Disk::Folder copies;
    QString why;
    const QFileInfo copy(picked->path);
    if (!copies.open(copy.absolutePath(), false, &why) || !copies.openFile(copy.fileName(), false, times, &why)
        || !times->readAll(bytes, GZIP::OutputCeiling, &why)) {
        *reason = QStringLiteral("version %1, \"%2\", could not be read (%3)").arg(number).arg(native(copy.filePath()), why);
        return false;
    }
    const KeptVersions::Version read = KeptVersions::read(*bytes);
    if (!read.whyUnreadable.isEmpty()) {
        *reason = QStringLiteral("version %1, \"%2\", is not a readable save state (%3)")
                      .arg(number).arg(native(copy.filePath()), read.whyUnreadable);
        return false;
    }
    return true;
}

CycleResult Cycle::restore(qint64 number)
{
    m_restoring = true;
    const QFileInfo info(m_userPath);
    m_nothingThere = !info.exists() && !info.isSymLink();
    // Its target would be replaced, under another name than the one given.
    if (info.isSymLink())
        return failed(QStringLiteral("it is a link; name the file it leads to"));
    const QString path = m_nothingThere ? info.absoluteFilePath() : info.canonicalFilePath();
    QByteArray bytes;
    Disk::File times;
    QString reason;
    if (!pickVersion(path, number, &bytes, &times, &reason))
        return failed(reason);
    if (const QString problem = readyWorkFolder(m_settings.workDir, m_settings.appDir); !problem.isEmpty())
        return failed(problem);
    if (m_nothingThere)
        return makeAnew(path, number, bytes, times);
    if (const std::optional<CycleResult> untaken = takeFile())
        return *untaken;
    if (!m_file.read(&m_packed, GZIP::OutputCeiling, &reason))
        return failed(reason);
    // What it replaces is kept first, so a restore can be undone the same way.
    const auto keep = [this](QString* why) {
        m_backup = Backup::make(m_settings.backupRoot, m_file, m_packed, why);
        return !m_backup.isEmpty();
    };
    return replaced(m_file.replaceWith(bytes, times, keep, &reason), reason);
}

// The player's file is gone: the version is written beside where it was and
// given its name only if nothing has taken that name meanwhile.
CycleResult Cycle::makeAnew(const QString& path, qint64 number, const QByteArray& bytes, const Disk::File& times)
{
    QString reason;
    if (!lock(&reason))
        return failed(reason);
    const QString folder = QFileInfo(path).absolutePath();
    const QString partial = QDir(folder).filePath(PlayerFile::newBesideName());
    QString why;
    if (!Disk::writeNewFile(partial, bytes, &times, true, &why) || !Disk::placeNewFile(partial, path, &why)
        || !Disk::syncFolder(folder, &why)) {
        QFile::remove(partial);
        return failed(QStringLiteral("version %1 could not be written as the file in its folder \"%2\" (%3)")
                          .arg(number).arg(native(folder), why));
    }
    CycleResult result;
    result.status = CycleStatus::Done;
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

CycleResult runCycle(const QString& pFileName, qint16 pOperation, const SaveValues& values,
                     const CycleSettings& settings)
{
    return Cycle(pFileName, pOperation, values, settings).run();
}

CycleResult restoreVersion(const QString& file, qint64 number, const CycleSettings& settings)
{
    return Cycle(file, 0, {}, settings).restore(number);
}
