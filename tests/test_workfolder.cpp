// Where the working files and the lock go: the program's folder when it is
// marked as the player's own (a build, a portable copy), else a private
// per-user folder, made when a cycle first needs it.

#include "compressor/gzip.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "files/disk.h"
#include "files/staginglock.h"
#include "files/workfolder.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <optional>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace TestSupport;

namespace {

#ifdef Q_OS_UNIX
int modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}
#endif

// A program folder with the real gzip, a player's folder with one state, and
// a per-user cache whose folder for the editor does not exist yet.
struct Folders
{
    QTemporaryDir app, player, cache;
    QString appDir, state, perUser;

    bool make()
    {
        if (!makeAppDir(app) || !player.isValid() || !cache.isValid())
            return false;
        appDir = QFileInfo(app.path()).canonicalFilePath();
        state = QDir(QFileInfo(player.path()).canonicalFilePath()).filePath(QStringLiteral("slot.sgm"));
        perUser = QDir(QFileInfo(cache.path()).canonicalFilePath()).filePath(QStringLiteral("cache/wallabrix"));
        QByteArray raw = makeState();
        setByte(raw, Field::Level(4), 0);
        return writeFile(state, compress(raw));
    }

    bool markPortable() const
    {
        return writeFile(QDir(appDir).filePath(portableMarkerName()), "the player's own folder\n");
    }

    CycleSettings settings(const QString& workDir) const
    {
        CycleSettings s;
        s.appDir = appDir;
        s.workDir = workDir;
        return s;
    }
};

} // namespace

class TestWorkFolder : public QObject
{
    Q_OBJECT

private slots:
    void folderChoice_data();
    void folderChoice();
    void privateFolder_data();
    void privateFolder();
    void workingFilesWhereChosen_data();
    void workingFilesWhereChosen();
    void noWritableFolderFails();
#ifdef Q_OS_UNIX
    void heldFolderIsNoLink();
    void readStopsAtItsLimit();
    void placeNewFileNeverReplaces();
    void heldFolderKnowsWhenMoved();
    void swappedFolderIsCleanedWhereItWas_data();
    void swappedFolderIsCleanedWhereItWas();
#endif
};

enum class Marker { None, File, Folder };
Q_DECLARE_METATYPE(Marker)

void TestWorkFolder::folderChoice_data()
{
    QTest::addColumn<Marker>("marker");
    QTest::addColumn<bool>("writable"); // the program's folder
    QTest::addColumn<bool>("programFolder");
    QTest::newRow("build or portable copy: marker beside the program") << Marker::File << true << true;
    QTest::newRow("portable copy where it cannot write: per-user") << Marker::File << false << false;
    QTest::newRow("installed: no marker") << Marker::None << true << false;
    QTest::newRow("a folder named like the marker does not count") << Marker::Folder << true << false;
}

void TestWorkFolder::folderChoice()
{
    QFETCH(Marker, marker);
    QFETCH(bool, writable);
    QFETCH(bool, programFolder);
    Folders f;
    QVERIFY(f.make());
    if (marker == Marker::File)
        QVERIFY(f.markPortable());
    if (marker == Marker::Folder)
        QVERIFY(QDir(f.appDir).mkdir(portableMarkerName()));
    const QStringList before = entriesOf(f.appDir);
    std::optional<ImmutableFolder> frozen;
    if (!writable) {
        frozen.emplace(f.appDir);
        if (!frozen->works())
            QSKIP("chattr +i is not available here, so a folder cannot be made unwritable for root");
    }

    // The program's folder only when marked, and only when it takes a file.
    QCOMPARE(chooseWorkFolder(f.appDir, f.perUser), programFolder ? f.appDir : f.perUser);
    QCOMPARE(entriesOf(f.appDir), before);
    QVERIFY2(!QFileInfo::exists(f.perUser), "choosing makes nothing; the first cycle does");
    QVERIFY2(!QFileInfo::exists(QFileInfo(f.perUser).absolutePath()), "nor the per-user folder's parent");
}

