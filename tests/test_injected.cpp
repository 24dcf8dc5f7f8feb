// Every error path of the core's own system calls on Linux, reached by
// making the call fail: the cycle runs in a process of its own (the cycle
// runner) under strace, which fails the chosen call with the error the system
// gives there. A row names its call by what strace shows of it, not by a
// number: an unfaulted run of the same scene counts where it comes, so a row
// does not shift when Qt or the C library make a call more or fewer. The
// same way, strace can stop the runner just after a chosen call, so that a
// test changes a file under it at that very point.

#include "files/backup.h"
#include "files/staginglock.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

enum class Scene {
    Plain,          // slot.sgm, 0644, alone in its folder; working files beside the editor; no backups
    Backups,        // backups kept, as a second hard link on the file's own disk
    CopiedBackups,  // backups kept as copies: the link is refused, as across disks (EXDEV)
    OpenBackups,    // backups kept; the file's backup folder is there already, open to others
    WorkFolder,     // working files in a per-user folder that is not there yet, nor its parent
    OpenWorkFolder, // that folder there already, open to others
    Named,          // the folder makes no unnamed files (O_TMPFILE): the new version is made under a name
    Attributes,     // the file has an extended attribute and an access list (ACL)
    InheritedAcl,   // the folder's default ACL gives a new file an access list the player's file lacks
    OtherOwner,     // the file belongs to another user and group
    Leftovers,      // a killed write's file beside the player's (and an older editor's, whose process is
                    // init's number: alive), an old working file beside the editor
    DiedSave,       // backups kept; a save that died after its backup left a second link to the file there
    NoSwap,         // the player's folder cannot swap two names in one step (EINVAL): the new version is renamed
};

// Which call fails: the nth call of syscall whose strace line shows `shows`,
// and with times > 1 as many of its calls from there, every step-th.
struct Which
{
    QString shows;
    int nth = 1;
    int times = 1;
    int step = 1;
};

// A fault a scene always has: it is what makes the scene.
struct Fault
{
    QString syscall;
    QString error;
    Which which;
};

QList<Fault> faultsOf(Scene scene)
{
    switch (scene) {
    case Scene::CopiedBackups: return {{QStringLiteral("linkat"), QStringLiteral("EXDEV"), {QStringLiteral("\"%BACKUPS%/")}}};
    case Scene::Named: return {{QStringLiteral("openat"), QStringLiteral("EOPNOTSUPP"), {QStringLiteral("O_TMPFILE")}}};
    case Scene::NoSwap: return {{QStringLiteral("renameat2"), QStringLiteral("EINVAL"), {QStringLiteral("RENAME_EXCHANGE")}}};
    default: return {};
    }
}

// One call as strace -f -y wrote it; an unfinished call gets its resumed end.
struct Call
{
    qint64 pid = 0;
    QString name;
    QString line;
};

QList<Call> callsIn(const QByteArray& log)
{
    static const QRegularExpression started(QStringLiteral("^(?:(\\d+) +)?([a-z0-9_]+)\\((.*)$"));
    static const QRegularExpression resumed(QStringLiteral("^(?:(\\d+) +)?<\\.\\.\\. ([a-z0-9_]+) resumed>(.*)$"));
    QList<Call> calls;
    QMap<qint64, qsizetype> unfinished;
    for (const QByteArray& raw : log.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (const QRegularExpressionMatch m = started.match(line); m.hasMatch()) {
            const qint64 pid = m.captured(1).toLongLong();
            calls.append({pid, m.captured(2), line});
            if (line.endsWith(QLatin1String("<unfinished ...>")))
                unfinished[pid] = calls.size() - 1;
        } else if (const QRegularExpressionMatch r = resumed.match(line); r.hasMatch()) {
            const qint64 pid = r.captured(1).toLongLong();
            if (unfinished.contains(pid))
                calls[unfinished.take(pid)].line += r.captured(3);
        }
    }
    return calls;
}

// The path strace -y shows for a call's first descriptor: "read(7</a/b>, ..." gives /a/b.
QString firstPath(const QString& line)
{
    static const QRegularExpression fd(QStringLiteral("^(?:\\d+ +)?[a-z0-9_]+\\(\\d+<([^>]*)>(\\(deleted\\))?"));
    const QRegularExpressionMatch m = fd.match(line);
    return m.hasMatch() && m.captured(2).isEmpty() ? m.captured(1) : QString();
}

struct Outcome
{
    int exitCode = -1;
    QString out;
    QString said; // the runner's standard error, less what a coverage build adds
    QByteArray log;
};

// The extended attributes of a file, its access list among them.
QMap<QByteArray, QByteArray> attributesOf(const QString& path)
{
    QMap<QByteArray, QByteArray> attributes;
    const QByteArray file = QFile::encodeName(path);
    QByteArray names(4096, '\0');
    const ssize_t size = ::llistxattr(file.constData(), names.data(), size_t(names.size()));
    for (const QByteArray& name : names.left(qMax<ssize_t>(size, 0)).split('\0')) {
        if (name.isEmpty())
            continue;
        QByteArray value(4096, '\0');
        const ssize_t got = ::lgetxattr(file.constData(), name.constData(), value.data(), size_t(value.size()));
        attributes.insert(name, value.left(qMax<ssize_t>(got, 0)));
    }
    return attributes;
}

// One scene made afresh: the editor's folder, the player's, the backups, and
// the working folder where the scene has one of its own.
class Stage
{
public:
    // False with why when the machine cannot give the scene.
    bool make(Scene scene, QString* skip)
    {
        if (!fx.reset() || !home.isValid())
            return false;
        path = fx.player(QStringLiteral("slot.sgm"));
        if (!fx.putState(path, makeState()) || !setMode(path, 0644))
            return false;
        homeDir = QFileInfo(home.path()).canonicalFilePath();
        switch (scene) {
        case Scene::Backups:
        case Scene::CopiedBackups:
            backupRoot = fx.backupRoot;
            break;
        case Scene::OpenBackups:
            backupRoot = fx.backupRoot;
            if (!QDir().mkpath(backups()) || !setMode(backups(), 0755))
                return false;
            break;
        case Scene::WorkFolder:
            workDir = QDir(homeDir).filePath(QStringLiteral("cache/wallabrix"));
            break;
        case Scene::OpenWorkFolder:
            workDir = QDir(homeDir).filePath(QStringLiteral("wallabrix"));
            if (!QDir().mkpath(workDir) || !setMode(workDir, 0755))
                return false;
            break;
        case Scene::Attributes: {
            const QByteArray tag("kept across saves");
            const QString setfacl = QStandardPaths::findExecutable(QStringLiteral("setfacl"));
            if (::setxattr(QFile::encodeName(path).constData(), "user.wallabrix.test", tag.constData(),
                           size_t(tag.size()), 0) != 0 || setfacl.isEmpty()) {
                *skip = QStringLiteral("needs extended attributes here and setfacl (package acl)");
                return false;
            }
            if (QProcess::execute(setfacl, {QStringLiteral("-m"), QStringLiteral("u:65534:rw"), path}) != 0)
                return false;
            break;
        }
        case Scene::InheritedAcl: {
            const QString setfacl = QStandardPaths::findExecutable(QStringLiteral("setfacl"));
            if (setfacl.isEmpty()) {
                *skip = QStringLiteral("needs setfacl (package acl)");
                return false;
            }
            if (QProcess::execute(setfacl, {QStringLiteral("-d"), QStringLiteral("-m"), QStringLiteral("u:65534:rw"),
                                            fx.playerDir}) != 0)
                return false;
            break;
        }
        case Scene::OtherOwner:
            if (::geteuid() != 0) {
                *skip = QStringLiteral("only root can give the file to another user");
                return false;
            }
            if (::chown(QFile::encodeName(path).constData(), 65534, 65534) != 0)
                return false;
            break;
        case Scene::Leftovers:
            if (!writeFile(fx.player(QStringLiteral(".wallabrix-0123abcd.tmp")), "a killed write")
                || !writeFile(fx.player(QStringLiteral(".slot.sgm.wallabrix-1-1")), "an older editor's write")
                || !writeFile(fx.staging(QStringLiteral("sgm.gz")), "an old working file"))
                return false;
            break;
        case Scene::DiedSave:
            backupRoot = fx.backupRoot;
            if (!QDir().mkpath(backups())
                || !hardLink(path, QDir(backups()).filePath(QStringLiteral("000001-20200101T000000Z.sgm"))))
                return false;
            break;
        case Scene::Plain:
        case Scene::Named:
        case Scene::NoSwap:
            break;
        }
        before = readFile(path);
        if (::stat(QFile::encodeName(path).constData(), &seen) != 0)
            return false;
        attributes = attributesOf(path);
        entries = entriesOf(fx.playerDir);
        copies = backupRoot.isEmpty() ? QStringList() : Backup::list(backupRoot, path);
        return true;
    }

