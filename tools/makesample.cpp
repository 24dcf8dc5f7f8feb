// Writes sample.sgm (or the path given): a synthetic save state to try the
// editor on, with 5 lives, 37 apples and 120 boxes, levels 1 and 2 completed.
// usage: wallabrix-sample [--help] [--] [FILE]
#include "samplestate.h"

#include "compressor/gzip.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

// Builds the sample state with 5 lives, 37 apples and 120 boxes, pipes it through the gzip found
// beside the program at level 6, and writes gzip's output to the one file named, or to sample.sgm.
// It exits with 2 on a bad command line, 1 when gzip fails or the file cannot be written, and 0
// after printing the file's absolute native path.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    parser.addOption(help);
    const bool parsed = parser.parse(QCoreApplication::arguments());
    const QStringList names = parser.positionalArguments();
    // Checked before help, so "--help a b" still fails with status 2.
    if (!parsed || names.size() > 1) {
        std::fprintf(stderr, "wallabrix-sample: %s\nTry 'wallabrix-sample --help' for more information.\n",
                     parsed ? "one file at a time." : qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(help)) {
        std::fputs("Usage: wallabrix-sample [OPTION]... [--] [FILE]\n"
                   "Write a synthetic save state to FILE (sample.sgm when none is given) to try\n"
                   "Wallabrix on: 5 lives, 37 apples, 120 boxes, levels 1 and 2 completed.\n"
                   "Put -- before a FILE whose name starts with a dash.\n"
                   "\n"
                   "Options:\n"
                   "  -h, --help  show this help and exit\n",
                   stdout);
        return 0;
    }
    const QString target = names.isEmpty() ? QStringLiteral("sample.sgm") : names.constFirst();

    QProcess gzip;
    gzip.start(GZIP::compressorPath(QCoreApplication::applicationDirPath()), {QStringLiteral("-c"), QStringLiteral("-6")});
    gzip.write(makeSampleState(5, 37, 120));
    gzip.closeWriteChannel();
    // With -1 there is no timeout; a gzip that never started also ends up here, because
    // waitForFinished then returns false.
    if (!gzip.waitForFinished(-1) || gzip.exitCode() != 0) {
        std::fprintf(stderr, "gzip could not compress the sample\n");
        return 1;
    }
    QFile out(target);
    // WriteOnly truncates an existing file. gzip's whole output is read only after it has exited.
    if (!out.open(QIODevice::WriteOnly) || out.write(gzip.readAllStandardOutput()) < 0) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(QDir::toNativeSeparators(target)));
        return 1;
    }
    std::printf("%s: lives 5, apples 37, boxes 120, levels 1 and 2 completed\n",
                qPrintable(QDir::toNativeSeparators(QFileInfo(target).absoluteFilePath())));
    return 0;
}