enum class Found { Missing, Own, OtherUsers, Link, File };
Q_DECLARE_METATYPE(Found)

void TestWorkFolder::privateFolder_data()
{
    QTest::addColumn<Found>("found");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("refusal"); // what the player is told; empty when the folder is used

    QTest::newRow("missing: made private") << Found::Missing << 0 << QString();
    QTest::newRow("own, 0700") << Found::Own << 0700 << QString();
    QTest::newRow("own, 0777: repaired") << Found::Own << 0777 << QString();
    QTest::newRow("own, 0750: repaired") << Found::Own << 0750 << QString();
    QTest::newRow("another user's, 0700") << Found::OtherUsers << 0700
                                          << QStringLiteral("belongs to another user; remove it or make it yours");
    QTest::newRow("another user's, 0777") << Found::OtherUsers << 0777
                                          << QStringLiteral("belongs to another user; remove it or make it yours");
    QTest::newRow("a link to an own folder") << Found::Link << 0700
                                             << QStringLiteral("is a link, not a folder of its own; remove the link");
    QTest::newRow("a link to nothing") << Found::Link << 0
                                       << QStringLiteral("is a link, not a folder of its own; remove the link");
    QTest::newRow("a file") << Found::File << 0600 << QStringLiteral("is a file, not a folder; remove it");
}

void TestWorkFolder::privateFolder()
{
    QFETCH(Found, found);
    QFETCH(int, mode);
    QFETCH(QString, refusal);
#ifndef Q_OS_UNIX
    Q_UNUSED(found);
    Q_UNUSED(mode);
    Q_UNUSED(refusal);
    QSKIP("modes, owners and symbolic links: POSIX only");
#else
    Folders f;
    QVERIFY(f.make());
    const QByteArray path = QFile::encodeName(f.perUser);
    if (found != Found::Missing)
        QVERIFY(QDir().mkpath(QFileInfo(f.perUser).absolutePath()));
    if (found == Found::Own || found == Found::OtherUsers) {
        QVERIFY(QDir().mkdir(f.perUser));
        QCOMPARE(::chmod(path.constData(), mode_t(mode)), 0);
    }
    if (found == Found::OtherUsers) {
        if (::geteuid() != 0)
            QSKIP("only root can give a folder to another user");
        QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
    }
    QString elsewhere;
    if (found == Found::Link) {
        elsewhere = QFileInfo(f.perUser).absolutePath() + QStringLiteral("/elsewhere");
        // Mode 0: the link's target was never made.
        if (mode != 0)
            QVERIFY(QDir().mkdir(elsewhere));
        QVERIFY(QFile::link(elsewhere, f.perUser));
    }
    if (found == Found::File)
        QVERIFY(writeFile(f.perUser, "not a folder") && setMode(f.perUser, mode));

    const QString problem = readyWorkFolder(f.perUser, f.appDir);

    if (refusal.isEmpty()) {
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY(QFileInfo(f.perUser).isDir());
        QCOMPARE(modeOf(f.perUser), 0700);
        // A parent it made (as ~/.cache would be) is no more open than the folder.
        if (found == Found::Missing)
            QCOMPARE(modeOf(QFileInfo(f.perUser).absolutePath()), 0700);
        return;
    }
    // Names the folder and says what is wrong with it.
    const QString told = QStringLiteral("the working folder \"%1\" %2").arg(QDir::toNativeSeparators(f.perUser), refusal);
    QVERIFY2(problem.startsWith(told), qPrintable(problem));
    // Refused as found: neither taken over nor repaired.
    if (found == Found::OtherUsers || found == Found::File)
        QCOMPARE(modeOf(f.perUser), mode);
#endif
}

