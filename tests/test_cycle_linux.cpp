// The save-state cycle without any window, real gzip and real files made
// here: what only Linux (and POSIX) has, so built and run on Linux only. POSIX
// modes and owners, symbolic and hard links, FIFOs, access lists and extended
// attributes, chattr, the file-size limit, other file systems, a second user,
// and stand-in compressors that are shell scripts.

#include "compressor/gzip.h"
#include "cyclesupport.h"
#include "files/backup.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace TestSupport;
using namespace CycleSupport;

namespace {

QString canonical(const QString& path)
{
    return QFileInfo(path).canonicalFilePath();
}

dev_t deviceOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
}

enum class PathKind { Missing, Folder, DanglingLink, HardLinked, Fifo };

// What is found at the lock's name: a link to a file not there yet, a folder, a FIFO.
// What was planted under the lock's name: none of it is a lock.
enum class Planted { Link, Folder, Fifo, FullFolder };

// What an interrupted cycle left under a working name.
enum class Leftover { File, DanglingLink, LinkToPlayersFile };

} // namespace

Q_DECLARE_METATYPE(PathKind)
Q_DECLARE_METATYPE(Planted)
Q_DECLARE_METATYPE(Leftover)

class TestCycleLinux : public QObject
{
    Q_OBJECT

    // Made afresh before each test and each of its data rows.
    CycleFixture fx;

private slots:
    void init() { QVERIFY(fx.reset()); }

    // What a save keeps and where it goes: modes, links, other disks, leftovers.
    void keepsPermissions_data();
    void keepsPermissions();
    void symbolicLinkStaysLink();
    void leftoversAreCleared_data();
    void leftoversAreCleared();
    void workingNameIsRefused_data();
    void workingNameIsRefused();
    void saveAcrossVolumes();

    // Failures and refusals: links, FIFOs, modes, owners, shell-script stand-ins.
    void badPathFails_data();
    void badPathFails();
    void counterOutOfRangeIsRefused_data();
    void counterOutOfRangeIsRefused();
    void readOnlyFileIsRefused_data();
    void readOnlyFileIsRefused();
    void anotherUsersFileIsRefused();
    void changedMeanwhileIsNotOverwritten_data();
    void changedMeanwhileIsNotOverwritten();
    void hugeStateIsRefused_data();
    void hugeStateIsRefused();
    void plantedLockIsClearedOrNamed_data();
    void plantedLockIsClearedOrNamed();

    // Backups through hard links and private folders.
    void backupLinkOfDiedSaveIsNoObstacle();
    void backupFolderIsPrivate();

    // What surrounds the save: owners, access lists, attributes, the environment, limits.
    void keepsOwnerAndGroup();
    void keepsAccessListAndAttributes_data();
    void keepsAccessListAndAttributes();
    void chattrIsNamed_data();
    void chattrIsNamed();
    void gzipEnvironmentIsIgnored_data();
    void gzipEnvironmentIsIgnored();
    void ownFileSizeLimitIsNamed_data();
    void ownFileSizeLimitIsNamed();
};

// Rows cover plain modes, each of the three special bits, and, only when running as root, modes
// whose owner has no write bit but group or others do; root may still write those files, so a save
// must succeed and keep the exact mode.
void TestCycleLinux::keepsPermissions_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("0640") << 0640;
    QTest::newRow("0600") << 0600;
    QTest::newRow("0604") << 0604;
    QTest::newRow("0755") << 0755;
    // The special bits are the file's too: a new file must not drop them.
    QTest::newRow("02755 setgid") << 02755;
    QTest::newRow("04755 setuid") << 04755;
    QTest::newRow("01644 sticky") << 01644;
    // Root may write where any write bit is set: only a file with none is read-only to it.
    if (::geteuid() == 0) {
        QTest::newRow("0460 as root") << 0460;
        QTest::newRow("0406 as root") << 0406;
    }
}

// Saves lives 1 into a file set to the row's mode, then checks both the written byte and that the
// whole mode, special bits included, reads back unchanged after the cycle.
void TestCycleLinux::keepsPermissions()
{
    QFETCH(int, mode);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    // chmod runs after putState so the file carries exactly the row's mode; chmod is not narrowed
    // by the umask, unlike the creation mode.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);

    const CycleResult result = fx.run(path, Operation::Save, savingTexts({QStringLiteral("1")}));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(byteAt(contentOf(path), Field::Lives), quint8(1));
    QCOMPARE(int(modeOf(path)), mode);
}