    // Every folder of the scene, and all in them, given to uid: the runner
    // then runs as that user (strace -u).
    bool giveTo(uid_t uid) const
    {
        for (const QString& folder : {fx.appDir, fx.playerDir, fx.backupRoot, homeDir}) {
            if (QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("%1:%1").arg(uid), folder}) != 0)
                return false;
        }
        return true;
    }

    QString work() const { return workDir.isEmpty() ? fx.appDir : workDir; }
    // Longest first: a place may lie inside another.
    QList<std::pair<QString, QString>> places() const
    {
        return {{QStringLiteral("%BACKUPS%"), backups()}, {QStringLiteral("%FILE%"), path},
                {QStringLiteral("%WORK%"), work()},       {QStringLiteral("%PLAYER%"), fx.playerDir},
                {QStringLiteral("%APP%"), fx.appDir},     {QStringLiteral("%HOME%"), homeDir}};
    }
    QString backups() const { return Backup::folderFor(fx.backupRoot, path); }

    // The scene's paths in text, and back: %FILE% the player's file,
    // %PLAYER% its folder, %APP% the editor's, %WORK% the working folder,
    // %HOME% the one that holds a per-user working folder, %BACKUPS% the file's backup folder.
    QString expand(QString text) const
    {
        for (const auto& [name, value] : places())
            text.replace(name, value);
        return text;
    }
    QString relative(QString text) const
    {
        for (const auto& [name, value] : places())
            text.replace(value, name);
        return text;
    }

    // The cycle runner under strace with these options. With whenStopped,
    // the options stop the runner with SIGSTOP: whenStopped is called while
    // it stands still, and the runner is then let go on.
    Outcome run(qint16 operation, const QStringList& options, const std::function<void()>& whenStopped = {}) const
    {
        const QString log = QDir(scratch.path()).filePath(QStringLiteral("calls"));
        QFile::remove(log);
        QProcess runner;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The system's words in English, as the rows hold them; no leak check under ptrace.
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        runner.setProcessEnvironment(environment);
        // strace tells of the stop only when it shows that signal.
        const QString signalsShown = whenStopped ? QStringLiteral("signal=SIGSTOP") : QStringLiteral("signal=none");
        runner.start(QStandardPaths::findExecutable(QStringLiteral("strace")),
                     QStringList{QStringLiteral("-qqq"), QStringLiteral("-y"), QStringLiteral("-e"), signalsShown,
                                 QStringLiteral("-o"), log}
                         + options
                         + QStringList{QStringLiteral(CYCLE_RUNNER)}
                         + RunnerCall{fx.appDir, path, operation, counterTexts({9, 8, 7}), backupRoot, workDir}.arguments());
        Outcome outcome;
        QDeadlineTimer deadline(120000);
        bool stopSeen = !whenStopped;
        while (!runner.waitForFinished(stopSeen ? int(deadline.remainingTime()) : 20)) {
            if (deadline.hasExpired() || runner.state() == QProcess::NotRunning) {
                runner.kill();
                runner.waitForFinished();
                return outcome;
            }
            if (!stopSeen && readFile(log).contains("--- stopped by SIGSTOP ---")) {
                stopSeen = true;
                whenStopped();
                // strace's only child is the runner.
                const qint64 traced = runner.processId();
                const pid_t stopped = pid_t(readFile(QStringLiteral("/proc/%1/task/%1/children").arg(traced)).trimmed().toInt());
                if (stopped <= 0 || ::kill(stopped, SIGCONT) != 0)
                    runner.kill();
            }
        }
        outcome.exitCode = runner.exitStatus() == QProcess::NormalExit ? runner.exitCode() : -1;
        outcome.out = QString::fromLocal8Bit(runner.readAllStandardOutput()).trimmed();
        QStringList said;
        for (const QString& line : QString::fromLocal8Bit(runner.readAllStandardError()).split(QLatin1Char('\n'))) {
            // A coverage build whose counts cannot be written says so.
            if (!line.startsWith(QLatin1String("profiling:")))
                said << line;
        }
        outcome.said = said.join(QLatin1Char('\n')).trimmed();
        outcome.log = readFile(log);
        return outcome;
    }

    CycleFixture fx;
    QTemporaryDir home, scratch;
    QString path, homeDir, workDir, backupRoot;
    QByteArray before;
    struct stat seen {};
    QMap<QByteArray, QByteArray> attributes;
    QStringList entries;
    QStringList copies;
};

// Where a call comes in an unfaulted run: its number among the calls of its
// syscall made by the same process, and whether that is the runner's.
struct Aim
{
    bool found = false;
    int number = 0;
    bool inChild = false;
    QString onlyPath; // counted among the calls on this file alone (strace -P)
};

Aim aimAt(const QList<Call>& calls, const QString& syscall, const QString& shows, int nth)
{
    Aim aim;
    qint64 runner = -1;
    const Call* target = nullptr;
    for (const Call& call : calls) {
        if (runner < 0 && call.name == QLatin1String("execve"))
            runner = call.pid;
        if (call.name == syscall && call.line.contains(shows) && --nth == 0) {
            target = &call;
            break;
        }
    }
    if (!target)
        return aim;
    aim.inChild = target->pid != runner;
    // The event loop reads its wake-up descriptor as often as the moment
    // decides, and the compressor's process counts its calls as the runner
    // does: those are counted among the calls on their own file alone.
    if (syscall == QLatin1String("read") || aim.inChild)
        aim.onlyPath = firstPath(target->line);
    for (const Call& call : calls) {
        if (call.pid == target->pid && call.name == syscall
            && (aim.onlyPath.isEmpty() || firstPath(call.line) == aim.onlyPath))
            ++aim.number;
        if (&call == target)
            break;
    }
    aim.found = true;
    return aim;
}

// strace's inject expression for a fault aimed at number.
QString injection(const QString& syscall, const QString& error, int number, const Which& which)
{
    const QString fault = error.contains(QLatin1Char('=')) ? error : QStringLiteral("error=") + error;
    QString when = QString::number(number);
    if (which.times > 1)
        when += QStringLiteral("..%1+%2").arg(number + (which.times - 1) * which.step).arg(which.step);
    return QStringLiteral("inject=%1:%2:when=%3").arg(syscall, fault, when);
}

QList<Call> injectedIn(const QList<Call>& calls, const QString& syscall)
{
    QList<Call> injected;
    for (const Call& call : calls) {
        if (call.name == syscall && call.line.contains(QLatin1String("(INJECTED)")))
            injected << call;
    }
    return injected;
}

QString verbOf(qint16 operation)
{
    switch (operation) {
    case Operation::Load: return QStringLiteral("open");
    case Operation::Save: return QStringLiteral("save");
    default: return QStringLiteral("process");
    }
}

} // namespace

Q_DECLARE_METATYPE(Scene)
Q_DECLARE_METATYPE(Which)

class TestInjected : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void failedCall_data();
    void failedCall();
    void checkedBytesGoInPlace_data();
    void checkedBytesGoInPlace();
    void swappedFolderAtEveryStep_data();
    void swappedFolderAtEveryStep();
    void lastWriterKeepsItsVersion_data();
    void lastWriterKeepsItsVersion();
    void swapNotUndoneIsTold();

private:
    static void row(const char* name, Scene scene, qint16 operation, const char* syscall, const char* error,
                    const Which& which, const QString& words, bool modeKept = true);
};

