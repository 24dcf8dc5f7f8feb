// wallabrix-bench: how much an Open or Save costs on top of the floor, the
// steps any fail-safe cycle must take (copy in, gzip -d, gzip -1 -N, flush,
// rename over the file); how long the window takes to appear against a bare Qt
// window; and whether memory grows over many Opens and Saves through it.
// Run by hand from the build folder (gzip lies beside it):
//   wallabrix-bench [-n ROUNDS] [-m WINDOW_CYCLES]
// Without a display it runs on Qt's offscreen platform.

#include "compressor/gzip.h"
#include "savestate/fieldlayout.h"
#include "savestate/packedcheck.h"
#include "savestate/savestatecycle.h"
#include "samplestate.h"
#include "windowbench.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {


// One buffered stream on standard output, built on first use and shared by every report line.
QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

// Reports the reason on standard error and exits with status 1 at once, so a failed step stops the
// run instead of being measured.
[[noreturn]] void die(const QString& why)
{
    QTextStream(stderr) << "wallabrix-bench: " << why << '\n';
    std::exit(1);
}

QByteArray gzipBytes(const QString& gzip, const QByteArray& raw)
{
    QProcess p;
    p.start(gzip, {QStringLiteral("-c"), QStringLiteral("-1")});
    if (!p.waitForStarted())
        die(QStringLiteral("cannot run %1").arg(gzip));
    p.write(raw);
    // Closing the write channel gives gzip its end of input; without it gzip would wait for more,
    // and the unlimited wait below would never return.
    p.closeWriteChannel();
    p.waitForFinished(-1);
    return p.readAllStandardOutput();
}

void runGzip(const QString& gzip, const QStringList& args, const QString& dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    // Standard input is the null device, so gzip never waits on a question; any failure ends the
    // bench with gzip's own error text.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(gzip, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        die(QStringLiteral("gzip %1 failed: %2").arg(args.join(' '), QString::fromLocal8Bit(p.readAllStandardError())));
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// The floor's copy in: the same fixed-size pieces the editor copies in.
void copyIn(const QString& from, const QString& to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    // O_EXCL refuses an existing target, so the floor must remove its leftovers first; the copy is
    // readable by its owner only.
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0)
        die(QStringLiteral("floor: cannot copy %1 to %2").arg(from, to));
    char piece[64 * 1024];
    for (ssize_t n; (n = ::read(in, piece, sizeof piece)) > 0;) {
        if (::write(out, piece, size_t(n)) != n)
            die(QStringLiteral("floor: cannot write %1").arg(to));
    }
    ::close(in);
    ::close(out);
}

// The floor's replace: flushed, then renamed over the target.
void flushAndRename(const QString& from, const QString& to)
{
    const int fd = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    // The file is fsynced before the rename, so its bytes are on disk before it takes the target's
    // name; every step must succeed.
    if (fd < 0 || ::fsync(fd) != 0 || ::close(fd) != 0
        || ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        die(QStringLiteral("floor: cannot replace %1").arg(to));
    const int dir = ::open(QFile::encodeName(QFileInfo(to).absolutePath()).constData(), O_RDONLY | O_DIRECTORY);
    ::fsync(dir);
    ::close(dir);
}

double cpuMs(const rusage& r)
{
    // Adds user and system time in milliseconds: 1 s of user time and 250000 µs of system time
    // give 1000 + 250 = 1250.
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// Snapshot of the CPU used by the bench and by its waited-for children such as gzip; two snapshots
// around a call give that call's share.
struct CpuClock
{
    rusage self{}, children{};
    void read()
    {
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
    }
};

// Five values give the third after sorting, four the mean of the second and third; callers always
// pass a non-empty vector.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QString ms(double value)
{
    return QString::number(value, 'f', 2);
}

QString summary(const char* name, const std::vector<double>& v)
{
    return QStringLiteral("%1 median %2 ms  (min %3, max %4)\n")
        .arg(QLatin1String(name), -17)
        .arg(ms(median(v)), ms(*std::min_element(v.begin(), v.end())), ms(*std::max_element(v.begin(), v.end())));
}

} // namespace

// The offscreen platform warns at every window it shows; the bench shows hundreds.
QtMessageHandler standardHandler = nullptr;
// Drops only messages containing propagateSizeHints and hands every other one to the handler that
// was installed before.
void quietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!message.contains(QLatin1String("propagateSizeHints")))
        standardHandler(type, context, message);
}