// Saving through a symbolic link must write the link's target in real/ and leave link.sgm a link
// that still points at the same target.
void TestCycleLinux::symbolicLinkStaysLink()
{
    QVERIFY(QDir(fx.playerDir).mkdir(QStringLiteral("real")));
    const QString target = fx.player(QStringLiteral("real/slot.sgm"));
    const QString link = fx.player(QStringLiteral("link.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(target, raw));
    QVERIFY(QFile::link(target, link));

    SaveValues values = saving(madeWith(Field::LivesRow, 8));
    // A set level flag is stored as byte 255 at that level's field, so the expected bytes are the
    // clear state with lives 8 and Level(2) 255.
    values.flags[Field::LevelFlag(2)] = true;
    const CycleResult result = fx.run(link, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(QFileInfo(link).symLinkTarget(), target);
    QByteArray expected = raw;
    setByte(expected, Field::Lives, 8);
    setByte(expected, Field::Level(2), 255);
    QCOMPARE(contentOf(target), expected);
    // Only slot.sgm may remain in real/: no working copy made while saving the target is left
    // beside it.
    QCOMPARE(entriesOf(fx.player(QStringLiteral("real"))), QStringList{QStringLiteral("slot.sgm")});
}

void TestCycleLinux::leftoversAreCleared_data()
{
    QTest::addColumn<Leftover>("leftover"); // what each working name holds before the save
    QTest::newRow("files") << Leftover::File;
    QTest::newRow("links to nothing") << Leftover::DanglingLink;
    // A working name is never the player's file, whatever it leads to.
    QTest::newRow("links to the player's file") << Leftover::LinkToPlayersFile;
}

// Fills every working name with the row's leftover, then saves; the save must succeed, clear every
// leftover so that the working folder holds only the compressor, and leave the player's file an
// ordinary file with lives 3.
void TestCycleLinux::leftoversAreCleared()
{
    QFETCH(Leftover, leftover);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));
    // Each working name is made with fx.staging, in the folder that leftoverStaging(fx.appDir) and
    // entriesOf(fx.appDir) check afterwards.
    for (const QString& name : stagingNames()) {
        switch (leftover) {
        case Leftover::File:
            QVERIFY(writeFile(fx.staging(name), "junk of an interrupted cycle: " + name.toUtf8()));
            break;
        case Leftover::DanglingLink:
            // The target gone-<name> is never created, so each link dangles.
            QVERIFY(QFile::link(fx.player(QStringLiteral("gone-") + name), fx.staging(name)));
            break;
        case Leftover::LinkToPlayersFile:
            // A working name linked to the player's file is still a leftover: the save must
            // neither write through it nor rename it over the file.
            QVERIFY(QFile::link(path, fx.staging(name)));
            break;
        }
    }

    const CycleResult result = fx.run(path, Operation::Save, saving(madeWith(Field::LivesRow, 3)));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setByte(expected, Field::Lives, 3);
    QCOMPARE(contentOf(path), expected);
    // Had a leftover link been renamed over slot.sgm, the file would now be a link.
    QVERIFY(!QFileInfo(path).isSymLink());
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
}

// Two rows for each working name and for the lock name: the file opened under that name directly,
// and opened through slot.sgm as a link to it.
void TestCycleLinux::workingNameIsRefused_data()
{
    QTest::addColumn<QString>("name");   // the working name the player's file has
    QTest::addColumn<bool>("throughLink"); // opened by a link in the player's folder
    const QStringList names = QStringList(stagingNames()) << lockName();
    for (const QString& name : names) {
        QTest::addRow("%s", qPrintable(name)) << name << false;
        QTest::addRow("%s, through a link", qPrintable(name)) << name << true;
    }
}

// A file that is itself under a working name would be thrown away as a
// leftover: it is refused, and left as it was.
void TestCycleLinux::workingNameIsRefused()
{
    QFETCH(QString, name);
    QFETCH(bool, throughLink);
    // The player's file itself is put under the working name, in the working folder.
    const QString file = fx.staging(name);
    QVERIFY(fx.putState(file, clearState()));
    const QByteArray before = readFile(file);
    const QString path = throughLink ? fx.player(QStringLiteral("slot.sgm")) : file;
    if (throughLink)
        QVERIFY(QFile::link(file, path));

    const CycleResult result = fx.run(path, Operation::Save, saving(madeWith(Field::LivesRow, 3)));

    QCOMPARE(result.status, CycleStatus::Failed);
    // The message names the path as it was opened, so in the link rows it names slot.sgm, not the
    // working name it leads to.
    QCOMPARE(result.message, QStringLiteral("Could not save \"%1\": it has the name of one of the editor's working "
                                            "files; move or rename it first.\n\nThe file was not changed.")
                                 .arg(path));
    QCOMPARE(readFile(file), before);
}

// Looks for a writable folder on a different device from the working folder among three
// candidates, taken in order; the first match wins, and with none the test is skipped.
void TestCycleLinux::saveAcrossVolumes()
{
    QString other;
    const QStringList candidates = {QStringLiteral("/dev/shm"), QStringLiteral(WALLABRIX_BUILD_DIR), QDir::homePath()};
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isDir() && info.isWritable() && deviceOf(candidate) != deviceOf(fx.appDir)) {
            other = candidate;
            break;
        }
    }
    if (other.isEmpty())
        QSKIP("No writable folder on a second filesystem next to the temporary folder");
    // QTemporaryDir removes the folder and what it holds when away goes out of scope, so nothing
    // is left on the other file system.
    QTemporaryDir away(QDir(other).filePath(QStringLiteral("wallabrix-XXXXXX")));
    QVERIFY(away.isValid());
    // The canonical folder is used so the device check and entriesOf see the resolved path rather
    // than a link to it.
    const QString path = QDir(canonical(away.path())).filePath(QStringLiteral("slot.sgm"));
    // Checked again on the folder actually made: the working folder and the player's folder must
    // sit on different file systems, where a single rename between them is not possible.
    QVERIFY(deviceOf(QFileInfo(path).absolutePath()) != deviceOf(fx.appDir));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));

    // The three counters become bytes 33, 44 and 55 through setCounters, and the set TikiMan flag
    // is stored as byte 1.
    const CounterBytes saved{33, 44, 55};
    SaveValues values = saving(saved);
    values.flags[Field::TikiManFlag] = true;
    const CycleResult result = fx.run(path, Operation::Save, values);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = raw;
    setCounters(expected, saved);
    setByte(expected, Field::TikiMan, 1);
    QCOMPARE(contentOf(path), expected);
    QCOMPARE(entriesOf(canonical(away.path())), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

void TestCycleLinux::badPathFails_data()
{
    QTest::addColumn<PathKind>("kind");
    QTest::addColumn<int>("operation");
    // Five shapes, each tried for load and save, give ten rows.
    const struct { const char* name; PathKind kind; } cases[] = {
        {"missing file", PathKind::Missing},
        {"folder", PathKind::Folder},
        {"link to nothing", PathKind::DanglingLink},
        {"hard-linked file", PathKind::HardLinked},
        {"FIFO", PathKind::Fifo},
    };
    for (const auto& c : cases) {
        QTest::addRow("%s, load", c.name) << c.kind << int(Operation::Load);
        QTest::addRow("%s, save", c.name) << c.kind << int(Operation::Save);
    }
}

void TestCycleLinux::badPathFails()
{
    QFETCH(PathKind, kind);
    QFETCH(int, operation);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    // Only the hard-linked case makes this second name; a file with two names is refused.
    const QString otherName = fx.player(QStringLiteral("other name.sgm"));
    const QByteArray gz = compress(clearState());
    switch (kind) {
    case PathKind::Missing:
        break;
    case PathKind::Folder:
        QVERIFY(QDir().mkdir(path));
        break;
    case PathKind::DanglingLink:
        QVERIFY(QFile::link(fx.player(QStringLiteral("gone.sgm")), path));
        break;
    case PathKind::HardLinked:
        QVERIFY(writeFile(path, gz));
        // ::link adds a second name for the same file, so both names must still read back as gz
        // afterwards.
        QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(otherName).constData()), 0);
        break;
    case PathKind::Fifo:
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        break;
    }
    // Taken before the run and compared after, so the cycle neither created nor removed anything
    // in the player's folder.
    const QStringList before = entriesOf(fx.playerDir);

    // The operation travels as an int in the data column and is cast back to qint16 for run.
    const CycleResult result = fx.run(path, qint16(operation), savingTexts({QStringLiteral("1")}));

    QCOMPARE(result.status, CycleStatus::Failed);
    // No file, nothing to have left unchanged: only what is so is said.
    if (kind == PathKind::Missing)
        QCOMPARE(result.message, QStringLiteral("Could not %1 \"%2\": the file does not exist.")
                                     .arg(operation == Operation::Save ? QStringLiteral("save") : QStringLiteral("open"),
                                          QDir::toNativeSeparators(path)));
    else
        QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    QCOMPARE(entriesOf(fx.playerDir), before);
    switch (kind) {
    case PathKind::Missing:
        QVERIFY(!QFileInfo::exists(path));
        break;
    case PathKind::Folder:
        QVERIFY(QFileInfo(path).isDir());
        // The folder stays empty: nothing was written into it.
        QCOMPARE(entriesOf(path), QStringList());
        break;
    case PathKind::DanglingLink:
        QVERIFY(QFileInfo(path).isSymLink());
        // exists follows the link, so false here shows the cycle did not create the missing target
        // either.
        QVERIFY(!QFileInfo::exists(path));
        break;
    case PathKind::HardLinked:
        QCOMPARE(readFile(path), gz);
        QCOMPARE(readFile(otherName), gz);
        break;
    case PathKind::Fifo:
        // Named for what it is, and never opened: that would wait for a writer.
        QVERIFY2(result.message.contains(QStringLiteral("it is not an ordinary file")), qPrintable(result.message));
        // Still there, and still not an ordinary file.
        QVERIFY(QFileInfo(path).exists() && !QFileInfo(path).isFile());
        break;
    }
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

