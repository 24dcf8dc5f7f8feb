// Open and Save on the file systems players carry saves on: FAT, exFAT and
// NTFS, each an image mounted through its FUSE program, in a mount namespace
// of this test's own. Without root, FUSE or such a namespace the whole test
// is skipped.

#include "files/backup.h"
#include "files/disk.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "mountnamespace.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Formatting and FUSE programs live in sbin, which a plain user's PATH lacks.
QString program(const QString& name)
{
    const QString found = QStandardPaths::findExecutable(name);
    return found.isEmpty() ? QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                           : found;
}

// Runs a program to its end; what went wrong, or nothing.
QString runToEnd(const QStringList& command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program(command.first()), command.mid(1));
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QStringLiteral("%1 failed: %2")
            .arg(command.join(QLatin1Char(' ')), QString::fromLocal8Bit(process.readAll()));
    return QString();
}

bool mountedAt(const QString& target)
{
    struct stat at {}, above {};
    return ::stat(QFile::encodeName(target).constData(), &at) == 0
        && ::stat(QFile::encodeName(QFileInfo(target).absolutePath()).constData(), &above) == 0 && at.st_dev != above.st_dev;
}

// A loop device over an image, for a FUSE program that mounts only block
// devices; detached by the kernel once the last user has closed it.
class LoopDevice
{
public:
    ~LoopDevice()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    QString attach(const QString& image)
    {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int backing = ::open(QFile::encodeName(image).constData(), O_RDWR | O_CLOEXEC);
        QString why;
        // Another process may take the free device between asking and taking.
        for (int attempt = 0; control >= 0 && backing >= 0 && m_fd < 0 && attempt < 8; ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0)
                break;
            m_path = QStringLiteral("/dev/loop%1").arg(number);
            m_fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_CLOEXEC);
            if (m_fd < 0)
                break;
            loop_config config {};
            config.fd = __u32(backing);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(m_fd, LOOP_CONFIGURE, &config) != 0) {
                const int error = errno;
                ::close(m_fd);
                m_fd = -1;
                errno = error;
                if (error != EBUSY)
                    break;
            }
        }
        if (m_fd < 0)
            why = QStringLiteral("no loop device for %1 (%2)").arg(image, QString::fromLocal8Bit(std::strerror(errno)));
        if (control >= 0)
            ::close(control);
        if (backing >= 0)
            ::close(backing);
        return why;
    }
    QString path() const { return m_path; }

private:
    int m_fd = -1;
    QString m_path;
};

// A file system mounted by its FUSE program, kept in the foreground so that
// its end can be waited for; it ends with this test even when the test dies.
class FuseMount
{
public:
    ~FuseMount() { unmount(); }
    QString mount(const QStringList& command, const QString& source, const QString& target, const QString& log)
    {
        m_target = target;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(log, QIODevice::Append);
        m_process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        m_process.start(program(command.first()), command.mid(1) + QStringList{source, target});
        const QDeadlineTimer deadline(10000);
        while (!mountedAt(target)) {
            if (m_process.state() == QProcess::NotRunning || deadline.hasExpired())
                return QStringLiteral("%1 did not mount %2: %3")
                    .arg(command.first(), source, QString::fromLocal8Bit(readFile(log).right(2000)));
            m_process.waitForFinished(20);
        }
        return QString();
    }
    // Unmounts and waits until the FUSE program has ended.
    QString unmount()
    {
        if (m_target.isEmpty())
            return QString();
        const QByteArray target = QFile::encodeName(m_target);
        QString why;
        // Not a mount point any more (EINVAL): its program unmounted it, or never mounted it.
        if (::umount2(target.constData(), 0) != 0 && errno != EINVAL) {
            why = QStringLiteral("%1 could not be unmounted (%2)")
                      .arg(m_target, QString::fromLocal8Bit(std::strerror(errno)));
            ::umount2(target.constData(), MNT_DETACH);
        }
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(10000)) {
            why += QStringLiteral(" %1 did not end after the unmount").arg(m_process.program());
            m_process.kill();
            m_process.waitForFinished(10000);
        }
        return why;
    }