void TestInjected::initTestCase()
{
    QVERIFY(QFileInfo(QStringLiteral(CYCLE_RUNNER)).isExecutable());
    const QString strace = QStandardPaths::findExecutable(QStringLiteral("strace"));
    if (strace.isEmpty())
        QSKIP("strace is missing; scripts/run-tests installs it");
    // Tracing may be forbidden here (a container without ptrace, Yama), or
    // this strace may not inject: a folder it must keep from being made says.
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QString probe = QDir(scratch.path()).filePath(QStringLiteral("probe"));
    QProcess mkdir;
    mkdir.start(strace, {QStringLiteral("-qqq"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-e"),
                         QStringLiteral("trace=mkdir"), QStringLiteral("-e"), QStringLiteral("inject=mkdir:error=EROFS"),
                         QStringLiteral("mkdir"), probe});
    QVERIFY(mkdir.waitForFinished(60000));
    if (mkdir.exitCode() == 0 || QFileInfo::exists(probe))
        QSKIP(qPrintable(QStringLiteral("strace cannot make a call fail here: ")
                         + QString::fromLocal8Bit(mkdir.readAllStandardError()).trimmed()));
}

void TestInjected::row(const char* name, Scene scene, qint16 operation, const char* syscall, const char* error,
                       const Which& which, const QString& words, bool modeKept)
{
    QTest::newRow(name) << scene << int(operation) << QString::fromLatin1(syscall) << QString::fromLatin1(error)
                        << which << words << modeKept;
}

void TestInjected::failedCall_data()
{
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("syscall");
    QTest::addColumn<QString>("error");     // the errno strace gives; retval=N for a call that returns N, signal=S for one that brings S
    QTest::addColumn<Which>("which");       // which of its calls fails
    QTest::addColumn<QString>("words");     // what the player reads; empty: the cycle still succeeds
    QTest::addColumn<bool>("modeKept");     // false: the disk holds no modes, so the file's is not kept

    const qint16 load = Operation::Load;
    const qint16 save = Operation::Save;
    using S = Scene;

    // The player's file and its folder, opened once (PlayerFile::Handle::open).
    row("folder: open, EACCES", S::Plain, load, "openat", "EACCES", {"\"%PLAYER%\", O_RDONLY|O_CLOEXEC|O_DIRECTORY"},
        "its folder \"%PLAYER%\" could not be opened (Permission denied)");
    row("folder: fstat, EIO", S::Plain, save, "newfstatat", "EIO", {"<%PLAYER%>, \"\", "},
        "its folder \"%PLAYER%\" could not be opened (Input/output error)");
    row("file: open, EACCES", S::Plain, save, "openat", "EACCES", {"<%PLAYER%>, \"slot.sgm\", O_RDONLY"},
        "it could not be read (Permission denied)");
    row("file: open, EMFILE", S::Plain, load, "openat", "EMFILE", {"<%PLAYER%>, \"slot.sgm\", O_RDONLY"},
        "it could not be read (Too many open files)");
    // Any other operation goes round the cycle and is told as such.
    row("file: open, ENOMEM, another operation", S::Plain, 3, "openat", "ENOMEM", {"<%PLAYER%>, \"slot.sgm\", O_RDONLY"},
        "it could not be read (Cannot allocate memory)");
    row("file: fstat, EIO", S::Plain, load, "newfstatat", "EIO", {"<%FILE%>, \"\", "},
        "it could not be looked at (Input/output error)");
    row("file: flock, ENOLCK", S::Plain, save, "flock", "ENOLCK", {"<%FILE%>, LOCK_EX|LOCK_NB"},
        "it could not be locked (No locks available)");
    row("file: fstatat after the lock, EIO", S::Plain, save, "newfstatat", "EIO", {"<%PLAYER%>, \"slot.sgm\", "},
        "it could not be looked at (Input/output error)");
    row("file: another file at its path after the lock", S::Plain, save, "newfstatat", "retval=0",
        {"<%PLAYER%>, \"slot.sgm\", "}, "another program replaced it just now; open it again");
    row("file: fstatat after the lock, ENOENT", S::Plain, load, "newfstatat", "ENOENT", {"<%PLAYER%>, \"slot.sgm\", "},
        "another program replaced it just now; open it again");

    // A backup link of a save that died is no other name of the file's (Backup::linksIn).
    row("hard links: the backup's link looked at, EIO", S::DiedSave, save, "newfstatat", "EIO", {"\"%BACKUPS%/"},
        "it has other hard links, which replacing it would break");

    // Whether the player may write it (whyNotWritable).
    row("writable: fstat, EIO, save", S::Plain, save, "newfstatat", "EIO", {"<%FILE%>, \"\", ", 2},
        "it could not be looked at (Input/output error)");
    row("writable: fstat, EIO, load", S::Plain, load, "newfstatat", "EIO", {"<%FILE%>, \"\", ", 2},
        "this file cannot be written (it could not be looked at (Input/output error))");
    row("writable: fstatfs, EIO, asked no further", S::Plain, save, "fstatfs", "EIO", {"<%FILE%>"}, QString());
    row("writable: chattr flags, ENOTTY, none", S::Plain, save, "ioctl", "ENOTTY", {"<%FILE%>, FS_IOC_GETFLAGS"},
        QString());

    // The working files' lock (StagingLock).
    row("working folder: held open, EMFILE", S::Plain, load, "openat", "EMFILE", {"\"%APP%\", O_RDONLY|O_CLOEXEC|O_DIRECTORY"},
        "the editor's working folder \"%APP%\" could not be opened (Too many open files)");
    row("working folder: held open, EACCES", S::WorkFolder, save, "openat", "EACCES",
        {"\"%WORK%\", O_RDONLY", 2},
        "the editor's working folder \"%WORK%\" could not be opened (Permission denied)");
    row("lock: open, EROFS", S::Plain, save, "openat", "EROFS", {"<%APP%>, \"sgm.lock\", O_RDWR|O_CREAT"},
        "the editor cannot keep its working files in its working folder \"%APP%\" (Read-only file system)");
    row("lock: open, EDQUOT", S::Plain, load, "openat", "EDQUOT", {"<%APP%>, \"sgm.lock\", O_RDWR|O_CREAT"},
        "the editor cannot keep its working files in its working folder \"%APP%\" (Disk quota exceeded)");
    row("lock: fstat, EIO", S::Plain, save, "newfstatat", "EIO", {"<%APP%/sgm.lock>, \"\", "},
        "the editor cannot keep its working files in its working folder \"%APP%\" (Input/output error)");
    row("lock: flock, ENOLCK", S::Plain, save, "flock", "ENOLCK", {"<%APP%/sgm.lock>, LOCK_EX|LOCK_NB"},
        "the editor cannot keep its working files in its working folder \"%APP%\" (No locks available)");
    row("lock: gone from its name once, taken again", S::Plain, save, "newfstatat", "ENOENT",
        {"<%APP%>, \"sgm.lock\", "}, QString());
    // Each try looks at the lock twice: once through it, once by its name.
    row("lock: another file under its name once, taken again", S::Plain, load, "newfstatat", "retval=0",
        {"<%APP%>, \"sgm.lock\", "}, QString());
    row("lock: gone from its name at every try", S::Plain, save, "newfstatat", "ENOENT",
        {"<%APP%>, \"sgm.lock\", ", 1, 8, 2},
        "another Wallabrix is working on a save state right now; try again when it has finished");
    row("lock: its name unreadable at every try", S::Plain, save, "newfstatat", "EIO", {"<%APP%>, \"sgm.lock\", ", 1, 8, 2},
        "the editor cannot keep its working files in its working folder \"%APP%\" (Input/output error)");

    row("lock: the working folder gone", S::Plain, load, "statx", "ENOENT", {"\"%APP%\", AT_STATX"},
        "the editor's working folder \"%APP%\" does not exist");

    // Leftovers of a killed cycle (Cycle::removeStaging, Handle::removeLeftovers).
    row("leftover: old working file, unlink, EACCES", S::Leftovers, save, "unlinkat", "EACCES", {"<%APP%>, \"sgm.gz\""},
        "an old working file \"%APP%/sgm.gz\" could not be removed (Permission denied)");
    row("leftover: old working file, fstatat, EIO", S::Leftovers, load, "newfstatat", "EIO", {"<%APP%>, \"sgm.gz\""},
        "an old working file \"%APP%/sgm.gz\" could not be removed (Input/output error)");
    row("leftover: folder listing, dup, EMFILE", S::Leftovers, save, "dup", "EMFILE", {"<%PLAYER%>"}, QString());
    row("leftover: folder listing, fdopendir, ENOMEM", S::Leftovers, save, "newfstatat", "ENOMEM",
        {"<%PLAYER%>, \"\", ", 2}, QString());
    row("leftover: its open, EACCES", S::Leftovers, save, "openat", "EACCES", {"\".wallabrix-0123abcd.tmp\""},
        QString());
    row("leftover: its fstat, EIO", S::Leftovers, save, "newfstatat", "EIO", {"wallabrix-0123abcd.tmp>, \"\""},
        QString());
    row("leftover: its flock, held by a live writer", S::Leftovers, save, "flock", "EAGAIN",
        {"wallabrix-0123abcd.tmp>, LOCK_EX|LOCK_NB"}, QString());
    row("leftover: an older editor's, its process gone", S::Leftovers, save, "kill", "ESRCH", {"kill(1, 0"}, QString());
    row("leftover: an older editor's, its process another user's", S::Leftovers, load, "kill", "EPERM", {"kill(1, 0"},
        QString());
    row("leftover: unlinkat, EROFS", S::Leftovers, save, "unlinkat", "EROFS", {"\".wallabrix-0123abcd.tmp\""},
        QString());

    // The file read, and its copy in the working folder (Disk::File::readAll, Disk::writeNewFile).
    row("read: fstat for its size, EIO", S::Plain, save, "newfstatat", "EIO", {"<%FILE%>, \"\", ", 3},
        "it could not be read (Input/output error)");
    row("read: pread, EIO", S::Plain, load, "pread64", "EIO", {"<%FILE%>"},
        "it could not be read (Input/output error)");
    row("read: pread, EINTR, read again", S::Plain, save, "pread64", "EINTR", {"<%FILE%>"}, QString());
    row("working copy: open, ENOSPC", S::Plain, load, "openat", "ENOSPC", {"<%APP%>, \"sgm.gz\", O_WRONLY|O_CREAT"},
        "a working file could not be written in the editor's working folder \"%APP%\" (No space left on device)");
    row("working copy: open, EMFILE", S::Plain, save, "openat", "EMFILE", {"<%APP%>, \"sgm.gz\", O_WRONLY|O_CREAT"},
        "a working file could not be written in the editor's working folder \"%APP%\" (Too many open files)");
    row("working copy: write, ENOSPC", S::Plain, save, "write", "ENOSPC", {"<%APP%/sgm.gz>"},
        "a working file could not be written in the editor's working folder \"%APP%\" (No space left on device)");
    row("working copy: write, EDQUOT", S::Plain, load, "write", "EDQUOT", {"<%APP%/sgm.gz>"},
        "a working file could not be written in the editor's working folder \"%APP%\" (Disk quota exceeded)");
    row("working copy: write, EFBIG, no limit of the user's", S::Plain, save, "write", "EFBIG", {"<%APP%/sgm.gz>"},
        "a working file could not be written in the editor's working folder \"%APP%\" (File too large)");
    row("working copy: write takes nothing", S::Plain, save, "write", "retval=0", {"<%APP%/sgm.gz>"},
        "a working file could not be written in the editor's working folder \"%APP%\" (No space left on device)");
    row("working copy: write, EINTR, written again", S::Plain, load, "write", "EINTR", {"<%APP%/sgm.gz>"}, QString());
    row("working copy: fstat for the file's times, EIO", S::Plain, load, "newfstatat", "EIO", {"<%FILE%>, \"\", ", 4},
        "a working file could not be written in the editor's working folder \"%APP%\" (Input/output error)");
    row("working copy: futimens, EPERM", S::Plain, load, "utimensat", "EPERM", {"<%APP%/sgm.gz>"},
        "a working file could not be written in the editor's working folder \"%APP%\" (Operation not permitted)");
    row("working copy: close, EIO", S::Plain, save, "close", "EIO", {"<%APP%/sgm.gz>"},
        "a working file could not be written in the editor's working folder \"%APP%\" (Input/output error)");

    // Starting gzip (GZIP::ShellAndWait, ChildWatch).
    row("gzip: the user's size limit unknown, EINVAL", S::Plain, save, "prlimit64", "EINVAL",
        {"RLIMIT_FSIZE, NULL"}, QString());
    row("gzip: subreaper, EINVAL, not needed", S::Plain, save, "prctl", "EINVAL", {"PR_SET_CHILD_SUBREAPER"}, QString());
    row("gzip: clone, EAGAIN once, started again", S::Plain, load, "clone", "EAGAIN", {"CLONE_VFORK"}, QString());
    row("gzip: clone, EAGAIN twice", S::Plain, load, "clone", "EAGAIN", {"CLONE_VFORK", 1, 2},
        "the compressor \"%APP%/gzip\" could not be started (Resource temporarily unavailable)");
    row("gzip: clone, ENOMEM twice", S::Plain, save, "clone", "ENOMEM", {"CLONE_VFORK", 1, 2},
        "the compressor \"%APP%/gzip\" could not be started (Cannot allocate memory)");
    row("gzip: pipe, EMFILE twice", S::Plain, save, "pipe2", "EMFILE", {"O_CLOEXEC", 1, 2},
        "the compressor \"%APP%/gzip\" could not be started (Too many open files)");
    row("gzip: pipe, ENFILE once, started again", S::Plain, load, "pipe2", "ENFILE", {"O_CLOEXEC"}, QString());
    row("gzip: the editor gone before the child was tied to it", S::Plain, load, "getppid", "retval=1", {"getppid("},
        "the compressor failed while unpacking it and said nothing of why (exit status 127)");

    // gzip's own calls fail: what it says is told as the disk's trouble.
    row("gzip: its read of the working copy, EIO", S::Plain, load, "read", "EIO", {"<%APP%/sgm.gz>"},
        "the compressor failed while unpacking it in the editor's working folder \"%APP%\" (Input/output error)");
    row("gzip: stopped by a signal of no name here", S::Plain, load, "read", "signal=SIGUSR1", {"<%APP%/sgm.gz>"},
        "the compressor was stopped before it had unpacked it (signal 10)");
    row("gzip: crashed", S::Plain, save, "read", "signal=SIGSEGV", {"<%APP%/sgm.gz>"},
        "the compressor crashed before it had unpacked it (signal 11, SIGSEGV)");
    row("gzip: its write of the unpacked state, ENOSPC", S::Plain, save, "write", "ENOSPC", {"<%APP%/sgm>"},
        "the compressor failed while unpacking it in the editor's working folder \"%APP%\" (No space left on device)");

    row("gzip: its write of the packed state, ENOSPC", S::Plain, save, "write", "ENOSPC", {"<%APP%/sgm.sgd.gz>"},
        "the compressor failed while packing it in the editor's working folder \"%APP%\" (No space left on device)");
    row("gzip: crashed while packing", S::Plain, load, "read", "signal=SIGSEGV", {"<%APP%/sgm.sgd>"},
        "the compressor crashed before it had packed it (signal 11, SIGSEGV)");
    // The signal the system sends at the ceiling, sent by someone else: gzip
    // removes its output, and nothing shows the ceiling was reached.
    row("gzip: SIGXFSZ from outside while packing", S::Plain, save, "write", "signal=SIGXFSZ",
        {"<%APP%/sgm.sgd.gz>"}, "the compressor was stopped before it had packed it (signal 25, SIGXFSZ)");
    row("gzip: SIGXFSZ from outside while unpacking", S::Plain, load, "write", "signal=SIGXFSZ",
        {"<%APP%/sgm>"}, "the compressor was stopped before it had unpacked it (signal 25, SIGXFSZ)");

    // The working folder looked at after each run: still where its path leads?
    row("working folder after unpacking: fstat, EIO", S::Plain, load, "newfstatat", "EIO", {"<%APP%>, \"\", "},
        "the editor's working folder \"%APP%\" could not be looked at after the compressor had run (Input/output error)");
    row("working folder after packing: its path, EIO", S::Plain, save, "newfstatat", "EIO",
        {"\"%APP%\", ", 2}, "the editor's working folder \"%APP%\" could not be looked at after the compressor had "
                           "run (Input/output error)");
    row("working folder after unpacking: its path gone", S::Plain, save, "newfstatat", "ENOENT", {"\"%APP%\", "},
        "the editor's working folder \"%APP%\" was moved or replaced while it was in use");

    // What each run left, looked for in the folder held (Cycle::leftAsExpected);
    // the first look at each name is the clearing of leftovers.
    row("unpacked: looked for, EIO", S::Plain, load, "newfstatat", "EIO", {"<%WORK%>, \"sgm\", ", 2},
        "the editor's working folder \"%WORK%\" could not be looked at after the compressor had run (Input/output error)");
    row("packed: looked for, EIO", S::Plain, save, "newfstatat", "EIO", {"<%WORK%>, \"sgm.sgd.gz\", ", 2},
        "the editor's working folder \"%WORK%\" could not be looked at after the compressor had run (Input/output error)");

    // What gzip unpacked, read and patched (Cycle::editRaw).
    row("unpacked: open, EMFILE", S::Plain, load, "openat", "EMFILE", {"<%WORK%>, \"sgm\", O_RDWR"},
        "the unpacked save state \"%WORK%/sgm\" could not be opened (Too many open files)");
    row("unpacked: fstat, EIO", S::Plain, save, "newfstatat", "EIO", {"<%WORK%/sgm>, \"\", "},
        "the unpacked save state \"%WORK%/sgm\" could not be opened (Input/output error)");
    row("unpacked: read, EIO", S::Plain, load, "read", "EIO", {"<%WORK%/sgm>"},
        "the unpacked save state could not be read (Input/output error)");
    row("unpacked: read of the counters, EIO", S::Plain, load, "read", "EIO", {"<%WORK%/sgm>", 4},
        "the unpacked save state could not be read (Input/output error)");
    row("unpacked: patch, its read, EIO", S::Plain, save, "read", "EIO", {"<%WORK%/sgm>", 4},
        "the unpacked save state could not be written (Input/output error)");
    row("unpacked: patch, write, ENOSPC", S::Plain, save, "write", "ENOSPC", {"<%WORK%/sgm>, \"\\t\", 1)"},
        "the unpacked save state could not be written (No space left on device)");
    row("unpacked: read back after the patch, EMFILE", S::Plain, save, "openat", "EMFILE",
        {"<%WORK%>, \"sgm\", O_RDONLY"}, "the unpacked save state \"%WORK%/sgm\" could not be read back (Too many open files)");
    row("unpacked: read back after the patch, EIO", S::Plain, save, "read", "EIO", {"<%WORK%/sgm>", 10},
        "the unpacked save state \"%WORK%/sgm\" could not be read back (Input/output error)");
    row("unpacked: rename for packing, EIO", S::Plain, save, "renameat", "EIO", {"<%WORK%>, \"sgm\", "},
        "the working file \"%WORK%/sgm\" could not be renamed (Input/output error)");

    // What gzip packed, read back (Cycle::checkPacked).
    row("packed: open, EMFILE", S::Plain, save, "openat", "EMFILE", {"<%WORK%>, \"sgm.sgd.gz\", O_RDONLY"},
        "the packed save state \"%WORK%/sgm.sgd.gz\" could not be opened (Too many open files)");
    row("packed: fstat, EIO", S::Plain, save, "newfstatat", "EIO", {"<%WORK%/sgm.sgd.gz>, \"\", "},
        "the packed save state \"%WORK%/sgm.sgd.gz\" could not be opened (Input/output error)");
    row("packed: fstat for its size, EIO", S::Plain, load, "newfstatat", "EIO", {"<%WORK%/sgm.sgd.gz>, \"\", ", 2},
        "the packed save state \"%WORK%/sgm.sgd.gz\" could not be read (Input/output error)");
    row("packed: pread, EIO", S::Plain, save, "pread64", "EIO", {"<%WORK%/sgm.sgd.gz>"},
        "the packed save state \"%WORK%/sgm.sgd.gz\" could not be read (Input/output error)");
    row("packed: pread, EINTR, read again", S::Plain, load, "pread64", "EINTR", {"<%WORK%/sgm.sgd.gz>"}, QString());

    // The new version written beside the player's file (Handle::writeBeside, takeOver).
    row("beside: fstat of the file, EIO", S::Plain, save, "newfstatat", "EIO", {"<%FILE%>, \"\", ", 5},
        "it could not be looked at (Input/output error)");
    row("beside: unnamed file, EOPNOTSUPP, named instead", S::Plain, save, "openat", "EOPNOTSUPP", {"O_TMPFILE"},
        QString());
    row("beside: unnamed then named file, ENOSPC", S::Plain, save, "openat", "ENOSPC", {"O_TMPFILE", 1, 2},
        "a new file could not be made beside it in its folder \"%PLAYER%\" (No space left on device)");
    row("beside: unnamed then named file, EDQUOT", S::Plain, load, "openat", "EDQUOT", {"O_TMPFILE", 1, 2},
        "a new file could not be made beside it in its folder \"%PLAYER%\" (Disk quota exceeded)");
    row("beside: flock, ENOLCK", S::Plain, save, "flock", "ENOLCK", {", LOCK_EX)"}, QString());
    row("beside: write, ENOSPC", S::Plain, save, "write", "ENOSPC", {"<%PLAYER%/#"},
        "writing beside it in its folder \"%PLAYER%\" failed (No space left on device)");
    row("beside: write, EDQUOT", S::Plain, load, "write", "EDQUOT", {"<%PLAYER%/#"},
        "writing beside it in its folder \"%PLAYER%\" failed (Disk quota exceeded)");
    row("beside: write, EIO", S::Plain, save, "write", "EIO", {"<%PLAYER%/#"},
        "writing beside it in its folder \"%PLAYER%\" failed (Input/output error)");
    row("beside: write takes nothing", S::Plain, save, "write", "retval=0", {"<%PLAYER%/#"},
        "writing beside it in its folder \"%PLAYER%\" failed (No space left on device)");
    row("beside: write, EINTR, written again", S::Plain, save, "write", "EINTR", {"<%PLAYER%/#"}, QString());
    row("beside: fstat for the times, EIO", S::Plain, load, "newfstatat", "EIO", {"<%FILE%>, \"\", ", 6},
        "the new version could not be given the file's times (Input/output error)");
    row("beside: futimens, EPERM", S::Plain, load, "utimensat", "EPERM", {"<%PLAYER%/#"},
        "the new version could not be given the file's times (Operation not permitted)");
    row("beside: fstat of the new version, EIO", S::Plain, save, "newfstatat", "EIO", {"<%PLAYER%/#"},
        "the new version could not be looked at (Input/output error)");
    row("beside: fchown to the owner, EDQUOT", S::OtherOwner, save, "fchown", "EDQUOT", {"<%PLAYER%/#"},
        "it belongs to another user, and the new version could not be given to them (Disk quota exceeded)");
    row("beside: fchown to the group, EPERM", S::OtherOwner, save, "fchown", "EPERM", {"<%PLAYER%/#", 2},
        "the new version could not keep the file's group (Operation not permitted)");
    row("beside: attributes of the file, EIO", S::Attributes, save, "flistxattr", "EIO", {"<%FILE%>"},
        "the new version could not keep the file's extended attributes (Input/output error)");
    row("beside: attribute names of the file, ERANGE", S::Attributes, save, "flistxattr", "ERANGE", {"<%FILE%>", 2},
        "the new version could not keep the file's extended attributes (Numerical result out of range)");
    row("beside: no attributes on this file system, EOPNOTSUPP", S::Plain, save, "flistxattr", "EOPNOTSUPP",
        {"<%FILE%>"}, QString());
    row("beside: attributes of the new version, EIO", S::InheritedAcl, load, "flistxattr", "EIO", {"<%PLAYER%/#"},
        "the new version could not keep the file's extended attributes (Input/output error)");
    row("beside: inherited access list, fremovexattr, EPERM", S::InheritedAcl, save, "fremovexattr", "EPERM",
        {"system.posix_acl_access"},
        "the new version could not drop the extended attribute \"system.posix_acl_access\" (Operation not permitted)");
    row("beside: attribute's size, fgetxattr, EIO", S::Attributes, save, "fgetxattr", "EIO",
        {"\"user.wallabrix.test\", NULL"},
        "the new version could not keep the file's extended attribute \"user.wallabrix.test\" (Input/output error)");
    row("beside: attribute's value, fgetxattr, ERANGE", S::Attributes, save, "fgetxattr", "ERANGE",
        {"\"user.wallabrix.test\"", 2},
        "the new version could not keep the file's extended attribute \"user.wallabrix.test\" "
        "(Numerical result out of range)");
    row("beside: attribute, fsetxattr, ENOSPC", S::Attributes, load, "fsetxattr", "ENOSPC", {"\"user.wallabrix.test\""},
        "the new version could not keep the file's extended attribute \"user.wallabrix.test\" (No space left on device)");
    row("beside: access list, fsetxattr, EDQUOT", S::Attributes, save, "fsetxattr", "EDQUOT",
        {"\"system.posix_acl_access\""},
        "the new version could not keep the file's access list (ACL) (Disk quota exceeded)");
    row("beside: fstat before fchmod, EIO", S::Plain, save, "newfstatat", "EIO", {"<%PLAYER%/#", 2},
        "the new version could not keep the file's permissions (Input/output error)");
    row("beside: fchmod, EPERM", S::Plain, save, "fchmod", "EPERM", {"<%PLAYER%/#"},
        "the new version could not keep the file's permissions (Operation not permitted)");
    // A disk that holds no modes: the new version keeps what it was made with.
    row("beside: fchmod, ENOSYS, no modes held", S::Plain, save, "fchmod", "ENOSYS", {"<%PLAYER%/#"}, QString(), false);
    row("beside: fchmod, EOPNOTSUPP, no modes held", S::Plain, load, "fchmod", "EOPNOTSUPP", {"<%PLAYER%/#"}, QString(),
        false);
    row("beside: fsync, EIO", S::Plain, save, "fsync", "EIO", {"<%PLAYER%/#"},
        "the new version could not be written (Input/output error)");
    row("beside: fsync, ENOSPC", S::Plain, load, "fsync", "ENOSPC", {"<%PLAYER%/#"},
        "the new version could not be written (No space left on device)");
    row("beside: naming, linkat, ENOSPC", S::Plain, save, "linkat", "ENOSPC", {"\"/proc/self/fd/"},
        "a new file could not be named beside it in its folder \"%PLAYER%\" (No space left on device)");
    row("beside: naming, linkat, EEXIST once, another name", S::Plain, save, "linkat", "EEXIST", {"\"/proc/self/fd/"},
        QString());
    row("beside: naming, linkat, EEXIST every time", S::Plain, save, "linkat", "EEXIST", {"\"/proc/self/fd/", 1, 16},
        "a new file could not be named beside it in its folder \"%PLAYER%\" (File exists)");
    row("beside, named: write, ENOSPC", S::Named, save, "write", "ENOSPC", {"<%PLAYER%/.wallabrix-"},
        "writing beside it in its folder \"%PLAYER%\" failed (No space left on device)");
    row("beside, named: fsync, EIO", S::Named, load, "fsync", "EIO", {"<%PLAYER%/.wallabrix-"},
        "the new version could not be written (Input/output error)");

    // The last looks, and the replace itself (Handle::readyToReplace, replaceWith).
    row("replace: the file looked at again, EIO", S::Plain, save, "newfstatat", "EIO", {"<%PLAYER%>, \"slot.sgm\", ", 2},
        "it could not be looked at (Input/output error)");
    row("replace: the file held looked at again, EIO", S::Plain, load, "newfstatat", "EIO", {"<%FILE%>, \"\", ", 7},
        "it could not be looked at (Input/output error)");
    row("replace: its folder looked at again, EIO", S::Plain, save, "newfstatat", "EIO", {", \"%PLAYER%\", "},
        "its folder \"%PLAYER%\" could not be looked at (Input/output error)");
    row("replace: swap, EROFS", S::Plain, save, "renameat2", "EROFS", {"\"slot.sgm\", RENAME_EXCHANGE"},
        "its folder \"%PLAYER%\" does not let Wallabrix replace it (Read-only file system)");
    row("replace: swap, EIO", S::Backups, load, "renameat2", "EIO", {"\"slot.sgm\", RENAME_EXCHANGE"},
        "its folder \"%PLAYER%\" does not let Wallabrix replace it (Input/output error)");
    row("replace: what was swapped out looked at, EIO", S::Backups, save, "newfstatat", "EIO",
        {"<%PLAYER%>, \".wallabrix-"},
        "what it replaced could not be looked at (Input/output error), so the file was put back");
    // The rename is done there, and its flush fails as anywhere.
    row("replace: a folder that cannot swap, renamed", S::NoSwap, save, "fsync", "EIO", {"<%PLAYER%>)"}, QString());
    row("replace: a folder that cannot swap, renameat, EROFS", S::NoSwap, save, "renameat", "EROFS", {"\"slot.sgm\""},
        "its folder \"%PLAYER%\" does not let Wallabrix replace it (Read-only file system)");
    row("replace: a folder that cannot swap, renameat, EIO", S::NoSwap, load, "renameat", "EIO", {"\"slot.sgm\""},
        "its folder \"%PLAYER%\" does not let Wallabrix replace it (Input/output error)");
    row("replace: folder flushed after it, EIO, done all the same", S::Plain, save, "fsync", "EIO", {"<%PLAYER%>)"},
        QString());

    // The backup of the version replaced (Backup::make, Handle::linkTo).
    row("backup: folder, mkdir, ENOSPC", S::Backups, save, "mkdir", "ENOSPC", {"\"%BACKUPS%\""},
        "the backup folder \"%BACKUPS%\" could not be made (No space left on device)");
    row("backup: folder, mkdir, EACCES", S::Backups, load, "mkdir", "EACCES", {"\"%BACKUPS%\""},
        "the backup folder \"%BACKUPS%\" could not be made (Permission denied)");
    row("backup: folder, mkdir, EEXIST, not a folder", S::Backups, save, "mkdir", "EEXIST", {"\"%BACKUPS%\""},
        "the backup folder \"%BACKUPS%\" could not be made (File exists)");
    row("backup: folder made private, chmod, EPERM", S::OpenBackups, save, "chmod", "EPERM", {"\"%BACKUPS%\""},
        "the backup folder \"%BACKUPS%\" could not be made private (Operation not permitted)");
    row("backup: looked at before the link, EIO", S::Backups, save, "newfstatat", "EIO", {"<%FILE%>, \"\", ", 7},
        "it could not be looked at (Input/output error)");
    row("backup: link, EXDEV, copied instead", S::Backups, save, "linkat", "EXDEV", {"\"%BACKUPS%/"}, QString());
    row("backup: link, EMLINK, copied instead", S::Backups, load, "linkat", "EMLINK", {"\"%BACKUPS%/"}, QString());
    row("backup: looked at after the link, EIO", S::Backups, save, "newfstatat", "EIO", {"<%FILE%>, \"\", ", 7},
        "it could not be looked at (Input/output error)");
    row("backup: link's folder, open, EMFILE", S::Backups, save, "openat", "EMFILE",
        {"\"%BACKUPS%\", O_RDONLY|O_CLOEXEC|O_DIRECTORY"},
        "a backup copy could not be written in the backup folder \"%BACKUPS%\" (Too many open files)");
    row("backup: link's folder, fsync, EIO", S::Backups, save, "fsync", "EIO", {"<%BACKUPS%>"},
        "a backup copy could not be written in the backup folder \"%BACKUPS%\" (Input/output error)");
    row("backup copy: open, EDQUOT", S::CopiedBackups, save, "openat", "EDQUOT", {"\"%BACKUPS%/copy.partial\""},
        "a backup copy could not be written in the backup folder \"%BACKUPS%\" (Disk quota exceeded)");
    row("backup copy: write, ENOSPC", S::CopiedBackups, save, "write", "ENOSPC", {"<%BACKUPS%/copy.partial>"},
        "a backup copy could not be written in the backup folder \"%BACKUPS%\" (No space left on device)");
    row("backup copy: fsync, EIO", S::CopiedBackups, load, "fsync", "EIO", {"<%BACKUPS%/copy.partial>"},
        "a backup copy could not be written in the backup folder \"%BACKUPS%\" (Input/output error)");
    row("backup copy: close, EIO", S::CopiedBackups, save, "close", "EIO", {"<%BACKUPS%/copy.partial>"},
        "a backup copy could not be written in the backup folder \"%BACKUPS%\" (Input/output error)");
    row("backup copy: named, rename, EIO", S::CopiedBackups, save, "rename", "EIO", {"copy.partial\", "},
        "a backup copy could not be written in the backup folder \"%BACKUPS%\" (Input/output error)");
    row("backup copy: folder flushed, fsync, EIO", S::CopiedBackups, save, "fsync", "EIO", {"<%BACKUPS%>"},
        "a backup copy could not be written in the backup folder \"%BACKUPS%\" (Input/output error)");

    // The per-user working folder (readyWorkFolder, makeWorkFolderPrivate).
    row("work folder: its parent, mkdir, EROFS", S::WorkFolder, save, "mkdir", "EROFS", {"/cache\""},
        "the folder \"%HOME%/cache\" could not be made (Read-only file system)");
    row("work folder: mkdir, ENOSPC", S::WorkFolder, load, "mkdir", "ENOSPC", {"\"%WORK%\""},
        "the working folder \"%WORK%\" could not be made (No space left on device)");
    row("work folder: lstat, EIO", S::WorkFolder, save, "newfstatat", "EIO", {"\"%WORK%\", "},
        "the working folder \"%WORK%\" cannot be examined: Input/output error");
    row("work folder: open, EMFILE", S::WorkFolder, save, "openat", "EMFILE", {"\"%WORK%\", O_RDONLY"},
        "the working folder \"%WORK%\" could not be opened (Too many open files)");
    row("work folder: open, ELOOP, a link put in its place", S::WorkFolder, save, "openat", "ELOOP",
        {"\"%WORK%\", O_RDONLY"},
        "the working folder \"%WORK%\" is not a folder of its own (Too many levels of symbolic links)");
    row("work folder: open, ENOTDIR, a file put in its place", S::WorkFolder, load, "openat", "ENOTDIR",
        {"\"%WORK%\", O_RDONLY"}, "the working folder \"%WORK%\" is not a folder of its own (Not a directory)");
    row("work folder: fstat, EIO", S::WorkFolder, load, "newfstatat", "EIO", {"<%WORK%>, \"\", "},
        "the working folder \"%WORK%\" cannot be examined: Input/output error");
    row("work folder: fchmod, EROFS", S::OpenWorkFolder, save, "fchmod", "EROFS", {"<%WORK%>"},
        "the working folder \"%WORK%\" could not be made private: Read-only file system");
}

void TestInjected::failedCall()
{
    QFETCH(Scene, scene);
    QFETCH(int, operation);
    QFETCH(QString, syscall);
    QFETCH(QString, error);
    QFETCH(Which, which);
    QFETCH(QString, words);
    QFETCH(bool, modeKept);
    const qint16 op = qint16(operation);

    // Unfaulted runs of the scene show where each call comes: the scene's
    // own faults first, one after another, then the row's call.
    QStringList faults;
    QStringList traced{QStringLiteral("execve")};
    const QList<Fault> standing = faultsOf(scene);
    Aim aim;
    QString onlyPath;
    QByteArray unfaultedState;
    for (qsizetype i = 0; i <= standing.size(); ++i) {
        const bool own = i == standing.size();
        const QString call = own ? syscall : standing[i].syscall;
        const Which& aimed = own ? which : standing[i].which;
        Stage look;
        QString skip;
        if (!look.make(scene, &skip)) {
            if (!skip.isEmpty())
                QSKIP(qPrintable(skip));
            QFAIL("the scene could not be made");
        }
        const Outcome unfaulted = look.run(op, QStringList{QStringLiteral("-f"), QStringLiteral("-e"),
                                                           QStringLiteral("trace=") + (traced + QStringList{call}).join(QLatin1Char(','))}
                                                   + faults);
        QVERIFY2(unfaulted.exitCode == 0, qPrintable(unfaulted.said));
        const Aim found = aimAt(callsIn(unfaulted.log), call, look.expand(aimed.shows), aimed.nth);
        QVERIFY2(found.found, qPrintable(QStringLiteral("no call %1 shows %2:\n").arg(call, look.expand(aimed.shows))
                                         + QString::fromUtf8(unfaulted.log.right(20000))));
        if (own) {
            aim = found;
            onlyPath = look.relative(found.onlyPath);
            unfaultedState = decompress(readFile(look.path));
            break;
        }
        faults << QStringLiteral("-e") << injection(call, standing[i].error, found.number, aimed);
        traced << call;
    }

    // The run with the fault, in a scene of the same shape made afresh.
    Stage stage;
    QString skip;
    QVERIFY(stage.make(scene, &skip));
    QStringList options{QStringLiteral("-e"), QStringLiteral("trace=") + (traced + QStringList{syscall}).join(QLatin1Char(',')),
                        QStringLiteral("-e"), injection(syscall, error, aim.number, which)};
    // The compressor's process is followed only where the call is made
    // there: its own calls are never counted, nor failed, by mistake.
    if (aim.inChild)
        options << QStringLiteral("-f");
    if (!onlyPath.isEmpty())
        options << QStringLiteral("-P") << stage.expand(onlyPath);
    const Outcome outcome = stage.run(op, options + faults);
    const QString log = QString::fromUtf8(outcome.log.right(20000));

    // The call meant, and no other, failed. (A signal sent marks no call: what the player is told shows it came.)
    const QList<Call> calls = callsIn(outcome.log);
    const QList<Call> injected = injectedIn(calls, syscall);
    if (!error.startsWith(QLatin1String("signal="))) {
        QVERIFY2(!injected.isEmpty(), qPrintable(QStringLiteral("nothing failed:\n") + log));
        QVERIFY2(injected.first().line.contains(stage.expand(which.shows)), qPrintable(injected.first().line));
        QVERIFY2(injected.size() == which.times, qPrintable(log));
    }
    for (const Fault& fault : standing)
        QVERIFY2(injectedIn(calls, fault.syscall).size() == 1, qPrintable(log));

    struct stat now {};
    QCOMPARE(::stat(QFile::encodeName(stage.path).constData(), &now), 0);
    if (words.isEmpty()) {
        // Told apart from a real failure: the cycle went on and did its work.
        QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.said + QLatin1Char('\n') + log));
        QCOMPARE(decompress(readFile(stage.path)), unfaultedState);
        if (op == Operation::Load) {
            QCOMPARE(outcome.out.toUtf8(), runnerPrints(counterTexts(kMadeCounters)));
            QCOMPARE(now.st_mtim.tv_sec, stage.seen.st_mtim.tv_sec);
            QCOMPARE(now.st_mtim.tv_nsec, stage.seen.st_mtim.tv_nsec);
        }
        // One backup more, and each of them whole.
        if (!stage.backupRoot.isEmpty()) {
            const QStringList copies = Backup::list(stage.backupRoot, stage.path);
            QCOMPARE(copies.size(), stage.copies.size() + 1);
            for (const QString& copy : copies)
                QCOMPARE(readFile(copy), stage.before);
        }
    } else {
        QVERIFY2(outcome.exitCode == 1, qPrintable(outcome.said + QLatin1Char('\n') + log));
        const QString told = QStringLiteral("Could not %1 \"%2\": ").arg(verbOf(op), stage.path);
        QVERIFY2(outcome.said.contains(told), qPrintable(outcome.said));
        QVERIFY2(outcome.said.contains(stage.expand(words)), qPrintable(outcome.said));
        QVERIFY2(toldFileNotChanged(outcome.said, stage.path), qPrintable(outcome.said));
        QVERIFY2(!outcome.said.contains(QStringLiteral("Unknown error")), qPrintable(outcome.said));
        // The failed call is the system's, never something the compressor left behind.
        QVERIFY2(!outcome.said.contains(QStringLiteral("as expected")), qPrintable(outcome.said));
        QCOMPARE(readFile(stage.path), stage.before);
        QCOMPARE(now.st_ino, stage.seen.st_ino);
        QCOMPARE(now.st_mtim.tv_sec, stage.seen.st_mtim.tv_sec);
        QCOMPARE(now.st_mtim.tv_nsec, stage.seen.st_mtim.tv_nsec);
        if (!stage.backupRoot.isEmpty())
            QCOMPARE(Backup::list(stage.backupRoot, stage.path), stage.copies);
    }
    // Either way the file keeps its mode, owner, group and attributes.
    if (modeKept)
        QCOMPARE(now.st_mode, stage.seen.st_mode);
    QCOMPARE(now.st_uid, stage.seen.st_uid);
    QCOMPARE(now.st_gid, stage.seen.st_gid);
    QCOMPARE(attributesOf(stage.path), stage.attributes);
    // Nothing is left behind: no working file, no lock held, no new version
    // beside the file, no half-made backup copy.
    QCOMPARE(leftoverStaging(stage.work()), QStringList());
    if (const QString lockPath = QDir(stage.work()).filePath(lockName()); QFileInfo::exists(lockPath)) {
        HeldLock lock(lockPath);
        QCOMPARE(lock.tryLock(), StagingLock::Result::Locked);
        lock.unlock();
    }
    for (const QString& name : entriesOf(stage.fx.playerDir))
        QVERIFY2(stage.entries.contains(name), qPrintable(name));
    QVERIFY(!QFileInfo::exists(QDir(stage.backups()).filePath(QStringLiteral("copy.partial"))));
}