void TestCycleLinux::counterOutOfRangeIsRefused_data()
{
    QTest::addColumn<int>("field"); // 0 lives, 1 apples, 2 boxes
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("refused");

    // For each counter, four texts are refused (below 0, above 255, an exponent, a fraction) and
    // 255, the top storable value, is saved: five rows per counter.
    for (int field = 0; field < Field::CounterCount; ++field) {
        const char* const name = Field::counters[field].name;
        for (const char* text : {"-1", "256", "1e3", "255.5"})
            QTest::addRow("%s %s", name, text) << field << QString::fromLatin1(text) << true;
        // The same set-up with a storable number does start the compressor.
        QTest::addRow("%s 255 is stored", name) << field << QStringLiteral("255") << false;
    }
}

void TestCycleLinux::counterOutOfRangeIsRefused()
{
    QFETCH(int, field);
    QFETCH(QString, text);
    QFETCH(bool, refused);
    const QString marker = fx.staging(QStringLiteral("gzip ran"));
    QVERIFY(fx.putCompressor(QStringLiteral("#!/bin/sh\n: > \"%1\"\nexec \"%GZIP%\" \"$@\"\n").arg(marker)));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    // A fixed stamp, compared afterwards to show that a refused save did not touch even the file's
    // time.
    const QDateTime stamp(QDate(2001, 2, 3), QTime(4, 5, 6));
    QVERIFY(setModificationTime(path, stamp));
    const QByteArray before = readFile(path);

    // Counters 1, 2 and 3, with only the row's field replaced by its text.
    QStringList texts = counterTexts({1, 2, 3});
    texts[field] = text;
    SaveValues values = savingTexts(texts);
    values.flags[Field::TikiManFlag] = true;
    const CycleResult result = fx.run(path, Operation::Save, values);

    if (!refused) {
        QVERIFY2(result.ok(), qPrintable(result.message));
        QVERIFY(QFileInfo::exists(marker));
        // The 255 row reaches the compressor and stores byte 255 at that counter's position.
        QCOMPARE(byteAt(contentOf(path), Field::counters[field].position), quint8(255));
        return;
    }
    QCOMPARE(result.status, CycleStatus::Refused);
    QVERIFY2(result.message.contains(QLatin1String(Field::counters[field].name)), qPrintable(result.message));
    QVERIFY2(result.message.contains(QStringLiteral("0 to 255")), qPrintable(result.message));
    QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    QCOMPARE(readFile(path), before);
    QCOMPARE(QFileInfo(path).lastModified(), stamp);
    QVERIFY2(!QFileInfo::exists(marker), "the compressor was started");
    // With the marker absent and only the compressor in the working folder, the refusal came
    // before any working file was made.
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
}