private:
    QProcess m_process;
    QString m_target;
};

const QByteArray kState = makeState(442368); // as large as a real one

} // namespace

class TestFilesystems : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void cycleOnVolume_data();
    void cycleOnVolume();
    void workingFolderOnFat();
    void goneFileMadeAnewOnFat();

private:
    // An 8 MiB FAT16 card mounted through fusefat at volume/; what went wrong, or nothing.
    QString mountFat()
    {
        const QString image = QDir(m_root->path()).filePath(QStringLiteral("card.img"));
        QFile card(image);
        if (!card.open(QIODevice::WriteOnly) || !card.resize(qint64(8) << 20))
            return card.errorString();
        card.close();
        const QString why = runToEnd({QStringLiteral("mkfs.fat"), QStringLiteral("-F"), QStringLiteral("16"),
                                      QStringLiteral("-s"), QStringLiteral("1"), image});
        return why.isEmpty() ? mountVolume({QStringLiteral("fusefat"), QStringLiteral("-f"), QStringLiteral("-s"),
                                            QStringLiteral("-o"), QStringLiteral("rw+")})
                             : why;
    }
    QString mountVolume(const QStringList& mounter)
    {
        const QDir root(m_root->path());
        return m_volume->mount(mounter, m_loop ? m_loop->path() : root.filePath(QStringLiteral("card.img")),
                               root.filePath(QStringLiteral("volume")), root.filePath(QStringLiteral("fuse.log")));
    }

    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<LoopDevice> m_loop;
    std::unique_ptr<FuseMount> m_volume;
    QString m_appDir;
};

void TestFilesystems::init()
{
    m_root = std::make_unique<QTemporaryDir>();
    QVERIFY(m_root->isValid());
    const QDir root(m_root->path());
    for (const char* name : {"app", "backups", "volume"})
        QVERIFY(root.mkdir(QLatin1String(name)));
    m_appDir = root.filePath(QStringLiteral("app"));
    QVERIFY(QFile::copy(builtGzip(), QDir(m_appDir).filePath(QFileInfo(builtGzip()).fileName())));
    m_volume = std::make_unique<FuseMount>();
}

