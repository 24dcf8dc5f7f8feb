// wallabrix-bench: how much an Open or Save cycle costs on top of the two gzip
// runs it cannot avoid. Run by hand from the build folder (gzip lies beside it):
//   wallabrix-bench [-n ROUNDS]

#include "compressor/gzip.h"
#include "messenger.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "samplestate.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {


class StderrMessenger : public Messenger
{
public:
    void MsgBox(const QString& text, int style, const QString& title) override
    {
        QTextStream(stderr) << (title.isEmpty() ? AppTitle() : title) << " [" << style << "]: " << text << '\n';
    }
};

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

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
    p.closeWriteChannel();
    p.waitForFinished(-1);
    return p.readAllStandardOutput();
}

void runGzip(const QString& gzip, const QStringList& args, const QString& dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(gzip, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        die(QStringLiteral("gzip %1 failed: %2").arg(args.join(' '), QString::fromLocal8Bit(p.readAllStandardError())));
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

double cpuMs(const rusage& r)
{
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

struct CpuClock
{
    rusage self{}, children{};
    void read()
    {
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_CHILDREN, &children);
    }
};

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

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int rounds = 30;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        bool ok = false;
        if (args[i] == QLatin1String("-n") && i + 1 < args.size())
            rounds = args[++i].toInt(&ok);
        if (!ok || rounds < 1)
            die(QStringLiteral("usage: wallabrix-bench [-n ROUNDS]"));
    }

    const QString builtGzip = GZIP::CompressorPath(QCoreApplication::applicationDirPath());
    if (!QFileInfo(builtGzip).isExecutable())
        die(QStringLiteral("no gzip beside the program (%1)").arg(builtGzip));

    QTemporaryDir appDir, home, pairDir;
    if (!appDir.isValid() || !home.isValid() || !pairDir.isValid())
        die(QStringLiteral("cannot make temporary folders"));
    const QString gzip = GZIP::CompressorPath(appDir.path());
    if (!QFile::copy(builtGzip, gzip) || !QFile::setPermissions(gzip, QFileInfo(builtGzip).permissions()))
        die(QStringLiteral("cannot copy gzip into the app folder"));

    const QByteArray raw = MakeSampleState(5, 73, 120);
    const QByteArray packed = gzipBytes(gzip, raw);
    const QString player = QDir(home.path()).filePath(QStringLiteral("bench.sgm"));
    if (!writeFile(player, packed))
        die(QStringLiteral("cannot write %1").arg(player));
    const QString pairPacked = QDir(pairDir.path()).filePath(QStringLiteral("pair.gz"));
    const QString pairPlain = QDir(pairDir.path()).filePath(QStringLiteral("pair"));

    CycleSettings settings;
    settings.appDir = appDir.path();
    StderrMessenger owner;
    SaveValues values;
    values.counters = {QStringLiteral("5"), QStringLiteral("73"), QStringLiteral("120")};

    std::vector<double> openMs, saveMs, pairMs;
    double cycleSelfCpu = 0, cycleChildCpu = 0, pairSelfCpu = 0, pairChildCpu = 0;

    auto cycle = [&](qint16 operation, std::vector<double>* times, bool measured) {
        CpuClock before, after;
        QElapsedTimer t;
        before.read();
        t.start();
        const CycleResult result = GZIPCode(player, operation, values, settings, owner);
        const double elapsed = t.nsecsElapsed() / 1e6;
        after.read();
        if (!result.ok())
            die(result.message);
        if (operation == Operation::Load)
            values.counters = result.loaded;
        if (measured) {
            times->push_back(elapsed);
            cycleSelfCpu += cpuMs(after.self) - cpuMs(before.self);
            cycleChildCpu += cpuMs(after.children) - cpuMs(before.children);
        }
    };
    auto pair = [&](bool measured) {
        QFile::remove(pairPacked);
        QFile::remove(pairPlain);
        if (!QFile::copy(player, pairPacked))
            die(QStringLiteral("cannot copy the state for the gzip pair"));
        CpuClock before, after;
        QElapsedTimer t;
        before.read();
        t.start();
        runGzip(gzip, {QStringLiteral("-d"), pairPacked}, pairDir.path());
        runGzip(gzip, {QStringLiteral("-1"), QStringLiteral("-N"), pairPlain}, pairDir.path());
        const double elapsed = t.nsecsElapsed() / 1e6;
        after.read();
        if (measured) {
            pairMs.push_back(elapsed);
            pairSelfCpu += cpuMs(after.self) - cpuMs(before.self);
            pairChildCpu += cpuMs(after.children) - cpuMs(before.children);
        }
    };

    // One untimed round fills the caches; then the order rotates so no kind
    // always runs right after another.
    cycle(Operation::Load, nullptr, false);
    cycle(Operation::Save, nullptr, false);
    pair(false);
    for (int round = 0; round < rounds; ++round) {
        for (int k = 0; k < 3; ++k) {
            switch ((round + k) % 3) {
            case 0: cycle(Operation::Load, &openMs, true); break;
            case 1: cycle(Operation::Save, &saveMs, true); break;
            default: pair(true); break;
            }
        }
    }

    const double open = median(openMs), save = median(saveMs), gzipPair = median(pairMs);
    // The larger of the two cycle medians: a player waits for whichever is slower.
    const double ratio = std::max(open, save) / gzipPair;
    const double share = cycleChildCpu > 0 ? cycleSelfCpu / cycleChildCpu * 100 : 0;

    out() << "state: " << raw.size() << " bytes, " << packed.size() << " bytes packed (gzip -1); rounds: " << rounds << '\n'
          << "open cycle  median " << ms(open) << " ms  (min " << ms(*std::min_element(openMs.begin(), openMs.end()))
          << ", max " << ms(*std::max_element(openMs.begin(), openMs.end())) << ")\n"
          << "save cycle  median " << ms(save) << " ms  (min " << ms(*std::min_element(saveMs.begin(), saveMs.end()))
          << ", max " << ms(*std::max_element(saveMs.begin(), saveMs.end())) << ")\n"
          << "gzip pair   median " << ms(gzipPair) << " ms  (min " << ms(*std::min_element(pairMs.begin(), pairMs.end()))
          << ", max " << ms(*std::max_element(pairMs.begin(), pairMs.end())) << ")\n"
          << "cpu during cycles: editor " << ms(cycleSelfCpu) << " ms, children " << ms(cycleChildCpu) << " ms  ("
          << 2 * rounds << " cycles)\n"
          << "cpu during gzip pairs: bench " << ms(pairSelfCpu) << " ms, children " << ms(pairChildCpu) << " ms  ("
          << rounds << " pairs)\n"
          << "cycle/gzip-pair ratio: " << QString::number(ratio, 'f', 2) << "  editor-cpu-share: "
          << QString::number(share, 'f', 1) << "%\n";
    out().flush();
    return 0;
}
