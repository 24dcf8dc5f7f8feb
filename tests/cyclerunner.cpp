// Runs one save-state cycle in a process of its own, so that a test can kill
// it half-way or watch its system calls.
// Arguments: appDir path operation [one text per counter [backupRoot [workDir]]]
// (an empty backupRoot: no backups).
// Exit status 0 when the cycle was done, 1 when it failed, 2 when refused.

#include "compressor/gzip.h"
#include "savestate/savestatecycle.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const int n = Field::CounterCount;
    if (args.size() != 3 && (args.size() < 3 + n || args.size() > 5 + n)) {
        QTextStream(stderr) << "usage: cyclerunner appDir path operation [lives apples boxes [backupRoot [workDir]]]\n";
        return 64;
    }

    CycleSettings settings;
    settings.appDir = args[0];
    SaveValues values;
    if (args.size() >= 3 + n)
        values.counters = args.mid(3, n);
    if (args.size() >= 4 + n)
        settings.backupRoot = args[3 + n];
    if (args.size() == 5 + n)
        settings.workDir = args[4 + n];

    const CycleResult result = runCycle(args[1], qint16(args[2].toShort()), values, settings);
    if (!result.ok()) {
        if (result.compressorNotStarted)
            QTextStream(stderr) << GZIP::unexpectedError() << '\n';
        QTextStream(stderr) << result.message << '\n';
        return result.status == CycleStatus::Refused ? 2 : 1;
    }
    QTextStream(stdout) << result.loaded.join(QLatin1Char(' ')) << '\n';
    return 0;
}
