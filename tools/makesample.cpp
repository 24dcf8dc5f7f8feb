// Writes sample.sgm (or the path given): a synthetic save state to try the
// editor on, with 5 lives, 37 apples and 120 boxes, levels 1 and 2 completed.
#include "samplestate.h"

#include "compressor/gzip.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QString target = args.size() > 1 ? args.at(1) : QStringLiteral("sample.sgm");

    QProcess gzip;
    gzip.start(GZIP::compressorPath(QCoreApplication::applicationDirPath()), {QStringLiteral("-c"), QStringLiteral("-6")});
    gzip.write(makeSampleState(5, 37, 120));
    gzip.closeWriteChannel();
    if (!gzip.waitForFinished(-1) || gzip.exitCode() != 0) {
        std::fprintf(stderr, "gzip could not compress the sample\n");
        return 1;
    }
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(gzip.readAllStandardOutput()) < 0) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(QDir::toNativeSeparators(target)));
        return 1;
    }
    std::printf("%s: lives 5, apples 37, boxes 120, levels 1 and 2 completed\n",
                qPrintable(QDir::toNativeSeparators(QFileInfo(target).absoluteFilePath())));
    return 0;
}