void TestWorkFolder::workingFilesWhereChosen_data()
{
    QTest::addColumn<bool>("portable");
    QTest::addColumn<int>("operation");
    // The installed program's folder is writable here, as /usr is for root:
    // it is still not used.
    QTest::newRow("portable program folder, load") << true << int(Operation::Load);
    QTest::newRow("portable program folder, save") << true << int(Operation::Save);
    QTest::newRow("installed, writable program folder, load") << false << int(Operation::Load);
    QTest::newRow("installed, writable program folder, save") << false << int(Operation::Save);
}

void TestWorkFolder::workingFilesWhereChosen()
{
    QFETCH(bool, portable);
    QFETCH(int, operation);
    Folders f;
    QVERIFY(f.make());
    if (portable)
        QVERIFY(f.markPortable());

    const QString work = chooseWorkFolder(f.appDir, f.perUser);
    QCOMPARE(work, portable ? f.appDir : f.perUser);
    const QString problem = readyWorkFolder(work, f.appDir);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    if (portable) {
        QVERIFY2(!QFileInfo::exists(f.perUser), "the per-user folder is made only when it is used");
#ifdef Q_OS_UNIX
        QCOMPARE(modeOf(f.appDir), modeOf(f.app.path())); // the program's folder is left as it is
#endif
    } else {
        QVERIFY(QFileInfo(f.perUser).isDir());
#ifdef Q_OS_UNIX // Windows gives a folder under the user's profile its owner's access alone
        QCOMPARE(modeOf(f.perUser), 0700);
#endif
    }

    // The lock lives in the chosen folder: holding it there keeps a cycle out.
    const QByteArray before = readFile(f.state);
    SaveValues values;
    values.counters = {QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5")};
    values.flags[Field::LevelFlag(4)] = true;
    {
        HeldLock held(QDir(work).filePath(lockName()));
        QCOMPARE(held.tryLock(), StagingLock::Result::Locked);
        const CycleResult busy = runCycle(f.state, qint16(operation), values, f.settings(work));
        QCOMPARE(busy.status, CycleStatus::Failed);
        QVERIFY2(busy.message.contains(QStringLiteral("another Wallabrix")), qPrintable(busy.message));
        QCOMPARE(readFile(f.state), before);
    }

    // Working files are cleared in the chosen folder, so a leftover there goes.
    QVERIFY(writeFile(QDir(work).filePath(QStringLiteral("sgm.sgd")), "left from a killed run"));
    const CycleResult result = runCycle(f.state, qint16(operation), values, f.settings(work));
    QVERIFY2(result.ok(), qPrintable(result.message));
    const QByteArray after = decompress(readFile(f.state));
    if (operation == Operation::Load) {
        QCOMPARE(result.loaded.value(Field::LivesRow), QStringLiteral("7"));
        QCOMPARE(result.loaded.value(Field::BoxesRow), QStringLiteral("199"));
        QCOMPARE(byteAt(after, Field::Level(4)), quint8(0));
    } else {
        QCOMPARE(byteAt(after, Field::Lives), quint8(3));
        QCOMPARE(byteAt(after, Field::Boxes), quint8(5));
        QCOMPARE(byteAt(after, Field::Level(4)), quint8(255));
    }
    QCOMPARE(entriesOf(f.appDir, {portableMarkerName()}), QStringList{compressorName()});
    if (!portable)
        QCOMPARE(entriesOf(f.perUser), QStringList());
}

void TestWorkFolder::noWritableFolderFails()
{
    Folders f;
    QVERIFY(f.make());
    const QString parent = QFileInfo(f.perUser).absolutePath();
    QVERIFY(QDir().mkpath(parent));
    const ImmutableFolder frozenApp(f.appDir);
    const ImmutableFolder frozenParent(parent);
    if (!frozenApp.works() || !frozenParent.works())
        QSKIP("chattr +i is not available here, so a folder cannot be made unwritable for root");

    const QString work = chooseWorkFolder(f.appDir, f.perUser);
    QCOMPARE(work, f.perUser);
    const QString problem = readyWorkFolder(work, f.appDir);
    // Which folder, and the system's words for why.
    QVERIFY2(problem.startsWith(QStringLiteral("the working folder \"%1\" could not be made (%2)")
                                    .arg(QDir::toNativeSeparators(f.perUser), QString::fromLocal8Bit(std::strerror(EPERM)))),
             qPrintable(problem));
    // A cycle run all the same fails on it and says where.
    const QByteArray before = readFile(f.state);
    const CycleResult result = runCycle(f.state, Operation::Load, {}, f.settings(work));

    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(result.message.contains(QDir::toNativeSeparators(f.perUser)), qPrintable(result.message));
    QVERIFY2(toldFileNotChanged(result.message, f.state), qPrintable(result.message));
    QCOMPARE(readFile(f.state), before);
    QCOMPARE(entriesOf(f.appDir), QStringList{compressorName()});
}

#ifdef Q_OS_UNIX
// The folder a cycle holds is never reached through a link, and the refusal
// says that it is one, not that it is no folder.
void TestWorkFolder::heldFolderIsNoLink()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir dir(root.path());
    QVERIFY(dir.mkdir(QStringLiteral("real")));
    const QString link = dir.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("real")), link));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("file")), "not a folder"));

    Disk::Folder held;
    QString why;
    QVERIFY(!held.open(link, false, &why));
    QCOMPARE(why, QStringLiteral("it is a link, not a folder of its own"));
    QVERIFY(!held.open(dir.filePath(QStringLiteral("file")), false, &why));
    QCOMPARE(why, QString::fromLocal8Bit(std::strerror(ENOTDIR)));
    QVERIFY(held.open(link, true, &why));
    QVERIFY(held.stillAt(&why));
}

