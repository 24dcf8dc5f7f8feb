#pragma once

// What the cycle's test programs share (test_fields, test_failures,
// test_metadata, test_cycle_linux, test_cycle_windows): the states they save,
// a second editor holding the lock, and the little that differs by system,
// which lives in cyclesupport_posix.cpp and cyclesupport_win.cpp (CMake picks
// one) so that the test files hold none of it.

#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QMetaType>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QtTest>

namespace CycleSupport {

// A state whose flags are all clear, so that any flag a save sets shows;
// a state too short to hold the last flags has those positions left out.
QByteArray clearState(qint64 size = Field::MinimumSize + 64, const CounterBytes& counters = TestSupport::kMadeCounters);

// The uncompressed content of a compressed file.
QByteArray contentOf(const QString& path);

bool lockIsFree(const QString& appDir);

bool setModificationTime(const QString& path, const QDateTime& when);

// A second editor as far as the lock goes: the test program itself, started
// again with --hold-lock and the lock's path (see CYCLE_TEST_MAIN), holding
// the lock until its standard input closes.
class OtherEditor
{
public:
    OtherEditor() = default;
    ~OtherEditor();
    OtherEditor(const OtherEditor&) = delete;
    OtherEditor& operator=(const OtherEditor&) = delete;
    bool start(const QString& lockPath);
    // Dies without unlocking, as an editor does when it is killed.
    void kill();

private:
    QProcess m_process;
};

// Whether the program was started as an OtherEditor, and that editor's run:
// it takes the lock, says "locked" and holds it until its input closes.
bool asksToHoldLock(int argc, char** argv);
int holdLock(int argc, char** argv);

// A file's permission bits (07777) as POSIX stat() gives them, 0 when it
// cannot be read. POSIX only: there is none in the Windows build.
unsigned modeOf(const QString& path);

// What a compressor is in a row of test_failures' brokenCompressorFails_data.
enum class Compressor { Missing, Real, StandIn };

// The rows of that table whose words are the system's own: a compressor that
// cannot be started (and, on POSIX, one without its execute bit, which Windows
// runs all the same), and the stand-in dying as a crash does (SIGKILL on
// POSIX, a crash's code on Windows).
void addStartFailureRows();
void addCrashRow();

// What a backup made on the player's file's own disk is on POSIX: the
// replaced file itself, linked, not copied, in folders nobody else may list.
// Windows' backups are not looked at so: there neither step checks anything.
class PosixBackupCheck
{
public:
    // The player's file as it is before the cycle (its device and file number).
    void oldFile(const QString& path);
    // After the cycle: its newest copy, and the folders that must be private.
    void verify(const QString& copy, const QStringList& privateFolders) const;

private:
    quint64 m_device = 0;
    quint64 m_inode = 0;
};

} // namespace CycleSupport

Q_DECLARE_METATYPE(CycleSupport::Compressor)

// main() of a cycle test program: with --hold-lock PATH it is the second
// editor OtherEditor starts; otherwise it runs the tests of TestObject.
#define CYCLE_TEST_MAIN(TestObject)                                                                                   \
    int main(int argc, char** argv)                                                                                   \
    {                                                                                                                 \
        if (CycleSupport::asksToHoldLock(argc, argv))                                                                 \
            return CycleSupport::holdLock(argc, argv);                                                                \
        QCoreApplication app(argc, argv);                                                                             \
        TestObject test;                                                                                              \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                    \
        return QTest::qExec(&test, argc, argv);                                                                       \
    }
