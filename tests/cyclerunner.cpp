// Runs one save-state cycle in a process of its own, so that a test can kill
// it half-way or watch its system calls.
// Arguments: appDir path operation [lives apples boxes [backupRoot [workDir]]]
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
    if (args.size() != 3 && (args.size() < 6 || args.size() > 8)) {
        QTextStream(stderr) << "usage: cyclerunner appDir path operation [lives apples boxes [backupRoot [workDir]]]\n";
        return 64;
    }

    CycleSettings settings;
    settings.appDir = args[0];
    SaveValues values;
    if (args.size() >= 6)
        values.counters = {args[3], args[4], args[5]};
    if (args.size() >= 7)
        settings.backupRoot = args[6];
    if (args.size() == 8)
        settings.workDir = args[7];

    const CycleResult result = runCycle(args[1], qint16(args[2].toShort()), values, settings);
    if (!result.ok()) {
        if (result.compressorNotStarted)
            QTextStream(stderr) << GZIP::unexpectedError() << '\n';
        QTextStream(stderr) << result.message << '\n';
        return result.status == CycleStatus::Refused ? 2 : 1;
    }
    QTextStream(stdout) << result.loaded.lives << ' ' << result.loaded.apples << ' ' << result.loaded.boxes << '\n';
    return 0;
}