void TestCycleLinux::readOnlyFileIsRefused_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("says");
    // Load is refused too: the message gives the reason, that opening a save state rewrites it.
    QTest::newRow("0444, load") << int(Operation::Load) << 0444 << "Wallabrix rewrites a save state when it opens it";
    QTest::newRow("0444, save") << int(Operation::Save) << 0444 << "it is read-only";
    QTest::newRow("0400, save") << int(Operation::Save) << 0400 << "it is read-only";
}

void TestCycleLinux::readOnlyFileIsRefused()
{
    QFETCH(int, operation);
    QFETCH(int, mode);
    QFETCH(QString, says);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(mode)), 0);
    const QByteArray before = readFile(path);

    // A backup root is passed so the empty Backup::list below shows no backup was taken for the
    // refused cycle.
    const CycleResult result =
        fx.run(path, qint16(operation), saving({1, 2, 3}), fx.backupRoot);

    verifyFailedCleanly(fx, result, path, before);
    QVERIFY2(result.message.contains(says), qPrintable(result.message));
    QVERIFY2(result.message.contains(QStringLiteral("read-only")), qPrintable(result.message));
    QCOMPARE(int(modeOf(path)), mode);
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
}

void TestCycleLinux::anotherUsersFileIsRefused()
{
    // The player here is "nobody", in folders they may write, on root's file
    // that anybody may write: replacing it would make it theirs.
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to play a second user");
    // Both folders become writable by anyone, so only the file's owner stands between user 65534
    // and a replacement.
    for (const QString& dir : {fx.appDir, fx.playerDir})
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0777), 0);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    // The file itself is writable by anyone too.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    const QByteArray before = readFile(path);

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        QProcess runner;
        // setpriv runs the cycle runner as uid and gid 65534 with supplementary groups cleared,
        // once for load and once for save, with the runner's arguments built by RunnerCall.
        runner.start(QStringLiteral("setpriv"),
                     QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                      QStringLiteral(CYCLE_RUNNER)}
                         + RunnerCall{fx.appDir, path, operation, counterTexts({1, 2, 3})}.arguments());
        QVERIFY(runner.waitForFinished(60000));
        // In a coverage build the runner, another user here, cannot write its counts and says so.
        QStringList lines = QString::fromLocal8Bit(runner.readAllStandardError()).split(QLatin1Char('\n'));
        lines.removeIf([](const QString& line) { return line.startsWith(QLatin1String("profiling:")); });
        const QString said = lines.join(QLatin1Char('\n'));
        // Exit code 1 is what this test expects from a refused cycle in the runner.
        QCOMPARE(runner.exitCode(), 1);
        QVERIFY2(said.contains(QStringLiteral("it belongs to another user")), qPrintable(said));
        QVERIFY2(toldFileNotChanged(said), qPrintable(said));
        QCOMPARE(readFile(path), before);
        // Still owned by uid 0: the file was not replaced by one belonging to 65534.
        QCOMPARE(QFileInfo(path).ownerId(), uint(0));
        QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    }
}

