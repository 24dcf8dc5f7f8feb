// What the cycle's tests see differently on Windows: the words of a
// compressor that cannot be started or that crashes. A backup's link and
// folder modes are not looked at there.

#include "cyclesupport.h"

#include <QtTest>

namespace CycleSupport {

void addStartFailureRows()
{
    QTest::newRow("missing") << Compressor::Missing << QStringList() << true << true
                             << QStringLiteral("the compressor \"%1\" could not be started");
}

void addCrashRow()
{
    QTest::newRow("crashed") << Compressor::StandIn << QStringList{QStringLiteral("crash")} << true << false
                             << QStringLiteral("the compressor crashed before it had unpacked it (exception 0xC0000409)");
}

// Windows' backups are checked by their bytes alone (test_metadata).
void PosixBackupCheck::oldFile(const QString&)
{
}

void PosixBackupCheck::verify(const QString&, const QStringList&) const
{
}

} // namespace CycleSupport
