// Runs one save-state cycle in a process of its own, so that a test can kill
// it half-way or watch its system calls.
//
//   cyclerunner --app DIR --file PATH --operation N [--counter NAME=TEXT]...
//               [--backups DIR] [--work DIR]
//   cyclerunner --app DIR --file PATH --restore N [--backups DIR] [--work DIR]
//
// --restore puts kept version N back (restoreVersion) instead of a cycle.
// NAME is a counter's caption (Field::counters); a counter not named gets no
// text. Without --backups no backups are kept. A load prints each counter it
// read as NAME=TEXT, in the table's order (TestSupport::runnerPrints).
// Exit status 0 when the cycle was done, 1 when it failed, 2 when refused,
// 64 for a command line it does not take, with what is wrong with it.

#include "compressor/gzip.h"
#include "savestate/savestatecycle.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

namespace {

int refuse(const QString& why)
{
    QTextStream(stderr) << "cyclerunner: " << why << "\nusage: cyclerunner --app DIR --file PATH --operation N "
                        << "[--counter NAME=TEXT]... [--backups DIR] [--work DIR]\n"
                        << "       cyclerunner --app DIR --file PATH --restore N [--backups DIR] [--work DIR]\n";
    return 64;
}

int counterRow(const QString& name)
{
    for (int i = 0; i < Field::CounterCount; ++i) {
        if (name == QLatin1String(Field::counters[i].name))
            return i;
    }
    return -1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    CycleSettings settings;
    QString path;
    QString operation;
    QString restore;
    QStringList counters;
    for (qsizetype i = 0; i < args.size(); i += 2) {
        const QString& option = args[i];
        if (i + 1 >= args.size())
            return refuse(QStringLiteral("%1 wants a value").arg(option));
        const QString& value = args[i + 1];
        if (option == QLatin1String("--app")) {
            settings.appDir = value;
        } else if (option == QLatin1String("--file")) {
            path = value;
        } else if (option == QLatin1String("--operation")) {
            operation = value;
        } else if (option == QLatin1String("--restore")) {
            restore = value;
        } else if (option == QLatin1String("--backups")) {
            settings.backupRoot = value;
        } else if (option == QLatin1String("--work")) {
            settings.workDir = value;
        } else if (option == QLatin1String("--counter")) {
            const int row = counterRow(value.section(QLatin1Char('='), 0, 0));
            if (row < 0 || !value.contains(QLatin1Char('=')))
                return refuse(QStringLiteral("no counter \"%1\"; NAME=TEXT, NAME one of the counters' captions")
                                  .arg(value));
            counters.resize(Field::CounterCount);
            if (!counters[row].isNull())
                return refuse(QStringLiteral("counter \"%1\" given twice").arg(value));
            counters[row] = value.section(QLatin1Char('='), 1);
        } else {
            return refuse(QStringLiteral("no option \"%1\"").arg(option));
        }
    }
    bool numeric = false;
    if (!restore.isEmpty()) {
        const qint64 number = restore.toLongLong(&numeric);
        if (settings.appDir.isEmpty() || path.isEmpty() || !numeric || !operation.isEmpty())
            return refuse(QStringLiteral("--app, --file and a numeric --restore, without --operation, are needed"));
        const CycleResult result = restoreVersion(path, number, settings);
        QTextStream(result.ok() ? stdout : stderr) << (result.ok() ? result.kept : result.message) << '\n';
        return result.ok() ? 0 : 1;
    }
    const short op = operation.toShort(&numeric);
    if (settings.appDir.isEmpty() || path.isEmpty() || !numeric)
        return refuse(QStringLiteral("--app, --file and a numeric --operation are needed"));
    SaveValues values;
    values.counters = counters;
    const CycleResult result = runCycle(path, qint16(op), values, settings);
    if (!result.ok()) {
        if (result.compressorNotStarted)
            QTextStream(stderr) << GZIP::unexpectedError() << '\n';
        QTextStream(stderr) << result.message << '\n';
        return result.status == CycleStatus::Refused ? 2 : 1;
    }
    QStringList loaded;
    for (int i = 0; i < result.loaded.size() && i < Field::CounterCount; ++i)
        loaded << QStringLiteral("%1=%2").arg(QLatin1String(Field::counters[i].name), result.loaded[i]);
    QTextStream(stdout) << loaded.join(QLatin1Char(' ')) << '\n';
    return 0;
}