void TestInjected::checkedBytesGoInPlace_data()
{
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<int>("operation");
    QTest::newRow("open") << Scene::Plain << int(Operation::Load);
    QTest::newRow("save") << Scene::Plain << int(Operation::Save);
    QTest::newRow("save, backups kept") << Scene::Backups << int(Operation::Save);
}

// What replaces the player's file is the packed bytes that were checked: the
// packed file changed in place once the check has read it (by anyone who may
// write the working folder) changes nothing.
void TestInjected::checkedBytesGoInPlace()
{
    QFETCH(Scene, scene);
    QFETCH(int, operation);
    const qint16 op = qint16(operation);
    const QString traced = QStringLiteral("trace=execve,pread64");
    const QString packedShows = QStringLiteral("<%WORK%/sgm.sgd.gz>");

    // The check's last read of the packed file, the first to find its end,
    // from an unfaulted run of the runner alone: strace -P counts the calls
    // on that file alone.
    Stage look;
    QString skip;
    QVERIFY(look.make(scene, &skip));
    const Outcome unfaulted = look.run(op, {QStringLiteral("-e"), traced});
    QVERIFY2(unfaulted.exitCode == 0, qPrintable(unfaulted.said));
    const QList<Call> calls = callsIn(unfaulted.log);
    const QString shows = look.expand(packedShows);
    int reads = 0;
    bool atEnd = false;
    for (const Call& call : calls) {
        if (call.name == QLatin1String("pread64") && call.line.contains(shows)) {
            ++reads;
            if ((atEnd = call.line.endsWith(QLatin1String(" = 0"))))
                break;
        }
    }
    QVERIFY2(atEnd, qPrintable(QString::fromUtf8(unfaulted.log.right(20000))));
    const QByteArray expected = decompress(readFile(look.path));

    Stage stage;
    QVERIFY(stage.make(scene, &skip));
    const QString packed = stage.expand(QStringLiteral("%WORK%/sgm.sgd.gz"));
    QByteArray checked;
    bool changed = false;
    const Outcome outcome = stage.run(
        op,
        {QStringLiteral("-e"), traced, QStringLiteral("-e"),
         QStringLiteral("inject=pread64:signal=SIGSTOP:when=%1").arg(reads), QStringLiteral("-P"), packed},
        [&] {
            checked = readFile(packed);
            QFile file(packed);
            if (checked.size() < 40 || !file.open(QIODevice::ReadWrite))
                return;
            const qint64 middle = checked.size() / 2;
            changed = file.seek(middle) && file.write(QByteArray(1, char(~checked[middle]))) == 1 && file.flush();
        });
    QVERIFY2(changed, qPrintable(outcome.said + QLatin1Char('\n') + QString::fromUtf8(outcome.log.right(20000))));
    QVERIFY2(outcome.exitCode == 0, qPrintable(outcome.said));
    QCOMPARE(readFile(stage.path), checked);
    QCOMPARE(decompress(readFile(stage.path)), expected);
    if (!stage.backupRoot.isEmpty()) {
        const QStringList copies = Backup::list(stage.backupRoot, stage.path);
        QCOMPARE(copies.size(), stage.copies.size() + 1);
        QCOMPARE(readFile(copies.constLast()), stage.before);
    }
}