void TestFilesystems::cleanup()
{
    const QString why = m_volume ? m_volume->unmount() : QString();
    m_volume.reset();
    m_loop.reset();
    m_root.reset();
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestFilesystems::cycleOnVolume_data()
{
    QTest::addColumn<QStringList>("format");  // the image's path follows
    QTest::addColumn<QStringList>("mounter"); // in the foreground; the image (or its device) and mount point follow
    QTest::addColumn<bool>("blockDevice");
    QTest::addColumn<int>("mebibytes");
    QTest::addColumn<QString>("packages");
    QTest::addColumn<int>("operation");
    struct Medium
    {
        const char* name;
        QStringList format;
        QStringList mounter;
        bool blockDevice;
        int mebibytes;
        QString packages;
    };
    // FAT32 as SD cards come; its fewest clusters need 33 MiB. Every program
    // serves one request at a time, in order (exfat-fuse and ntfs-3g always
    // do): the replaced file, which FUSE hides while the cycle holds it open,
    // is gone before the folder is listed. exfat-fuse stays in the foreground
    // only with -d, and run by root it mounts only block devices.
    const Medium media[] = {
        {"FAT16", {"mkfs.fat", "-F", "16", "-s", "1"}, {"fusefat", "-f", "-s", "-o", "rw+"}, false, 8, "dosfstools fusefat"},
        {"FAT32", {"mkfs.fat", "-F", "32", "-s", "1"}, {"fusefat", "-f", "-s", "-o", "rw+"}, false, 34, "dosfstools fusefat"},
        {"exFAT", {"mkfs.exfat"}, {"mount.exfat-fuse", "-d"}, true, 8, "exfatprogs exfat-fuse"},
        {"NTFS", {"mkfs.ntfs", "-F", "-f", "-q"}, {"ntfs-3g", "-o", "no_detach"}, false, 8, "ntfs-3g"},
    };
    for (const Medium& medium : media) {
        for (const auto& [verb, operation] : {std::pair{"open", Operation::Load}, std::pair{"save", Operation::Save}})
            QTest::addRow("%s %s", medium.name, verb) << medium.format << medium.mounter << medium.blockDevice
                                                      << medium.mebibytes << medium.packages << int(operation);
    }
}

void TestFilesystems::cycleOnVolume()
{
    QFETCH(QStringList, format);
    QFETCH(QStringList, mounter);
    QFETCH(bool, blockDevice);
    QFETCH(int, mebibytes);
    QFETCH(QString, packages);
    QFETCH(int, operation);
    if (program(format.first()).isEmpty() || program(mounter.first()).isEmpty())
        QSKIP(qPrintable(QStringLiteral("%1 or %2 is missing (Debian packages: %3)")
                             .arg(format.first(), mounter.first(), packages)));
    if (blockDevice && !QFileInfo::exists(QStringLiteral("/dev/loop-control")))
        QSKIP(qPrintable(QStringLiteral("%1 mounts only block devices, and there are no loop devices here")
                             .arg(mounter.first())));

    const QDir root(m_root->path());
    const QString image = root.filePath(QStringLiteral("card.img"));
    QFile card(image);
    QVERIFY(card.open(QIODevice::WriteOnly) && card.resize(qint64(mebibytes) << 20));
    card.close();
    QString why = runToEnd(format + QStringList{image});
    QVERIFY2(why.isEmpty(), qPrintable(why));
    if (blockDevice) {
        m_loop = std::make_unique<LoopDevice>();
        why = m_loop->attach(image);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }
    why = mountVolume(mounter);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QString folder = root.filePath(QStringLiteral("volume/saves"));
    QVERIFY(QDir().mkdir(folder));
    const QString path = QDir(folder).filePath(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(path, compress(kState)));
    // A time the file system can store exactly (FAT: even seconds), long past.
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1262304000, Qt::UTC);
    const struct timespec times[2] = {{stamp.toSecsSinceEpoch(), 0}, {stamp.toSecsSinceEpoch(), 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
    QCOMPARE(QFileInfo(path).lastModified().toUTC(), stamp);
    const QByteArray before = readFile(path);
    const QString backups = root.filePath(QStringLiteral("backups"));

    const CounterBytes saved{9, 8, 7};
    const CycleResult result = runCycle(path, qint16(operation), saving(saved), settingsFor(m_appDir, backups));

    QVERIFY2(result.ok(), qPrintable(result.message));
    if (operation == Operation::Load) // makeState's counters
        QCOMPARE(result.loaded, counterTexts(kMadeCounters));
    QCOMPARE(entriesOf(folder), QStringList{QStringLiteral("slot.sgm")});
    // As the player finds the card when it is next put in.
    why = m_volume->unmount();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY(!mountedAt(root.filePath(QStringLiteral("volume"))));
    why = mountVolume(mounter);
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QByteArray expected = kState;
    if (operation == Operation::Save)
        setCounters(expected, saved);
    QCOMPARE(decompress(readFile(path)), expected);
    // An open leaves the file's time as it was, whatever the rename did to it.
    if (operation == Operation::Load)
        QCOMPARE(QFileInfo(path).lastModified().toUTC(), stamp);
    QCOMPARE(entriesOf(folder), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(m_appDir), QStringList());
    // An open writes the state back in gzip's own packing, so it keeps the version it replaced too.
    const QStringList copies = Backup::list(backups, path);
    QCOMPARE(copies.size(), 1);
    QCOMPARE(readFile(copies.first()), before);
}

// The working folder on a FAT card through FUSE, which puts small writes
// after a seek in the wrong place: a save that goes wrong there names what
// was seen, never the compressor, and leaves the file as it was.
void TestFilesystems::workingFolderOnFat()
{
    if (program(QStringLiteral("mkfs.fat")).isEmpty() || program(QStringLiteral("fusefat")).isEmpty())
        QSKIP("mkfs.fat or fusefat is missing (Debian packages: dosfstools fusefat)");
    const QString why = mountFat();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QDir root(m_root->path());
    const QString work = root.filePath(QStringLiteral("volume/work"));
    QVERIFY(QDir().mkdir(work));
    // Bytes that differ from their neighbours: a misplaced write shows.
    QByteArray state = makeState(442368);
    for (qsizetype i = Field::MinimumSize; i < state.size(); ++i)
        state[i] = char(i * 7);
    const QString path = root.filePath(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(path, compress(state)));
    const QByteArray before = readFile(path);
    CycleSettings settings = settingsFor(m_appDir, QString());
    settings.workDir = work;

    const CycleResult result = runCycle(path, Operation::Save, saving({9, 8, 7}), settings);

    if (result.ok()) {
        setCounters(state, {9, 8, 7});
        QCOMPARE(decompress(readFile(path)), state);
    } else {
        QVERIFY2(result.message.contains(QStringLiteral("the unpacked save state \"%1/sgm\" read back differs from "
                                                        "what Wallabrix wrote into it, first at byte ")
                                             .arg(work)),
                 qPrintable(result.message));
        QVERIFY2(!result.message.contains(QStringLiteral("did not pack")), qPrintable(result.message));
        QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
        QCOMPARE(readFile(path), before);
    }
    QCOMPARE(leftoverStaging(work), QStringList());
}

// A FAT card can neither refuse a replace in a rename nor give a file a
// second name: a file that is gone is still made anew from its version.
void TestFilesystems::goneFileMadeAnewOnFat()
{
    if (program(QStringLiteral("mkfs.fat")).isEmpty() || program(QStringLiteral("fusefat")).isEmpty())
        QSKIP("mkfs.fat or fusefat is missing (Debian packages: dosfstools fusefat)");
    const QString why = mountFat();
    QVERIFY2(why.isEmpty(), qPrintable(why));
    const QDir root(m_root->path());
    const QString path = root.filePath(QStringLiteral("volume/slot.sgm"));
    const QString backups = root.filePath(QStringLiteral("backups"));
    const QString copies = Backup::folderFor(backups, path);
    QVERIFY(QDir().mkpath(copies));
    const QByteArray version = compress(kState);
    QVERIFY(writeFile(QDir(copies).filePath(QStringLiteral("000001-20261214T200000Z.sgm")), version));

    const CycleResult made = restoreVersion(path, 1, settingsFor(m_appDir, backups));
    QVERIFY2(made.ok(), qPrintable(made.message));
    QCOMPARE(readFile(path), version);
    QCOMPARE(entriesOf(root.filePath(QStringLiteral("volume"))), QStringList{QStringLiteral("slot.sgm")});

    // Only where nothing has taken the name: here the file made just now.
    QCOMPARE(QFile::remove(QDir(copies).filePath(QStringLiteral("000001-20261214T200000Z.sgm"))), true);
    QString said;
    const QString from = root.filePath(QStringLiteral("volume/other.sgm"));
    QVERIFY(writeFile(from, "another"));
    QVERIFY(!Disk::placeNewFile(from, path, &said));
    QCOMPARE(said, QString::fromLocal8Bit(std::strerror(EEXIST)));
    QCOMPARE(readFile(path), version);
}

namespace {

// Why this machine offers no FUSE, or an empty string.
QString fuseMissing()
{
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0)
        return QStringLiteral("FUSE is not available here: /dev/fuse (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fuse);
    return {};
}

} // namespace

int main(int argc, char* argv[])
{
    QString missing = takeOwnMountNamespace();
    if (missing.isEmpty())
        missing = fuseMissing();
    if (!missing.isEmpty())
        return skipWholeTest("TestFilesystems", missing);
    QCoreApplication app(argc, argv);
    TestFilesystems test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_filesystems.moc"
