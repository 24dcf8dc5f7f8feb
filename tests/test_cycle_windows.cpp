// The save-state cycle without any window: what only Windows does, so built
// and run in the Windows build only (under Wine). The job object around the
// compressor; the lock and identity of the player's file while another
// program or editor works on it; its read-only attribute, the attributes and
// access list it keeps. On Linux test_crash, test_hostile and test_cycle_linux
// check the same of the kernel's own.

#include "cyclesupport.h"
#include "files/winfile.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

using namespace TestSupport;
using namespace CycleSupport;

namespace {

// What another program does to the player's file while a cycle holds it.
enum class Meanwhile { RenamedOver, MovedAway, WrittenTo, Touched };

DWORD attributesOf(const QString& path)
{
    return GetFileAttributesW(WinFile::native(path).c_str());
}

bool addAttributes(const QString& path, DWORD attributes)
{
    const DWORD now = attributesOf(path);
    return now != INVALID_FILE_ATTRIBUTES && SetFileAttributesW(WinFile::native(path).c_str(), now | attributes);
}

// A file's access list (DACL) as SDDL text, "D:P(...)" when protected; empty when it cannot be read.
QString accessListOf(const QString& path)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR security = nullptr;
    if (GetNamedSecurityInfoW(WinFile::native(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &security) != ERROR_SUCCESS)
        return QString();
    LPWSTR text = nullptr;
    QString said;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(security, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
        said = QString::fromWCharArray(text);
        LocalFree(text);
    }
    LocalFree(security);
    return said;
}

// Puts the access list written as SDDL ("D:P(...)" protected) on the file.
bool setAccessList(const QString& path, const QString& sddl)
{
    PSECURITY_DESCRIPTOR security = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(reinterpret_cast<LPCWSTR>(sddl.utf16()), SDDL_REVISION_1,
                                                              &security, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(security, &present, &dacl, &defaulted);
    std::wstring target = WinFile::native(path);
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION
        | (sddl.startsWith(QLatin1String("D:P")) ? PROTECTED_DACL_SECURITY_INFORMATION
                                                  : UNPROTECTED_DACL_SECURITY_INFORMATION);
    const DWORD set = SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    LocalFree(security);
    return set == ERROR_SUCCESS;
}

// The SID of the user the tests run as, as SDDL text.
QString ownSid()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return QString();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<char> buffer(size);
    QString said;
    LPWSTR text = nullptr;
    if (size && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)
        && ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        said = QString::fromWCharArray(text);
        LocalFree(text);
    }
    CloseHandle(token);
    return said;
}