void TestCycleLinux::changedMeanwhileIsNotOverwritten_data()
{
    // What another program does to the player's file (%FILE%) while gzip packs.
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<QByteArray>("appended"); // what the file then holds after its old bytes
    QTest::newRow("written to") << "printf 'more' >> %FILE%" << QByteArray("more");
    // Writes one byte over the start of the file and restores its old modification time, so size
    // and time both match what was read before.
    QTest::newRow("rewritten, same size and time")
        << "t=$(stat -c %y %FILE%); printf '\\037' | dd of=%FILE% bs=1 count=1 conv=notrunc 2>/dev/null; touch -d \"$t\" %FILE%"
        << QByteArray();
    QTest::newRow("only its time changed") << "touch -d '2001-02-03 04:05:06' %FILE%" << QByteArray();
    // Same bytes under the same name, but a new file takes its place.
    QTest::newRow("replaced by a new file") << "cp %FILE% %FILE%.new && mv %FILE%.new %FILE%" << QByteArray();
}

void TestCycleLinux::changedMeanwhileIsNotOverwritten()
{
    QFETCH(QString, meanwhile);
    QFETCH(QByteArray, appended);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    // %FILE% becomes the path in single quotes, so spaces in the temporary path reach the shell as
    // one word.
    meanwhile.replace(QStringLiteral("%FILE%"), QLatin1Char('\'') + path + QLatin1Char('\''));
    QVERIFY(fx.putCompressor(QStringLiteral("#!/bin/sh\nif [ \"$1\" = -1 ]; then %1; fi\nexec \"%GZIP%\" \"$@\"\n").arg(meanwhile)));

    const CycleResult result =
        fx.run(path, Operation::Save, saving({1, 2, 3}), fx.backupRoot);

    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(result.message.contains(QStringLiteral("another program changed")), qPrintable(result.message));
    // Not "was not changed": it was, by the other program, and is left so.
    QVERIFY2(result.message.endsWith(QStringLiteral("Wallabrix left the file as the other program wrote it; "
                                                    "open it again to see what it holds now.")),
             qPrintable(result.message));
    QVERIFY(!result.message.contains(QStringLiteral("not changed")));
    QVERIFY(result.message.contains(QDir::toNativeSeparators(path)));
    const QByteArray now = readFile(path);
    // The dd row changed only the first byte, so only the rest is compared; every other row
    // expects the old bytes plus the row's appended text, empty for three of them.
    if (meanwhile.contains(QStringLiteral("dd of=")))
        QCOMPARE(now.mid(1), before.mid(1));
    else
        QCOMPARE(now, before + appended);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    // No backup is kept of a version the cycle did not write.
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
}

void TestCycleLinux::hugeStateIsRefused_data()
{
    QTest::addColumn<QByteArray>("file");
    // Twenty MiB of zeros pack small; a gzip member's last four bytes record its unpacked size.
    const QByteArray bomb = compress(QByteArray(20 * 1024 * 1024, '\0'));
    QTest::newRow("its trailer says so") << bomb;
    // Two members: the trailer at the end speaks only of the small second one.
    QTest::newRow("its trailer hides it") << bomb + compress(clearState());
    // One byte past GZIP::OutputCeiling; the first ten bytes are replaced by the header bytes
    // shown and the rest stay 'x', so the size of the file alone is over the ceiling.
    QByteArray huge(GZIP::OutputCeiling + 1, 'x');
    huge.replace(0, 10, QByteArray("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
    QTest::newRow("the file itself is past the ceiling") << huge;
}

void TestCycleLinux::hugeStateIsRefused()
{
    QFETCH(QByteArray, file);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(path, file));
    // Refused before gzip is even started: it would unpack the bomb first.
    const QString started = fx.player(QStringLiteral("gzip was started"));
    // shellQuoted keeps the marker's name, which has spaces, one word for the shell.
    QVERIFY(fx.putCompressor(QStringLiteral("#!/bin/sh\n: > %1\nexec \"%GZIP%\" \"$@\"\n")
                                 .arg(QString::fromUtf8(shellQuoted(started)))));

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result =
            fx.run(path, operation, saving({1, 2, 3}));

        verifyFailedCleanly(fx, result, path, file, QStringLiteral("far larger than a save state"));
        QVERIFY(!QFileInfo::exists(started));
        // Only the compressor remains in the working folder: no working file was made.
        QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
    }
}