void TestInjected::swappedFolderAtEveryStep_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<bool>("ordinaryUser"); // the runner as nobody, not as root
    QTest::newRow("open") << int(Operation::Load) << false;
    QTest::newRow("save") << int(Operation::Save) << false;
    QTest::newRow("open, ordinary user") << int(Operation::Load) << true;
    QTest::newRow("save, ordinary user") << int(Operation::Save) << true;
}

// The working folder moved away and a link to another folder put in its
// place, just after each of the editor's own calls on the working folder,
// from its first look to its unlock: nothing in the other folder is changed or removed,
// nothing is left in the moved one, and the player is told of the move and
// has the file unchanged, unless the swap came after the last look at the
// folder, when the work was already done.
void TestInjected::swappedFolderAtEveryStep()
{
    QFETCH(int, operation);
    QFETCH(bool, ordinaryUser);
    const qint16 op = qint16(operation);
    if (ordinaryUser && ::geteuid() != 0)
        QSKIP("only root can run the cycle as another user");
    const uid_t uid = ordinaryUser ? 65534 : ::geteuid();
    const QStringList asUser = ordinaryUser ? QStringList{QStringLiteral("-u"), QStringLiteral("nobody")} : QStringList();
    const QStringList syscalls{QStringLiteral("openat"), QStringLiteral("newfstatat"), QStringLiteral("renameat"),
                               QStringLiteral("renameat2"), QStringLiteral("unlinkat"), QStringLiteral("flock")};
    const QString traced = QStringLiteral("trace=") + syscalls.join(QLatin1Char(','));

    // Where the calls on the working folder come in an unfaulted run.
    Stage look;
    QString skip;
    QVERIFY(look.make(Scene::WorkFolder, &skip));
    QVERIFY(look.giveTo(uid));
    const Outcome unfaulted = look.run(op, asUser + QStringList{QStringLiteral("-e"), traced});
    QVERIFY2(unfaulted.exitCode == 0, qPrintable(unfaulted.said));
    const QByteArray expected = decompress(readFile(look.path));
    const QString work = look.work();
    struct Point
    {
        QString syscall;
        int number;
        QString line;
    };
    QList<Point> points;
    QMap<QString, int> counted;
    qsizetype lastLook = -1; // the last look at where the folder's path leads
    qsizetype hold = -1;     // the folder's opening for the hold: the last before its lock's
    bool locked = false;
    for (const Call& call : callsIn(unfaulted.log)) {
        const int number = ++counted[call.name];
        const bool onWork = call.line.contains(QLatin1Char('"') + work + QLatin1Char('"'))
            || call.line.contains(QLatin1Char('<') + work + QLatin1Char('>'));
        if (!onWork)
            continue;
        locked = locked || call.line.contains(QLatin1String("\"sgm.lock\""));
        if (!locked && call.name == QLatin1String("openat") && call.line.contains(QLatin1String("O_DIRECTORY")))
            hold = points.size();
        if (call.name == QLatin1String("newfstatat") && call.line.contains(QLatin1String("AT_FDCWD")))
            lastLook = points.size();
        points.append({call.name, number, look.relative(call.line)});
    }
    QVERIFY(hold >= 0);
    QVERIFY2(points.size() > 10, qPrintable(QString::fromUtf8(unfaulted.log.right(20000))));

    // Another program's files under some working names: ones the compressor
    // would take as its input, and the lock's.
    const QStringList names{QStringLiteral("sgm.gz"), QStringLiteral("sgm.sgd"), lockName()};
    int toldMoved = 0;
    for (qsizetype i = 0; i < points.size(); ++i) {
        const Point& point = points[i];
        const QByteArray where = point.line.toUtf8();
        Stage stage;
        QVERIFY(stage.make(Scene::WorkFolder, &skip));
        const QString moved = stage.work() + QStringLiteral(".moved");
        const QString other = QDir(stage.homeDir).filePath(QStringLiteral("other"));
        QVERIFY(QDir().mkpath(other));
        for (const QString& name : names)
            QVERIFY(writeFile(QDir(other).filePath(name), "mine"));
        QVERIFY(stage.giveTo(uid));
        bool swapped = false;
        const Outcome outcome = stage.run(
            op,
            asUser + QStringList{QStringLiteral("-e"), traced, QStringLiteral("-e"),
                                 QStringLiteral("inject=%1:signal=SIGSTOP:when=%2").arg(point.syscall).arg(point.number)},
            [&] {
                swapped = QFile::rename(stage.work(), moved)
                    && QFile::link(other, stage.work());
            });
        QVERIFY2(swapped, where.constData());

        // The other folder is as it was, whatever came of the cycle.
        QStringList untouched = names;
        untouched.sort();
        QCOMPARE(entriesOf(other), untouched);
        for (const QString& name : names)
            QVERIFY2(readFile(QDir(other).filePath(name)) == "mine", where.constData());
        // Nothing of the cycle's is left where it worked, its lock included.
        QVERIFY2(entriesOf(moved).isEmpty(), qPrintable(entriesOf(moved).join(u' ') + QLatin1Char(' ') + point.line));
        QVERIFY2(outcome.exitCode == 0 || outcome.exitCode == 1, where.constData());
        if (outcome.exitCode == 0) {
            QVERIFY2(i >= lastLook, qPrintable(QStringLiteral("told done after a swap at ") + point.line));
            QCOMPARE(decompress(readFile(stage.path)), expected);
            continue;
        }
        QVERIFY2(toldFileNotChanged(outcome.said, stage.path), qPrintable(outcome.said));
        QCOMPARE(readFile(stage.path), stage.before);
        // strace stops the runner as the call returns: before the hold's own
        // opening, the folder is found a link, as it is readied or opened.
        const QStringList words = i < hold
            ? QStringList{QStringLiteral("the working folder \"%1\" is a link, not a folder of its own; remove the link"),
                          QStringLiteral("the editor's working folder \"%1\" could not be opened (it is a link, not a "
                                         "folder of its own)")}
            : QStringList{QStringLiteral("the editor's working folder \"%1\" was moved or replaced while it was in use")};
        QVERIFY2(std::any_of(words.cbegin(), words.cend(),
                             [&](const QString& told) { return outcome.said.contains(told.arg(stage.work())); }),
                 qPrintable(outcome.said + QLatin1Char(' ') + point.line));
        if (i >= hold)
            ++toldMoved;
    }
    // Only the few calls after the last look may see the work done.
    QVERIFY2(toldMoved > 0 && toldMoved >= lastLook - hold, qPrintable(QString::number(toldMoved)));
}