// Renames from over to in one step, as a program of Windows 10 does even
// while another holds the file open (POSIX semantics). Wine has no such
// rename; under it Linux's own mv does the same.
bool renameOver(const QString& from, const QString& to)
{
    WinFile::Handle source(CreateFileW(WinFile::native(from).c_str(), DELETE | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!source.valid())
        return false;
    // Windows 10's rename with flags, newer than the version the headers target.
    struct RenameInfoEx
    {
        DWORD flags;
        HANDLE root;
        DWORD nameLength;
        WCHAR name[1];
    };
    const DWORD replaceIfExists = 0x1, posixSemantics = 0x2;
    const auto renameInfoEx = FILE_INFO_BY_HANDLE_CLASS(22);
    const std::wstring target = WinFile::native(to);
    std::vector<char> buffer(sizeof(RenameInfoEx) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<RenameInfoEx*>(buffer.data());
    rename->flags = replaceIfExists | posixSemantics;
    rename->nameLength = DWORD(target.size() * sizeof(wchar_t));
    memcpy(rename->name, target.data(), rename->nameLength);
    if (SetFileInformationByHandle(source.get(), renameInfoEx, rename, DWORD(buffer.size())))
        return true;
    source.reset();
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unixName = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unixName)
        return false;
    auto named = [&](const QString& path) {
        char* name = unixName(WinFile::native(path).c_str());
        const QString said = name ? QString::fromUtf8(name) : QString();
        HeapFree(GetProcessHeap(), 0, name);
        return said;
    };
    // Wine cannot wait for a Linux program: it is done when from is gone.
    return QProcess::startDetached(QStringLiteral("Z:\\bin\\mv"), {QStringLiteral("-f"), named(from), named(to)})
        && QTest::qWaitFor([&] { return !QFileInfo::exists(from); }, 20000);
}

// A save of the player's file run by the cycle runner, whose stand-in
// compressor stops, while unpacking ("d") or packing ("p"), until resumed:
// meanwhile the cycle holds the file and its locks.
class PausedSave
{
public:
    static constexpr CounterBytes kWrites{1, 2, 3};

    ~PausedSave()
    {
        if (m_runner.state() != QProcess::NotRunning) {
            resume();
            m_runner.waitForFinished(60000);
        }
    }

    bool start(const CycleFixture& fx, const QString& path, const QString& when)
    {
        const QString paused = fx.player(QStringLiteral("paused"));
        m_go = fx.player(QStringLiteral("go"));
        m_compressor = fx.compressor();
        if (!putStandIn(fx.compressor(), {when + QStringLiteral(" pid ") + paused,
                                          when + QStringLiteral(" wait-for ") + m_go, QStringLiteral("gzip")}))
            return false;
        m_runner.start(QStringLiteral(CYCLE_RUNNER),
                       RunnerCall{fx.appDir, path, Operation::Save, counterTexts(kWrites)}.arguments());
        const bool stopped = m_runner.waitForStarted(-1)
            && QTest::qWaitFor([&] { return readFile(paused).endsWith('\n'); }, 60000);
        QFile::remove(paused);
        return stopped;
    }

    void resume() { writeFile(m_go, QByteArray()); }

    // The runner's exit status and what it said, once it has ended; the
    // real gzip is the editor's compressor again.
    int finish(QString* said)
    {
        resume();
        if (!m_runner.waitForFinished(120000))
            return -1;
        QFile::remove(m_go);
        QFile::remove(m_compressor);
        QFile::copy(builtGzip(), m_compressor);
        *said = QString::fromLocal8Bit(m_runner.readAllStandardError()).remove(QLatin1Char('\r')).trimmed();
        return m_runner.exitStatus() == QProcess::NormalExit ? m_runner.exitCode() : -1;
    }

private:
    QProcess m_runner;
    QString m_go;
    QString m_compressor;
};

} // namespace

Q_DECLARE_METATYPE(Meanwhile)

class TestCycleWindows : public QObject
{
    Q_OBJECT

    // Made afresh before each test and each of its data rows.
    CycleFixture fx;

private slots:
    void init() { QVERIFY(fx.reset()); }

    void compressorDiesWithEditor();

    // The file's lock and identity: what another program or editor does meanwhile.
    void replacedMeanwhileIsLeftAlone_data();
    void replacedMeanwhileIsLeftAlone();
    void secondEditorIsRefused_data();
    void secondEditorIsRefused();

    // Attributes and access lists: refused by them, and kept.
    void readOnlyFileIsRefused_data();
    void readOnlyFileIsRefused();
    void keepsAttributes_data();
    void keepsAttributes();
    void keepsAccessList_data();
    void keepsAccessList();
};

void TestCycleWindows::compressorDiesWithEditor()
{
    // A compressor left running by a killed editor could write into the next
    // cycle's working files: the job object must end it with the editor.
    // Left alone, this one would end by itself after its sleep.
    const QString marker = fx.player(QStringLiteral("running"));
    QVERIFY(putStandIn(fx.compressor(), {QStringLiteral("pid ") + marker, QStringLiteral("sleep 30000")}));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);

    QProcess runner;
    runner.start(QStringLiteral(CYCLE_RUNNER), RunnerCall{fx.appDir, path, Operation::Load}.arguments());
    QVERIFY(runner.waitForStarted(-1));
    QVERIFY2(QTest::qWaitFor([&] { return readFile(marker).endsWith('\n'); }, 60000), "the compressor never ran");
    runner.kill();
    QVERIFY(runner.waitForFinished(-1));
    const qint64 pid = readFile(marker).trimmed().toLongLong();
    QVERIFY(pid > 0);
    QVERIFY2(QTest::qWaitFor([pid] { return processGone(pid); }, 15000), "the compressor outlived the editor");
    QCOMPARE(readFile(path), before);
}

void TestCycleWindows::replacedMeanwhileIsLeftAlone_data()
{
    QTest::addColumn<Meanwhile>("meanwhile");
    QTest::newRow("a new file renamed over it") << Meanwhile::RenamedOver;
    QTest::newRow("moved away, a new file in its place") << Meanwhile::MovedAway;
    QTest::newRow("written to") << Meanwhile::WrittenTo;
    QTest::newRow("only its time changed") << Meanwhile::Touched;
}