void TestCycleLinux::plantedLockIsClearedOrNamed_data()
{
    QTest::addColumn<Planted>("planted");
    // The one non-empty row has %1 for the working folder and %2 for the lock path, filled in at
    // the check.
    QTest::addColumn<QString>("words"); // what the player is told; empty: the cycle goes on
    QTest::newRow("link planted at the lock's name") << Planted::Link << QString();
    QTest::newRow("empty folder at the lock's name") << Planted::Folder << QString();
    QTest::newRow("FIFO at the lock's name") << Planted::Fifo << QString();
    QTest::newRow("folder with a file in it at the lock's name")
        << Planted::FullFolder
        << QStringLiteral("the editor cannot keep its working files in its working folder \"%1\" (its lock \"%2\" "
                          "is not an ordinary file, and could not be removed (Directory not empty))");
}

// What is planted under the lock's name is never followed nor locked. What
// holds nothing (a link, a FIFO, an empty folder) is cleared, so it does not
// block every later cycle; anything else is named, and left.
void TestCycleLinux::plantedLockIsClearedOrNamed()
{
    QFETCH(Planted, planted);
    QFETCH(QString, words);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    // Never created, so a link to it dangles; its existence afterwards would show the lock was
    // opened through the link.
    const QString target = fx.player(QStringLiteral("planted"));
    const QString lock = fx.staging(lockName());
    switch (planted) {
    case Planted::Link:
        QVERIFY(QFile::link(target, lock));
        break;
    case Planted::Folder:
        QVERIFY(QDir().mkdir(lock));
        break;
    case Planted::Fifo:
        QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0644), 0);
        break;
    case Planted::FullFolder:
        QVERIFY(QDir().mkdir(lock));
        QVERIFY(writeFile(QDir(lock).filePath(QStringLiteral("kept")), "someone's"));
        break;
    }

    // A load, with no values, is enough to take the lock.
    const CycleResult result = fx.run(path, Operation::Load);

    QVERIFY2(!QFileInfo::exists(target), "the lock followed a planted link");
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    if (words.isEmpty()) {
        QVERIFY2(result.ok(), qPrintable(result.message));
        // The load left the state as it was, and the cleared lock leaves only the compressor in
        // the working folder.
        QCOMPARE(contentOf(path), clearState());
        QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
        return;
    }
    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(result.message.contains(words.arg(fx.appDir, lock)), qPrintable(result.message));
    QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    QCOMPARE(readFile(path), before);
    // The file inside the full folder is left as it was.
    QCOMPARE(readFile(QDir(lock).filePath(QStringLiteral("kept"))), QByteArray("someone's"));
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

void TestCycleLinux::backupLinkOfDiedSaveIsNoObstacle()
{
    // A save that died after linking its backup and before replacing the file
    // leaves the player's file with a second name in its backup folder.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    const QString folder = Backup::folderFor(fx.backupRoot, path);
    QVERIFY(QDir().mkpath(folder));
    const QString leftLink = QDir(folder).filePath(QStringLiteral("20010203-040506-000-01.sgm"));
    // A second hard name for the player's file, placed in its backup folder; the cycle accepts the
    // file rather than refusing it as hard-linked, as badPathFails does for a second name beside
    // it.
    QCOMPARE(::link(QFile::encodeName(path).constData(), QFile::encodeName(leftLink).constData()), 0);

    // A load and then a save, each with the backup root.
    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result = fx.run(path, operation, saving(madeWith(Field::LivesRow, 5)),
                                          fx.backupRoot);
        QVERIFY2(result.ok(), qPrintable(result.message));
    }
    QCOMPARE(byteAt(contentOf(path), Field::Lives), quint8(5));
    // The save kept the version it replaced; the left link still holds the original.
    const QStringList copies = Backup::list(fx.backupRoot, path);
    QCOMPARE(copies.size(), 2);
    QCOMPARE(readFile(copies.first()), before);
    QCOMPARE(byteAt(contentOf(copies.last()), Field::Lives), quint8(7));
    // The player's file still holds data after both cycles.
    QCOMPARE(QFileInfo(path).size() > 0, true);
}

void TestCycleLinux::backupFolderIsPrivate()
{
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    // The file is private to its owner, and the backup folder is made first and opened to
    // everyone.
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    // An existing folder left open to others is closed too.
    const QString folder = Backup::folderFor(fx.backupRoot, path);
    QVERIFY(QDir().mkpath(folder));
    QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);

    const CycleResult result = fx.run(path, Operation::Save, saving({1, 2, 3}),
                                      fx.backupRoot);

    QVERIFY2(result.ok(), qPrintable(result.message));
    // After the save the folder is 0700, and the copy has no group or other bits.
    QCOMPARE(modeOf(folder), mode_t(0700));
    const QStringList copies = Backup::list(fx.backupRoot, path);
    QCOMPARE(copies.size(), 1);
    QVERIFY((modeOf(copies.first()) & 0077) == 0);
}

void TestCycleLinux::keepsOwnerAndGroup()
{
    if (::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    // Owner and group go to 65534 and the mode to 0620; a new file made by root would belong to
    // root, so keeping them needs the save to carry them over.
    QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0620), 0);

    const CycleResult result = fx.run(path, Operation::Save, saving(madeWith(Field::LivesRow, 12)));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(byteAt(contentOf(path), Field::Lives), quint8(12));
    QCOMPARE(QFileInfo(path).ownerId(), uint(65534));
    QCOMPARE(QFileInfo(path).groupId(), uint(65534));
    QCOMPARE(modeOf(path), mode_t(0620));
}