// A file is read whole only up to the limit asked for: one byte more is refused.
void TestWorkFolder::readStopsAtItsLimit()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QByteArray bytes(100, 'x');
    QVERIFY(writeFile(QDir(root.path()).filePath(QStringLiteral("f")), bytes));
    Disk::Folder held;
    Disk::File file;
    QString why;
    QVERIFY(held.open(root.path(), true, &why));
    QVERIFY(held.openFile(QStringLiteral("f"), false, &file, &why));

    QByteArray read;
    QVERIFY(!file.readAll(&read, 99, &why));
    QCOMPARE(why, QStringLiteral("it is larger than 99 bytes"));
    QVERIFY2(file.readAll(&read, 100, &why), qPrintable(why));
    QCOMPARE(read, bytes);
}

// A new file takes a name only where nothing has it.
void TestWorkFolder::placeNewFileNeverReplaces()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir dir(root.path());
    QVERIFY(writeFile(dir.filePath(QStringLiteral("new")), "new"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("taken")), "someone's"));
    QString why;

    QVERIFY(!Disk::placeNewFile(dir.filePath(QStringLiteral("new")), dir.filePath(QStringLiteral("taken")), &why));
    QVERIFY2(!why.isEmpty(), "no reason given");
    QCOMPARE(readFile(dir.filePath(QStringLiteral("taken"))), QByteArray("someone's"));
    QVERIFY2(Disk::placeNewFile(dir.filePath(QStringLiteral("new")), dir.filePath(QStringLiteral("free")), &why),
             qPrintable(why));
    QCOMPARE(entriesOf(dir.path()), (QStringList{QStringLiteral("free"), QStringLiteral("taken")}));
}

