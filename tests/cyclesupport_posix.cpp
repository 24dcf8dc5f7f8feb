// What the cycle's tests see differently on POSIX systems (Linux): the words
// of a compressor that cannot be started or that crashes, and a backup's
// link and folder modes.

#include "cyclesupport.h"

#include <QFile>
#include <QtTest>

#include <sys/stat.h>

namespace CycleSupport {

unsigned modeOf(const QString& path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : mode_t(0);
}

void addStartFailureRows()
{
    QTest::newRow("missing") << Compressor::Missing << QStringList() << true << true
                             << QStringLiteral("the compressor \"%1\" could not be started (No such file or directory)");
    // Windows runs a program without an execute bit.
    QTest::newRow("not executable") << Compressor::Real << QStringList() << false << true
                                    << QStringLiteral("the compressor \"%1\" could not be started (Permission denied)");
}

void addCrashRow()
{
    QTest::newRow("killed") << Compressor::StandIn << QStringList{QStringLiteral("crash")} << true << false
                            << QStringLiteral("the compressor was stopped before it had unpacked it (signal 9, SIGKILL)");
}

void PosixBackupCheck::oldFile(const QString& path)
{
    struct stat old {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &old), 0);
    m_device = quint64(old.st_dev);
    m_inode = quint64(old.st_ino);
}

void PosixBackupCheck::verify(const QString& copy, const QStringList& privateFolders) const
{
    // On the file's own disk the copy is the old file itself, linked: nothing is copied.
    struct stat made {};
    QCOMPARE(::stat(QFile::encodeName(copy).constData(), &made), 0);
    QCOMPARE(quint64(made.st_dev), m_device);
    QCOMPARE(quint64(made.st_ino), m_inode);
    // Folders whose names are the player's file names are nobody else's to list.
    for (const QString& folder : privateFolders)
        QCOMPARE(int(modeOf(folder)), 0700);
}

} // namespace CycleSupport