void TestCycleLinux::keepsAccessListAndAttributes_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<bool>("fileShared");    // the file's own access list gives another user rw
    QTest::addColumn<bool>("folderDefault"); // the folder's default list would give a new file one
    // Three rows for each operation, six in all.
    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const char* name = operation == Operation::Load ? "load" : "save";
        QTest::addRow("%s, the file's own list", name) << int(operation) << true << false;
        // The new version made in that folder inherits what the file never had: it goes.
        QTest::addRow("%s, the folder's default list, none on the file", name) << int(operation) << false << true;
        QTest::addRow("%s, both", name) << int(operation) << true << true;
    }
}

void TestCycleLinux::keepsAccessListAndAttributes()
{
    QFETCH(int, operation);
    QFETCH(bool, fileShared);
    QFETCH(bool, folderDefault);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray file = QFile::encodeName(path);
    const QByteArray tag("kept across saves");
    // An attribute in the user namespace; a file system that refuses it skips the test.
    if (::setxattr(file.constData(), "user.wallabrix.test", tag.constData(), size_t(tag.size()), 0) != 0)
        QSKIP("this file system keeps no extended attributes");
    const QString setfacl = QStandardPaths::findExecutable(QStringLiteral("setfacl"));
    const QString getfacl = QStandardPaths::findExecutable(QStringLiteral("getfacl"));
    if (setfacl.isEmpty() || getfacl.isEmpty())
        QSKIP("setfacl and getfacl (package acl) are not installed");
    // Shared with another user through the access list; the group itself may only read.
    QCOMPARE(::chmod(file.constData(), 0640), 0);
    if (fileShared)
        QCOMPARE(QProcess::execute(setfacl, {QStringLiteral("-m"), QStringLiteral("u:65534:rw"), path}), 0);
    if (folderDefault)
        QCOMPARE(QProcess::execute(setfacl, {QStringLiteral("-d"), QStringLiteral("-m"), QStringLiteral("u:65533:rwx"),
                                             fx.playerDir}),
                 0);
    // getfacl without header, with absolute and numeric names, so two outputs compare byte for
    // byte.
    auto acl = [&] {
        QProcess p;
        p.start(getfacl, {QStringLiteral("--omit-header"), QStringLiteral("--absolute-names"), QStringLiteral("--numeric"), path});
        p.waitForFinished();
        return p.readAllStandardOutput();
    };
    const QByteArray aclBefore = acl();
    // The file's list holds the 65534 entry only in rows that set it.
    QCOMPARE(aclBefore.contains("user:65534:rw-"), fileShared);
    const mode_t modeBefore = modeOf(path);
    // listxattr fills a 4096-byte buffer with NUL-separated names; a failed call's negative size
    // gives an empty list, and sorting makes the comparison ignore order.
    auto attributeNames = [&] {
        QByteArray names(4096, '\0');
        const ssize_t size = ::listxattr(file.constData(), names.data(), size_t(names.size()));
        QList<QByteArray> list = names.left(qMax<ssize_t>(size, 0)).split('\0');
        list.removeAll(QByteArray());
        std::sort(list.begin(), list.end());
        return list;
    };
    const QList<QByteArray> namesBefore = attributeNames();
    QVERIFY(namesBefore.contains("user.wallabrix.test"));

    const CycleResult result = fx.run(path, qint16(operation), saving({1, 2, 3}));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(acl(), aclBefore);
    // The folder default's user 65533 must not reach the file after the cycle.
    QVERIFY2(!acl().contains("65533"), acl().constData());
    QCOMPARE(modeOf(path), modeBefore);
    QCOMPARE(attributeNames(), namesBefore);
    char value[64] = {};
    // A failed getxattr returns a negative count, clamped to an empty value that then fails the
    // comparison.
    const ssize_t n = ::getxattr(file.constData(), "user.wallabrix.test", value, sizeof value);
    QCOMPARE(QByteArray(value, int(qMax<ssize_t>(n, 0))), tag);
}

void TestCycleLinux::chattrIsNamed_data()
{
    QTest::addColumn<QString>("flag");
    QTest::addColumn<bool>("onFolder");
    QTest::addColumn<QString>("words");
    QTest::newRow("immutable file") << "+i" << false << "it is marked immutable (chattr +i)";
    QTest::newRow("append-only file") << "+a" << false << "it is marked append-only (chattr +a)";
    // In the folder row the flag is set on the player's folder, not the file.
    QTest::newRow("immutable folder") << "+i" << true << "is marked immutable (chattr +i)";
}