int main(int argc, char* argv[])
{
    // Installed before QApplication, so the platform's warnings are filtered from the start.
    standardHandler = qInstallMessageHandler(quietOffscreen);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")
        && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int rounds = 30;
    int windowCycles = 500;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        // ok starts false, so an unknown argument, a flag without a value, or an unparsable number
        // ends in the usage message.
        bool ok = false;
        if (args[i] == QLatin1String("-n") && i + 1 < args.size())
            rounds = args[++i].toInt(&ok);
        else if (args[i] == QLatin1String("-m") && i + 1 < args.size())
            windowCycles = args[++i].toInt(&ok);
        if (!ok || rounds < 1 || windowCycles < 1)
            die(QStringLiteral("usage: wallabrix-bench [-n ROUNDS] [-m WINDOW_CYCLES]"));
    }

    const QString builtGzip = GZIP::compressorPath(QCoreApplication::applicationDirPath());
    if (!QFileInfo(builtGzip).isExecutable())
        die(QStringLiteral("no gzip beside the program (%1)").arg(builtGzip));

    QTemporaryDir appDir, home, floorDir, backups;
    if (!appDir.isValid() || !home.isValid() || !floorDir.isValid() || !backups.isValid())
        die(QStringLiteral("cannot make temporary folders"));
    // The cycles find gzip through appDir, so a copy with the same permissions goes into a
    // throwaway app folder.
    const QString gzip = GZIP::compressorPath(appDir.path());
    if (!QFile::copy(builtGzip, gzip) || !QFile::setPermissions(gzip, QFileInfo(builtGzip).permissions()))
        die(QStringLiteral("cannot copy gzip into the app folder"));

    // The same packed bytes go to the player's file and to the floor's target, so both start from
    // identical input.
    const QByteArray raw = makeSampleState(5, 73, 120);
    const QByteArray packed = gzipBytes(gzip, raw);
    const QString player = QDir(home.path()).filePath(QStringLiteral("bench.sgm"));
    const QString floorTarget = QDir(home.path()).filePath(QStringLiteral("floor.sgm"));
    if (!writeFile(player, packed) || !writeFile(floorTarget, packed))
        die(QStringLiteral("cannot write the save states in %1").arg(home.path()));
    const QDir floorWork(floorDir.path());

    CycleSettings settings;
    settings.appDir = appDir.path();
    CycleSettings withBackup = settings;
    withBackup.backupRoot = backups.path(); // on the player's volume, as ~/.local/share is for ~
    SaveValues values;
    values.counters = {QStringLiteral("5"), QStringLiteral("73"), QStringLiteral("120")};

    std::vector<double> openMs, saveMs, backupMs, floorMs;
    double cycleSelfCpu = 0, cycleChildCpu = 0;

    // Runs one real cycle on the player's file; times is null for the untimed warm-up.
    auto cycle = [&](qint16 operation, const CycleSettings& with, std::vector<double>* times, bool countCpu) {
        CpuClock before, after;
        QElapsedTimer t;
        before.read();
        t.start();
        const CycleResult result = runCycle(player, operation, values, with);
        // The time is taken before the second rusage reading, so that reading falls outside it.
        const double elapsed = t.nsecsElapsed() / 1e6;
        after.read();
        if (!result.ok())
            die(result.message);
        // After an Open, the loaded values become the ones the next Save writes.
        if (operation == Operation::Load)
            values.counters = result.loaded;
        if (times)
            times->push_back(elapsed);
        if (countCpu) {
            cycleSelfCpu += cpuMs(after.self) - cpuMs(before.self);
            cycleChildCpu += cpuMs(after.children) - cpuMs(before.children);
        }
    };
    auto floor = [&](std::vector<double>* times) {
        // Leftovers are removed so the O_EXCL copy and gzip's outputs meet no existing file.
        for (const char* name : {"sgm.gz", "sgm", "sgm.sgd", "sgm.sgd.gz"})
            QFile::remove(floorWork.filePath(QLatin1String(name)));
        QElapsedTimer t;
        t.start();
        copyIn(floorTarget, floorWork.filePath(QStringLiteral("sgm.gz")));
        // The same read-back checks as the editor's: gzip's output unpacked and compared.
        const QByteArray unpacked = PackedCheck::unpack(readAll(floorTarget), GZIP::OutputCeiling).bytes;
        // gzip -d turns sgm.gz into sgm, which must equal the bytes unpacked from the target.
        runGzip(gzip, {QStringLiteral("-d"), floorWork.filePath(QStringLiteral("sgm.gz"))}, floorDir.path());
        if (readAll(floorWork.filePath(QStringLiteral("sgm"))) != unpacked)
            die(QStringLiteral("floor: gzip -d did not give back the file's bytes"));
        // Repacked and checked before it replaces the target, so the target is rewritten each
        // round and the next round reads that new copy.
        runGzip(gzip, {QStringLiteral("-1"), QStringLiteral("-N"), floorWork.filePath(QStringLiteral("sgm"))}, floorDir.path());
        if (!PackedCheck::whyNotPackedFrom(readAll(floorWork.filePath(QStringLiteral("sgm.gz"))), unpacked).isEmpty())
            die(QStringLiteral("floor: gzip did not pack the bytes it was given"));
        flushAndRename(floorWork.filePath(QStringLiteral("sgm.gz")), floorTarget);
        if (times)
            times->push_back(t.nsecsElapsed() / 1e6);
    };

    // One untimed round fills the caches; then the order rotates so no kind
    // always runs right after another.
    cycle(Operation::Load, settings, nullptr, false);
    cycle(Operation::Save, settings, nullptr, false);
    cycle(Operation::Save, withBackup, nullptr, false);
    floor(nullptr);
    for (int round = 0; round < rounds; ++round) {
        // Each round runs all four kinds once in an order shifted by the round: round 0 starts
        // with Open, round 1 starts with Save and ends with Open. Every vector gets exactly rounds
        // entries.
        for (int k = 0; k < 4; ++k) {
            switch ((round + k) % 4) {
            case 0: cycle(Operation::Load, settings, &openMs, true); break;
            case 1: cycle(Operation::Save, settings, &saveMs, true); break;
            case 2: cycle(Operation::Save, withBackup, &backupMs, false); break;
            default: floor(&floorMs); break;
            }
        }
    }

    // Each ratio divides a median by the floor's median: Open at 12 ms, Save at 15 ms and floor at
    // 10 ms give 1.50.
    const double floorMedian = median(floorMs);
    // The larger of the two cycle medians: a player waits for whichever is slower.
    const double ratio = std::max(median(openMs), median(saveMs)) / floorMedian;
    const double backupRatio = median(backupMs) / floorMedian;
    // The editor's CPU as a percentage of its children's: 30 ms against 600 ms gives 5.0; with no
    // child CPU it reports 0.
    const double share = cycleChildCpu > 0 ? cycleSelfCpu / cycleChildCpu * 100 : 0;

    out() << "state: " << raw.size() << " bytes, " << packed.size() << " bytes packed (gzip -1); rounds: " << rounds
          << "; platform: " << QGuiApplication::platformName() << '\n'
          << summary("open cycle", openMs) << summary("save cycle", saveMs)
          << summary("save with backup", backupMs) << summary("floor", floorMs)
          << "cpu during open and save cycles: editor " << ms(cycleSelfCpu) << " ms, children " << ms(cycleChildCpu)
          << " ms  (" << 2 * rounds << " cycles)\n";
    out().flush();

    // At least 20 start-up rounds however small -n is; the memory test reuses the cycles' player
    // file with 50 warm-up pairs.
    const WindowBench::Startup startup = WindowBench::timeStartup(std::max(rounds, 20), withBackup);
    const WindowBench::Growth growth = WindowBench::memoryGrowthPerCycle(50, windowCycles, withBackup, player);
    out() << "start-up median: main window " << ms(startup.editorMs) << " ms, minimal window " << ms(startup.minimalMs)
          << " ms\nwindow: " << windowCycles << " Open+Save pairs after 50 to warm up; heap in use "
          << QString::number(growth.heapKiB, 'f', 2) << " KiB more per pair\n"
          << "cycle/floor: " << QString::number(ratio, 'f', 2)
          << "  save-with-backup/floor: " << QString::number(backupRatio, 'f', 2)
          << "  editor-cpu-share: " << QString::number(share, 'f', 1) << '%'
          << "  startup/minimal: " << QString::number(startup.editorMs / startup.minimalMs, 'f', 2)
          << "  rss-growth-per-cycle: " << QString::number(growth.residentKiB, 'f', 2) << " KiB\n";
    out().flush();
    return 0;
}
