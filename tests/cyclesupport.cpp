/*
 * Helpers for the cycle tests: states with cleared flags, reading compressed files back, probing
 * the lock, and rerunning the test program as a second editor that holds the lock. OtherEditor and
 * holdLock talk over the child's pipes: the child prints "locked" once it holds the lock and keeps
 * it until its standard input closes.
 */
#include "cyclesupport.h"

#include "files/staginglock.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>

#include <cstdio>

using namespace TestSupport;

namespace CycleSupport {

namespace {

// Started with this argument and a lock path, a cycle test program plays a
// second editor that holds the cycle's lock until its standard input closes.
const char kHoldLock[] = "--hold-lock";

} // namespace

QByteArray clearState(qint64 size, const CounterBytes& counters)
{
    QByteArray raw = stateWith(counters, size);
    // Only flag positions within size are cleared.
    for (const Field::Flag& flag : Field::flags()) {
        if (flag.position <= size)
            setByte(raw, flag.position, 0);
    }
    return raw;
}

QByteArray contentOf(const QString& path)
{
    return decompress(readFile(path));
}

bool lockIsFree(const QString& appDir)
{
    HeldLock lock(QDir(appDir).filePath(lockName()));
    return lock.tryLock() == StagingLock::Result::Locked;
}

bool setModificationTime(const QString& path, const QDateTime& when)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite) && file.setFileTime(when, QFileDevice::FileModificationTime);
}

OtherEditor::~OtherEditor()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.closeWriteChannel();
        m_process.waitForFinished();
    }
}

bool OtherEditor::start(const QString& lockPath)
{
    m_process.start(QCoreApplication::applicationFilePath(), {QLatin1String(kHoldLock), lockPath});
    // Waits up to 60 seconds for output and succeeds only when it begins with "locked"; a child
    // that cannot take the lock exits with status 2 without printing.
    return m_process.waitForStarted(-1) && m_process.waitForReadyRead(60000)
        && m_process.readAllStandardOutput().startsWith("locked");
}

void OtherEditor::kill()
{
    m_process.kill();
    m_process.waitForFinished();
}

bool asksToHoldLock(int argc, char** argv)
{
    return argc == 3 && qstrcmp(argv[1], kHoldLock) == 0;
}

int holdLock(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    HeldLock lock(QString::fromLocal8Bit(argv[2]));
    if (lock.tryLock() != StagingLock::Result::Locked)
        return 2;
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    // Reads until end of input, which comes when ~OtherEditor closes the write channel.
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}

} // namespace CycleSupport