void TestCycleLinux::chattrIsNamed()
{
    QFETCH(QString, flag);
    QFETCH(bool, onFolder);
    QFETCH(QString, words);
    const QString chattr = QStandardPaths::findExecutable(QStringLiteral("chattr"));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    const QString target = onFolder ? fx.playerDir : path;
    // Skipped when chattr is missing or cannot set the flag here.
    if (chattr.isEmpty() || QProcess::execute(chattr, {flag, target}) != 0)
        QSKIP("chattr cannot set attributes here (root on a file system that has them is needed)");
    // Clears the flag by swapping '+' for '-' on leaving the test, even when a check returns
    // early, so the folders can be cleared afterwards.
    const auto unset = qScopeGuard([&] { QProcess::execute(chattr, {QString(flag).replace('+', '-'), target}); });

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result = fx.run(path, operation, saving({1, 2, 3}));
        verifyFailedCleanly(fx, result, path, before, words);
        // The message names the flag rather than giving the general wording.
        QVERIFY2(!result.message.contains(QStringLiteral("does not let Wallabrix")), qPrintable(result.message));
    }
}

void TestCycleLinux::gzipEnvironmentIsIgnored_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("GZIP keeps the input") << QByteArray("GZIP") << QByteArray("-k");
    QTest::newRow("GZIP_OPT packs hard") << QByteArray("GZIP_OPT") << QByteArray("-9 -k");
}

void TestCycleLinux::gzipEnvironmentIsIgnored()
{
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        // Set only around the run; both operations must succeed and the state must still equal
        // raw.
        qputenv(variable.constData(), value);
        const CycleResult result = fx.run(path, operation, saving(kMadeCounters));
        // The test's own gzip runs without it.
        qunsetenv(variable.constData());
        QVERIFY2(result.ok(), qPrintable(result.message));
        QCOMPARE(contentOf(path), raw);
        QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    }
}

void TestCycleLinux::ownFileSizeLimitIsNamed_data()
{
    QTest::addColumn<bool>("belowPacked"); // else between the packed and the unpacked size
    QTest::addColumn<bool>("hard");        // the hard limit too: in a cycle runner, as no process may raise it again
    QTest::addColumn<QString>("words");    // %1: the limit in KiB
    QTest::newRow("gzip meets it")
        << false << false << "the compressor was stopped by your own limit on the size of files (ulimit -f: %1 KiB)";
    QTest::newRow("gzip meets a hard limit")
        << false << true << "the compressor was stopped by your own limit on the size of files (ulimit -f: %1 KiB)";
    QTest::newRow("the editor's own copy meets it")
        << true << false << "File too large: your own limit on the size of files is %1 KiB (ulimit -f)";
}

void TestCycleLinux::ownFileSizeLimitIsNamed()
{
    QFETCH(bool, belowPacked);
    QFETCH(bool, hard);
    QFETCH(QString, words);
    // The user's own limit, below what the state unpacks to: whoever meets it
    // first, the editor itself must outlive it and name it.
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    // The state unpacks to 442368 bytes, 432 KiB.
    QVERIFY(fx.putState(path, clearState(442368)));
    const QByteArray before = readFile(path);
    // Below the packed size: half the packed file in KiB, so a packed file of 10240 bytes gives 5
    // KiB; otherwise 300 KiB, 307200 bytes, between packed and unpacked.
    const qint64 limitKiB = belowPacked ? before.size() / 2 / 1024 : 300;
    QVERIFY(limitKiB > 0 && limitKiB * 1024 < 442368);
    rlimit old{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit low = old;
    // Only the soft limit is lowered in this process, so the old limits can be restored
    // afterwards.
    low.rlim_cur = rlim_t(limitKiB * 1024);
    if (hard) {
        QProcess runner;
        // Runs in the child before the runner starts, setting soft and hard limits to the same
        // value, so only the runner is bound and cannot raise it again.
        runner.setChildProcessModifier([limit = low.rlim_cur] {
            const rlimit both{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &both);
        });
        runner.start(QStringLiteral(CYCLE_RUNNER), RunnerCall{fx.appDir, path, Operation::Load}.arguments());
        QVERIFY(runner.waitForFinished(60000));
        const QString said = QString::fromLocal8Bit(runner.readAllStandardError()).trimmed();
        QCOMPARE(runner.exitCode(), 1);
        // The limit in KiB, filled into the row's words.
        QVERIFY2(said.contains(words.arg(limitKiB)), qPrintable(said));
        QVERIFY2(toldFileNotChanged(said, path), qPrintable(said));
        QCOMPARE(readFile(path), before);
        QCOMPARE(leftoverStaging(fx.appDir), QStringList());
        return;
    }
    // Lowered just around the run and restored at once, so the checks that follow and later tests
    // write without it.
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const CycleResult result = fx.run(path, Operation::Load);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);

    verifyFailedCleanly(fx, result, path, before, words.arg(limitKiB));
    // The limit is given in KiB, never converted to MiB.
    QVERIFY2(!result.message.contains(QStringLiteral("MiB")), qPrintable(result.message));
}

CYCLE_TEST_MAIN(TestCycleLinux)

#include "test_cycle_linux.moc"
