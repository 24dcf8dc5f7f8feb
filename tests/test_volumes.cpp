// The cycle on other mounts: bind mounts, read-only disks and full disks. The
// mounts are made in a mount namespace of this test's own, so they vanish
// with it; without root, or where no namespace can be had, the whole test
// is skipped.

#include "files/backup.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "mountnamespace.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// A mount that is gone again when this goes.
class Mount
{
public:
    // Mounts source on target at once and records whether mount(2) succeeded. A null type with
    // MS_BIND makes a bind mount; data carries filesystem options such as a tmpfs size.
    Mount(const QString& source, const QString& target, const char* type, unsigned long flags, const char* data = nullptr)
        : m_target(QFile::encodeName(target))
    {
        // The encoded source is a temporary that lives until the end of this statement, so its
        // constData stays valid for the whole call.
        m_ok = ::mount(QFile::encodeName(source).constData(), m_target.constData(), type, flags, data) == 0;
    }
    // Unmounts only a mount this object made. MNT_DETACH detaches it even if something inside is
    // still open, so the mount is gone when the test function returns, before cleanup removes the
    // temporary tree.
    ~Mount()
    {
        if (m_ok)
            ::umount2(m_target.constData(), MNT_DETACH);
    }
    // Tests check this with QVERIFY before they use the target path.
    bool ok() const { return m_ok; }
    // A bind mount takes read-only only on a second pass.
    bool makeReadOnly()
    {
        // Changes the flags of this mount point only: the same folder reached through its original
        // path stays writable. This also works on a folder bound onto itself. The result does not
        // change m_ok, so the destructor still unmounts.
        return ::mount(nullptr, m_target.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }

private:
    // Kept encoded so that the destructor and makeReadOnly use exactly the bytes that were
    // mounted.
    QByteArray m_target;
    bool m_ok = false;
};

// Fills the disk that holds folder to the last byte.
bool fill(const QString& folder)
{
    // The filler file stays after the function returns, so the disk stays full until its mount
    // goes.
    QFile filler(QDir(folder).filePath(QStringLiteral("filler")));
    // If the file cannot be opened, nothing is filled and the caller's QVERIFY fails.
    if (!filler.open(QIODevice::WriteOnly))
        return false;
    const QByteArray piece(4096, 'f');
    // QFile buffers writes, so flush is what reaches the disk and reports a full one. Whole
    // 4096-byte pieces run first to go fast.
    while (filler.write(piece) == piece.size() && filler.flush()) {
    }
    // Single bytes then take whatever is left after the last whole piece, so no free byte remains
    // for the cycle.
    for (;;) {
        if (filler.write("f", 1) != 1 || !filler.flush())
            break;
    }
    // Reports success however the loops ended, because a full disk is the goal.
    return true;
}

// 442368 bytes is 432 KiB. It is built once for every test.
const QByteArray kState = makeState(442368); // as large as a real one
// Tests that expect a save write these counters into their copy of kState with setCounters.
const CounterBytes kSaved{9, 8, 7};            // what a save writes

// Chooses which of three folders fullDiskIsNamed puts on a small disk.
enum class Full { EditorsFolder, PlayersFolder, BackupFolder };

} // namespace
// Declared at global scope so that QTest can use Full as a column type.
Q_DECLARE_METATYPE(Full)

class TestVolumes : public QObject
{
    Q_OBJECT
private slots:
    // Runs before each test function, so each one gets a fresh tree and nothing carries over from
    // the one before.
    void init();
    void cleanup();
    void bindMountIsCrossed_data();
    void bindMountIsCrossed();
    void readOnlyDiskIsRefused_data();
    void readOnlyDiskIsRefused();
    void fullDiskIsNamed_data();
    void fullDiskIsNamed();
    void readOnlyBackupFolderIsNamed();
    void acrossDisks_data();
    void acrossDisks();
    void failedAcrossDisksLeavesNothingBeside();

private:
    // Every cycle in this test writes kSaved. An empty backups string is passed to settingsFor
    // unchanged.
    CycleResult run(const QString& path, qint16 operation, const QString& backups = QString())
    {
        return runCycle(path, operation, saving(kSaved), settingsFor(m_appDir, backups));
    }
    // Checks shared by every failure case: the cycle failed, the message names the file and says
    // it was not changed, it gives a real reason rather than "Unknown error", the file's bytes are
    // unchanged, and no staging files remain in the program folder.
    void verifyFailedCleanly(const CycleResult& result, const QString& path, const QByteArray& before)
    {
        QCOMPARE(result.status, CycleStatus::Failed);
        QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
        QVERIFY2(!result.message.contains(QStringLiteral("Unknown error")), qPrintable(result.message));
        QCOMPARE(readFile(path), before);
        QCOMPARE(leftoverStaging(m_appDir), QStringList());
    }