void TestCycleWindows::replacedMeanwhileIsLeftAlone()
{
    // Checked last before the rename: whatever another program put at the
    // path while gzip packed is the player's now, and stays.
    QFETCH(Meanwhile, meanwhile);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    const QString aside = fx.player(QStringLiteral("slot.sgm.old"));
    PausedSave save;
    QVERIFY(save.start(fx, path, QStringLiteral("p")));

    QByteArray theirs = compress(stateWith({9, 9, 9}));
    switch (meanwhile) {
    case Meanwhile::RenamedOver:
        QVERIFY(writeFile(path + QStringLiteral(".new"), theirs));
        QVERIFY(renameOver(path + QStringLiteral(".new"), path));
        break;
    case Meanwhile::MovedAway:
        QVERIFY(MoveFileExW(WinFile::native(path).c_str(), WinFile::native(aside).c_str(), 0));
        QVERIFY(writeFile(path, theirs));
        break;
    case Meanwhile::WrittenTo: {
        QFile file(path);
        QVERIFY(file.open(QIODevice::Append));
        QCOMPARE(file.write("more"), qint64(4));
        theirs = before + "more";
        break;
    }
    case Meanwhile::Touched:
        QVERIFY(setModificationTime(path, QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC)));
        theirs = before;
        break;
    }
    QString said;
    const int status = save.finish(&said);

    const QString expected = QStringLiteral("Could not save \"%1\": another program changed or moved it while "
                                            "Wallabrix was working on it.\n\nWallabrix left the file as the other "
                                            "program wrote it; open it again to see what it holds now.")
                                 .arg(QDir::toNativeSeparators(path));
    QCOMPARE(status, 1);
    QCOMPARE(said, expected);
    QCOMPARE(readFile(path), theirs);
    QCOMPARE(entriesOf(fx.playerDir, {QStringLiteral("slot.sgm.old")}), QStringList{QStringLiteral("slot.sgm")});
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

void TestCycleWindows::secondEditorIsRefused_data()
{
    // Where the second editor keeps its working files: with the first one's
    // lock, or in a folder of its own where only the file's lock stops it.
    QTest::addColumn<bool>("ownFolder");
    QTest::newRow("same editor's folder") << false;
    QTest::newRow("another editor's folder") << true;
}