void TestInjected::lastWriterKeepsItsVersion_data()
{
    QTest::addColumn<Scene>("scene");
    QTest::addColumn<int>("operation");
    QTest::addColumn<bool>("inPlace"); // the writer rewrites the file itself, else replaces it by a rename
    QTest::newRow("open, replaced") << Scene::Plain << int(Operation::Load) << false;
    QTest::newRow("save, replaced") << Scene::Plain << int(Operation::Save) << false;
    QTest::newRow("save with a backup, replaced") << Scene::Backups << int(Operation::Save) << false;
    QTest::newRow("open, rewritten in place") << Scene::Plain << int(Operation::Load) << true;
    QTest::newRow("save with a backup, rewritten in place") << Scene::Backups << int(Operation::Save) << true;
}

// Another program writes the player's file after the editor's last look at
// it and its folder, right before the new version takes its place: the
// other program's version stays, and the player is told so.
void TestInjected::lastWriterKeepsItsVersion()
{
    QFETCH(Scene, scene);
    QFETCH(int, operation);
    QFETCH(bool, inPlace);
    const qint16 op = qint16(operation);
    const QString traced = QStringLiteral("trace=newfstatat,renameat2");

    // The last look at the player's folder, by its path, before the swap.
    Stage look;
    QString skip;
    QVERIFY(look.make(scene, &skip));
    const Outcome unfaulted = look.run(op, {QStringLiteral("-e"), traced});
    QVERIFY2(unfaulted.exitCode == 0, qPrintable(unfaulted.said));
    int looks = 0;
    int lastLook = 0;
    const QString folder = QLatin1Char('"') + look.fx.playerDir + QLatin1Char('"');
    for (const Call& call : callsIn(unfaulted.log)) {
        if (call.name == QLatin1String("newfstatat"))
            ++looks;
        if (call.name == QLatin1String("newfstatat") && call.line.contains(folder))
            lastLook = looks;
        if (call.name == QLatin1String("renameat2") && call.line.contains(QLatin1String("RENAME_EXCHANGE")))
            break;
    }
    QVERIFY2(lastLook > 0, qPrintable(QString::fromUtf8(unfaulted.log.right(20000))));

    Stage stage;
    QVERIFY(stage.make(scene, &skip));
    const QByteArray theirs = compress(makeState(Field::MinimumSize + 99));
    bool wrote = false;
    const Outcome outcome = stage.run(
        op,
        {QStringLiteral("-e"), traced, QStringLiteral("-e"),
         QStringLiteral("inject=newfstatat:signal=SIGSTOP:when=%1").arg(lastLook)},
        [&] {
            if (inPlace) {
                wrote = writeFile(stage.path, theirs);
                return;
            }
            const QString next = stage.path + QStringLiteral(".theirs");
            wrote = writeFile(next, theirs) && ::rename(QFile::encodeName(next).constData(),
                                                        QFile::encodeName(stage.path).constData()) == 0;
        });
    QVERIFY(wrote);

    QCOMPARE(outcome.exitCode, 1);
    QVERIFY2(outcome.said.contains(QStringLiteral("another program changed or moved it while Wallabrix was working on "
                                                  "it.\n\nWallabrix left the file as the other program wrote it")),
             qPrintable(outcome.said));
    QCOMPARE(readFile(stage.path), theirs);
    QCOMPARE(entriesOf(stage.fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(stage.work()), QStringList());
    if (!stage.backupRoot.isEmpty())
        QCOMPARE(Backup::list(stage.backupRoot, stage.path), stage.copies);
}

// The look at what the swap took out fails, and so does the swap back: the
// player learns that the file holds the new version and where the one it
// replaced lies, which is kept, not removed.
void TestInjected::swapNotUndoneIsTold()
{
    const QString traced = QStringLiteral("trace=newfstatat,renameat2");
    Stage look;
    QString skip;
    QVERIFY(look.make(Scene::Plain, &skip));
    const Outcome unfaulted = look.run(Operation::Save, {QStringLiteral("-e"), traced});
    QVERIFY2(unfaulted.exitCode == 0, qPrintable(unfaulted.said));
    const QByteArray saved = decompress(readFile(look.path));
    int looks = 0;
    int afterSwap = 0;
    for (const Call& call : callsIn(unfaulted.log)) {
        if (call.name == QLatin1String("newfstatat") && ++looks && call.line.contains(QLatin1String("\".wallabrix-")))
            afterSwap = looks;
    }
    QVERIFY2(afterSwap > 0, qPrintable(QString::fromUtf8(unfaulted.log.right(20000))));

    Stage stage;
    QVERIFY(stage.make(Scene::Plain, &skip));
    const Outcome outcome = stage.run(
        Operation::Save, {QStringLiteral("-e"), traced, QStringLiteral("-e"),
                          QStringLiteral("inject=newfstatat:error=EIO:when=%1").arg(afterSwap), QStringLiteral("-e"),
                          QStringLiteral("inject=renameat2:error=EIO:when=2")});

    QCOMPARE(outcome.exitCode, 1);
    const QString told = stage.expand(
        QStringLiteral("\"%FILE%\" was replaced, but not cleanly: what it replaced could not be looked at (Input/output "
                       "error), and it could not be put back (Input/output error): it lies beside the file as "
                       "\"%PLAYER%/.wallabrix-"));
    QVERIFY2(outcome.said.startsWith(told), qPrintable(outcome.said));
    QVERIFY2(outcome.said.endsWith(QStringLiteral("The file now holds what Wallabrix wrote; move the other version back "
                                                  "if it is the one you want.")),
             qPrintable(outcome.said));
    QVERIFY2(!outcome.said.contains(QStringLiteral("was not changed")), qPrintable(outcome.said));
    QCOMPARE(decompress(readFile(stage.path)), saved);
    const QStringList beside = entriesOf(stage.fx.playerDir, {QStringLiteral("slot.sgm")});
    QCOMPARE(beside.size(), 1);
    QCOMPARE(readFile(QDir(stage.fx.playerDir).filePath(beside.constFirst())), stage.before);
    QCOMPARE(leftoverStaging(stage.work()), QStringList());
}

QTEST_GUILESS_MAIN(TestInjected)
#include "test_injected.moc"