    // Held by pointer so that init can make a new temporary tree for each test function and
    // cleanup can delete it.
    std::unique_ptr<QTemporaryDir> m_root;
    QString m_appDir;
};

void TestVolumes::init()
{
    // QTemporaryDir removes its tree when destroyed, so cleanup's reset deletes everything made
    // here.
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    const QDir root(m_root->path());
    for (const char* name : {"app", "player", "view", "backups"})
        QVERIFY(root.mkdir(QLatin1String(name)));
    m_appDir = root.filePath(QStringLiteral("app"));
    // The built gzip is copied under its own file name so that a cycle finds the compressor in the
    // program folder.
    QVERIFY(QFile::copy(builtGzip(), QDir(m_appDir).filePath(QFileInfo(builtGzip()).fileName())));
}

void TestVolumes::cleanup()
{
    m_root.reset();
}

void TestVolumes::bindMountIsCrossed_data()
{
    // Carried as int and cast to qint16 when the cycle is run.
    QTest::addColumn<int>("operation");
    QTest::newRow("load") << int(Operation::Load);
    QTest::newRow("save") << int(Operation::Save);
}

void TestVolumes::bindMountIsCrossed()
{
    // Same device number on both sides, yet rename refuses to cross.
    QFETCH(int, operation);
    const QDir root(m_root->path());
    // Player and view are the same folder through two paths, and rename between them fails.
    const Mount bind(root.filePath(QStringLiteral("player")), root.filePath(QStringLiteral("view")), nullptr, MS_BIND);
    QVERIFY(bind.ok());
    const QString path = root.filePath(QStringLiteral("view/slot.sgm"));
    // Written through view, the bytes land in player.
    QVERIFY(writeFile(path, compress(kState)));

    const CycleResult result = run(path, qint16(operation));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = kState;
    if (operation == Operation::Save)
        setCounters(expected, kSaved);
    QCOMPARE(decompress(readFile(path)), expected);
    // Hidden is included so that a leftover dot-file beside the save would also fail the test.
    QCOMPARE(QDir(root.filePath(QStringLiteral("view"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(m_appDir), QStringList());
}

void TestVolumes::readOnlyDiskIsRefused_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("says");
    QTest::newRow("load") << int(Operation::Load) << "Wallabrix rewrites a save state when it opens it";
    QTest::newRow("save") << int(Operation::Save) << "it is on a disk that cannot be written";
}

void TestVolumes::readOnlyDiskIsRefused()
{
    QFETCH(int, operation);
    QFETCH(QString, says);
    const QDir root(m_root->path());
    const QString path = root.filePath(QStringLiteral("view/slot.sgm"));
    // Written through player before view becomes read-only; player itself stays writable.
    QVERIFY(writeFile(root.filePath(QStringLiteral("player/slot.sgm")), compress(kState)));
    Mount bind(root.filePath(QStringLiteral("player")), root.filePath(QStringLiteral("view")), nullptr, MS_BIND);
    QVERIFY(bind.ok());
    QVERIFY(bind.makeReadOnly());
    // Read through the read-only view, which is the path the cycle is given.
    const QByteArray before = readFile(path);

    const CycleResult result = run(path, qint16(operation));

    verifyFailedCleanly(result, path, before);
    QVERIFY2(result.message.contains(says), qPrintable(result.message));
    // A read-only disk must not be reported in the wording that contains "does not let".
    QVERIFY2(!result.message.contains(QStringLiteral("does not let")), qPrintable(result.message));
}

void TestVolumes::fullDiskIsNamed_data()
{
    QTest::addColumn<Full>("full");
    QTest::newRow("the editor's folder") << Full::EditorsFolder;
    QTest::newRow("the player's folder") << Full::PlayersFolder;
    QTest::newRow("the backup folder") << Full::BackupFolder;
}

void TestVolumes::fullDiskIsNamed()
{
    QFETCH(Full, full);
    const QDir root(m_root->path());
    // The chosen folder is the one mounted as a 1 MiB disk below.
    const QString folder = root.filePath(full == Full::EditorsFolder ? QStringLiteral("app")
                                         : full == Full::PlayersFolder ? QStringLiteral("player")
                                                                       : QStringLiteral("backups"));
    // Room for gzip and the packed state, not for the unpacked one or a second copy.
    const QString keep = root.filePath(QStringLiteral("keep"));
    // The real folder is moved aside so the tmpfs can be mounted on an empty folder with the same
    // name. Its plain files, such as gzip in app, are then copied back onto the small disk.
    QVERIFY(QDir().rename(folder, keep));
    QVERIFY(root.mkdir(QFileInfo(folder).fileName()));
    const Mount disk(QStringLiteral("tmpfs"), folder, "tmpfs", 0, "size=1m");
    QVERIFY(disk.ok());
    for (const QString& name : QDir(keep).entryList(QDir::Files))
        QVERIFY(QFile::copy(QDir(keep).filePath(name), QDir(folder).filePath(name)));
    const QString path = root.filePath(QStringLiteral("player/slot.sgm"));
    QVERIFY(writeFile(path, compress(kState)));
    // The player's and the backup disks are filled to the last byte. The editor's disk keeps room
    // for the copy only.
    if (full != Full::EditorsFolder)
        QVERIFY(fill(folder));
    else // the copy fits, gzip's unpacked state does not
        QVERIFY(writeFile(QDir(folder).filePath(QStringLiteral("ballast")),
                          QByteArray(QStorageInfo(folder).bytesAvailable() - readFile(path).size() - 64 * 1024, 'b')));
    const QByteArray before = readFile(path);

    // A save, so every folder is written: the backup folder, the working files and the player's
    // file.
    const CycleResult result = run(path, Operation::Save, root.filePath(QStringLiteral("backups")));

    verifyFailedCleanly(result, path, before);
    // The message carries the system's own text for ENOSPC, in the local encoding.
    QVERIFY2(result.message.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(result.message));
    QVERIFY2(result.message.contains(QDir::toNativeSeparators(folder)), qPrintable(result.message));
    QVERIFY2(!result.message.contains(QStringLiteral("not a readable")), qPrintable(result.message));
    QVERIFY2(!result.message.contains(QStringLiteral("does not let")), qPrintable(result.message));
}

void TestVolumes::readOnlyBackupFolderIsNamed()
{
    const QDir root(m_root->path());
    const QString backups = root.filePath(QStringLiteral("backups"));
    // The folder is bound onto itself so that only this path becomes read-only.
    Mount frozen(backups, backups, nullptr, MS_BIND);
    QVERIFY(frozen.ok());
    QVERIFY(frozen.makeReadOnly());
    const QString path = root.filePath(QStringLiteral("player/slot.sgm"));
    QVERIFY(writeFile(path, compress(kState)));
    const QByteArray before = readFile(path);

    const CycleResult result = run(path, Operation::Save, backups);

    verifyFailedCleanly(result, path, before);
    // The folder that could not be made, and why: the disk, not the player.
    QVERIFY2(result.message.contains(QStringLiteral("the backup folder \"%1").arg(QDir::toNativeSeparators(backups))),
             qPrintable(result.message));
    // The reason is the system's EROFS text, in parentheses.
    QVERIFY2(result.message.contains(QStringLiteral("(%1)").arg(QString::fromLocal8Bit(std::strerror(EROFS)))),
             qPrintable(result.message));
}

void TestVolumes::acrossDisks_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("short name") << QStringLiteral("slot.sgm");
    // The longest names still save: the new file's temporary name beside it is short.
    QTest::newRow("250-byte name") << QString(246, QLatin1Char('n')) + QStringLiteral(".sgm");
}

void TestVolumes::acrossDisks()
{
    // The player's folder on a disk of its own: the new file and the backup
    // are written, not renamed or linked, across disks.
    QFETCH(QString, name);
    const QDir root(m_root->path());
    const QString folder = root.filePath(QStringLiteral("player"));
    // The player's folder is on its own 16 MiB disk, apart from the program folder and the
    // backups.
    const Mount disk(QStringLiteral("tmpfs"), folder, "tmpfs", 0, "size=16m");
    QVERIFY(disk.ok());
    const QString path = QDir(folder).filePath(name);
    QVERIFY(writeFile(path, compress(kState)));
    const QByteArray before = readFile(path);
    const QByteArray file = QFile::encodeName(path);
    // A mode and an extended attribute are set here so the checks below can show that the
    // rewritten file keeps them.
    QCOMPARE(::chmod(file.constData(), 0640), 0);
    const QByteArray tag("kept across disks");
    // Where user attributes are not supported, attributes stays false and that check is skipped.
    const bool attributes = ::setxattr(file.constData(), "user.wallabrix.test", tag.constData(), size_t(tag.size()), 0) == 0;
    const QString backups = root.filePath(QStringLiteral("backups"));

    const CycleResult result = run(path, Operation::Save, backups);

    QVERIFY2(result.ok(), qPrintable(result.message));
    QByteArray expected = kState;
    setCounters(expected, kSaved);
    QCOMPARE(decompress(readFile(path)), expected);
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{name});
    struct stat st {};
    QCOMPARE(::stat(file.constData(), &st), 0);
    // Masking with 07777 also compares the setuid, setgid and sticky bits.
    QCOMPARE(st.st_mode & 07777, mode_t(0640));
    if (attributes) {
        char value[64] = {};
        // getxattr returns -1 on failure. Clamping that to 0 gives an empty array, which then
        // fails to match the tag.
        const ssize_t n = ::getxattr(file.constData(), "user.wallabrix.test", value, sizeof value);
        QCOMPARE(QByteArray(value, int(qMax<ssize_t>(n, 0))), tag);
    }
    // The backup is a copy here, readable by the player alone, in a private folder.
    const QStringList copies = Backup::list(backups, path);
    QCOMPARE(copies.size(), 1);
    QCOMPARE(readFile(copies.first()), before);
    QCOMPARE(::stat(QFile::encodeName(copies.first()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0077, mode_t(0));
    // One link: the backup is a file of its own, not a second name for the player's file.
    QCOMPARE(st.st_nlink, nlink_t(1));
    QCOMPARE(::stat(QFile::encodeName(Backup::folderFor(backups, path)).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0700));
    QCOMPARE(leftoverStaging(m_appDir), QStringList());
}

void TestVolumes::failedAcrossDisksLeavesNothingBeside()
{
    // The new file is written beside the player's, then the backup fails:
    // what was written beside goes again.
    const QDir root(m_root->path());
    const QString folder = root.filePath(QStringLiteral("player"));
    const Mount disk(QStringLiteral("tmpfs"), folder, "tmpfs", 0, "size=16m");
    QVERIFY(disk.ok());
    const QString path = QDir(folder).filePath(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(path, compress(kState)));
    const QByteArray before = readFile(path);
    // A plain file stands where the backup folder would be made, so the backup step fails after
    // the new file is written.
    const QString notAFolder = root.filePath(QStringLiteral("backups/not a folder"));
    QVERIFY(writeFile(notAFolder, "a file where the backups would go"));

    const CycleResult result = run(path, Operation::Save, notAFolder);

    verifyFailedCleanly(result, path, before);
    QVERIFY2(result.message.contains(QStringLiteral("backup")), qPrintable(result.message));
    // Only the player's file remains: neither the new file nor a temporary name is left beside it.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{QStringLiteral("slot.sgm")});
}

int main(int argc, char* argv[])
{
    // Taken first, before the application object exists. A non-empty string names what is missing,
    // and the whole test is skipped with it.
    if (const QString missing = takeOwnMountNamespace(); !missing.isEmpty())
        return skipWholeTest("TestVolumes", missing);
    // A hand-written main is used so that the namespace step can run before QTest starts.
    QCoreApplication app(argc, argv);
    TestVolumes test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_volumes.moc"