void TestCycleWindows::secondEditorIsRefused()
{
    QFETCH(bool, ownFolder);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    QTemporaryDir other;
    QVERIFY(makeAppDir(other));
    const QString secondDir = ownFolder ? QFileInfo(other.path()).canonicalFilePath() : fx.appDir;
    PausedSave first;
    QVERIFY(first.start(fx, path, QStringLiteral("d")));

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const SaveValues values = saving({7, 8, 9});
        const CycleResult result = runCycle(path, operation, values, settingsFor(secondDir));

        const QString verb = operation == Operation::Save ? QStringLiteral("save") : QStringLiteral("open");
        const QString expected = QStringLiteral("Could not %1 \"%2\": another Wallabrix is working on this file right "
                                                "now; try again when it has finished.\n\nThe file was not changed.")
                                     .arg(verb, QDir::toNativeSeparators(path));
        QCOMPARE(result.status, CycleStatus::Failed);
        QCOMPARE(result.message, expected);
        QCOMPARE(readFile(path), before);
        // The first editor's working file is still there for it.
        QCOMPARE(leftoverStaging(fx.appDir), QStringList{QStringLiteral("sgm.gz")});
    }
    QString said;
    QCOMPARE(first.finish(&said), 0);
    QVERIFY2(said.isEmpty(), qPrintable(said));
    QCOMPARE(contentOf(path), clearState(Field::MinimumSize + 64, PausedSave::kWrites));
    // Once the first has finished, the second may work on the file.
    const CycleResult after = runCycle(path, Operation::Load, {}, settingsFor(secondDir));
    QVERIFY2(after.ok(), qPrintable(after.message));
    QCOMPARE(after.loaded, (Counters{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
}

void TestCycleWindows::readOnlyFileIsRefused_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("words");
    QTest::newRow("open") << int(Operation::Load)
                          << QStringLiteral("\": Wallabrix rewrites a save state when it opens it, and this file "
                                            "cannot be written (it is read-only).");
    QTest::newRow("save") << int(Operation::Save) << QStringLiteral("\": it is read-only.");
}

void TestCycleWindows::readOnlyFileIsRefused()
{
    QFETCH(int, operation);
    QFETCH(QString, words);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QVERIFY(addAttributes(path, FILE_ATTRIBUTE_READONLY));
    const QByteArray before = readFile(path);

    const CycleResult result = fx.run(path, qint16(operation), saving({1, 2, 3}));

    verifyFailedCleanly(fx, result, path, before, words);
    QVERIFY(attributesOf(path) & FILE_ATTRIBUTE_READONLY);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
}

void TestCycleWindows::keepsAttributes_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<uint>("attributes"); // set on the file besides what it has
    QTest::newRow("hidden, open") << int(Operation::Load) << uint(FILE_ATTRIBUTE_HIDDEN);
    QTest::newRow("hidden, save") << int(Operation::Save) << uint(FILE_ATTRIBUTE_HIDDEN);
    QTest::newRow("system, save") << int(Operation::Save) << uint(FILE_ATTRIBUTE_SYSTEM);
    QTest::newRow("hidden and system, open") << int(Operation::Load)
                                             << uint(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    QTest::newRow("not content-indexed, save") << int(Operation::Save) << uint(FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
}

void TestCycleWindows::keepsAttributes()
{
    QFETCH(int, operation);
    QFETCH(uint, attributes);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QVERIFY(addAttributes(path, attributes));
    const DWORD before = attributesOf(path);
    if ((before & attributes) != attributes)
        QSKIP(qPrintable(QStringLiteral("this system does not keep attributes 0x%1 on a file, so there are none to "
                                        "keep: it read 0x%2 right after they were set (Wine keeps no "
                                        "FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)")
                             .arg(attributes, 0, 16).arg(before, 0, 16)));

    const CycleResult result = fx.run(path, qint16(operation), saving({1, 2, 3}));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(byteAt(contentOf(path), Field::Lives), quint8(operation == Operation::Save ? 1 : 7));
    QCOMPARE(QString::number(attributesOf(path), 16), QString::number(before, 16));
}

void TestCycleWindows::keepsAccessList_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("list"); // SDDL; %1 is the user the tests run as
    const QString everyone = QStringLiteral("(A;;FA;;;SY)(A;;FA;;;%1)(A;;FA;;;WD)");
    QTest::newRow("everyone may write, inherited, open") << int(Operation::Load) << QStringLiteral("D:") + everyone;
    QTest::newRow("everyone may write, inherited, save") << int(Operation::Save) << QStringLiteral("D:") + everyone;
    QTest::newRow("everyone may write, protected, save") << int(Operation::Save) << QStringLiteral("D:P") + everyone;
    QTest::newRow("only its owner, inherited, save") << int(Operation::Save) << QStringLiteral("D:(A;;FA;;;%1)");
    QTest::newRow("only its owner, protected, open") << int(Operation::Load) << QStringLiteral("D:P(A;;FA;;;%1)");
}

void TestCycleWindows::keepsAccessList()
{
    QFETCH(int, operation);
    QFETCH(QString, list);
    const QString user = ownSid();
    QVERIFY(!user.isEmpty());
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    QVERIFY(setAccessList(path, list.arg(user)));
    const QString before = accessListOf(path);
    QVERIFY(!before.isEmpty());
    if (list.startsWith(QLatin1String("D:P")) && !before.startsWith(QLatin1String("D:P")))
        QSKIP(qPrintable(QStringLiteral("this system does not keep a file's access list protected, so there is no "
                                        "protection to keep: set as %1, it reads %2 (Wine maps an access list to "
                                        "the file's mode bits)")
                             .arg(list.arg(user), before)));
    // Else a new file could pass for the kept one.
    const QString fresh = fx.player(QStringLiteral("fresh"));
    QVERIFY(writeFile(fresh, "x"));
    QVERIFY2(accessListOf(fresh) != before, qPrintable(before));
    QVERIFY(QFile::remove(fresh));

    const CycleResult result = fx.run(path, qint16(operation), saving({1, 2, 3}));

    QVERIFY2(result.ok(), qPrintable(result.message));
    QCOMPARE(byteAt(contentOf(path), Field::Lives), quint8(operation == Operation::Save ? 1 : 7));
    QCOMPARE(accessListOf(path), before);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
}

CYCLE_TEST_MAIN(TestCycleWindows)

#include "test_cycle_windows.moc"