// What a cycle asks after each compressor run: whether its folder's path
// still leads to the folder it holds.
void TestWorkFolder::heldFolderKnowsWhenMoved()
{
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QDir dir(root.path());
    const QString real = dir.filePath(QStringLiteral("real"));
    const QString moved = dir.filePath(QStringLiteral("moved"));
    QVERIFY(dir.mkdir(QStringLiteral("real")));
    Disk::Folder held;
    QString why;
    QVERIFY2(held.open(real, false, &why), qPrintable(why));
    QVERIFY(held.stillAt(&why));

    QVERIFY(dir.rename(QStringLiteral("real"), QStringLiteral("moved")));
    QVERIFY(!held.stillAt(&why)); // moved away
    QVERIFY(dir.mkdir(QStringLiteral("real")));
    QVERIFY(!held.stillAt(&why)); // another folder in its place
    QVERIFY(dir.rmdir(QStringLiteral("real")));
    QVERIFY(QFile::link(moved, real));
    QVERIFY(!held.stillAt(&why)); // a link to it in its place
    QVERIFY(QFile::remove(real));
    QVERIFY(dir.rename(QStringLiteral("moved"), QStringLiteral("real")));
    QVERIFY(held.stillAt(&why)); // back where it was
    QCOMPARE(why, QString()); // none of it was a failure
}

// The working folder swapped for a link while the compressor runs: the
// player is told so, whatever the compressor then says; the working files
// are removed from the folder the cycle used, and nothing in the folder the
// link leads to is touched, whatever its names.
void TestWorkFolder::swappedFolderIsCleanedWhereItWas_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<int>("status"); // the compressor's, after the swap
    QTest::newRow("open, the compressor fails") << int(Operation::Load) << 1;
    QTest::newRow("open, the compressor succeeds") << int(Operation::Load) << 0;
    QTest::newRow("save, the compressor fails") << int(Operation::Save) << 1;
    QTest::newRow("save, the compressor succeeds") << int(Operation::Save) << 0;
}

void TestWorkFolder::swappedFolderIsCleanedWhereItWas()
{
    QFETCH(int, operation);
    QFETCH(int, status);
    Folders f;
    QVERIFY(f.make());
    const QString work = f.perUser;
    QVERIFY(readyWorkFolder(work, f.appDir).isEmpty());
    const QString moved = work + QStringLiteral(".moved");
    const QString other = QFileInfo(f.cache.path()).canonicalFilePath() + QStringLiteral("/other");
    const QStringList names = stagingNames() << lockName();
    // Swapped as it packs, once it has done its work.
    QString script = QStringLiteral(
        "#!/bin/sh\n"
        "[ \"$1\" = -1 ] || exec %1 \"$@\"\n"
        "%1 \"$@\"\n"
        "mv %2 %3 && mkdir %4 && for n in %5; do printf mine > %4/$n; done && ln -s %4 %2\n"
        "echo 'gzip: stopped here' >&2\n"
        "exit %6\n");
    script = script.arg(QString::fromUtf8(shellQuoted(builtGzip())), QString::fromUtf8(shellQuoted(work)),
                        QString::fromUtf8(shellQuoted(moved)), QString::fromUtf8(shellQuoted(other)), names.join(u' '))
                 .arg(status);
    QVERIFY(QFile::remove(GZIP::compressorPath(f.appDir)));
    QVERIFY(writeExecutable(GZIP::compressorPath(f.appDir), script.toUtf8()));
    const QByteArray before = readFile(f.state);

    const CycleResult result = runCycle(f.state, qint16(operation), {}, f.settings(work));

    QCOMPARE(result.status, CycleStatus::Failed);
    QCOMPARE(result.message, QStringLiteral("Could not %1 \"%2\": the editor's working folder \"%3\" was moved or "
                                            "replaced while it was in use.\n\n"
                                            "The file was not changed.")
                                 .arg(operation == Operation::Save ? QStringLiteral("save") : QStringLiteral("open"),
                                      f.state, work));
    QCOMPARE(readFile(f.state), before);
    QVERIFY(QFileInfo(work).isSymLink());
    QStringList untouched = names;
    untouched.sort();
    QCOMPARE(entriesOf(other), untouched);
    for (const QString& name : names)
        QCOMPARE(readFile(QDir(other).filePath(name)), QByteArray("mine"));
    // Nothing is left where the cycle worked: not even its lock.
    QCOMPARE(entriesOf(moved), QStringList());
}
#endif

QTEST_GUILESS_MAIN(TestWorkFolder)
#include "test_workfolder.moc"
