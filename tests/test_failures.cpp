// The save-state cycle without any window, real gzip and real files made
// here: what it refuses or fails at, the words the player is told, and that
// the player's file is left as it was.

#include "cyclesupport.h"
#include "files/backup.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <optional>

using namespace TestSupport;
using namespace CycleSupport;

class TestFailures : public QObject
{
    Q_OBJECT

    // Made afresh before each test and each of its data rows.
    CycleFixture fx;

private slots:
    void init() { QVERIFY(fx.reset()); }

    // Failures leave the player's file as it was, and say why.
    void badFileFails_data();
    void badFileFails();
    void brokenCompressorFails_data();
    void brokenCompressorFails();
    void warningAloneIsNoFailure_data();
    void warningAloneIsNoFailure();
    void unwritableFolderFails_data();
    void unwritableFolderFails();
    void refusedWhileAnotherEditorWorks();
    void playerFileNamedLikeWorkingFile_data();
    void playerFileNamedLikeWorkingFile();
    void unwritableBackupsFail_data();
    void unwritableBackupsFail();
};

// Every case becomes two rows, "<case>, load" and "<case>, save", so both operations must reject
// the same bytes with the same words. The operation is stored as int because its column is
// declared int, and badFileFails turns it back into qint16.
void TestFailures::badFileFails_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("words"); // what the player is told of the file

    // gz is the gzip of a clear state, and the damaged and shortened cases below are all cut or
    // changed from it.
    const QByteArray gz = compress(clearState());
    QByteArray badCrc = gz;
    // A gzip member ends with an 8-byte trailer: the CRC-32 and then the input length. Byte size-6
    // is the third CRC byte. For a 100-byte gz the trailer is bytes 92 to 99, and byte 94 is
    // flipped. The data still inflates, but the stored checksum no longer matches.
    badCrc[badCrc.size() - 6] = char(badCrc[badCrc.size() - 6] ^ 0x5a);
    const QString notGzip = QStringLiteral("it is not a gzip file");
    const QString cutShort = QStringLiteral("it is not a readable gzip-compressed save state (it is cut short)");
    const QString tooShort = QStringLiteral("it is too short to be a save state of this game");
    // "uncompressed state" is a valid state that was never packed, so it must be refused as not
    // gzip and not read as it is. "gzip without its trailer" drops exactly the 8 trailer bytes.
    // "state one byte short" packs a state of Field::MinimumSize - 1 bytes.
    const struct { const char* name; QByteArray file; QString words; } cases[] = {
        {"not gzip", QByteArrayLiteral("this is no save state\n"), notGzip},
        {"bzip2", QByteArrayLiteral("BZh91AY&SY\x12\x34\x56\x78 and the rest of it"), notGzip},
        {"uncompressed state", clearState(), notGzip},
        {"truncated gzip", gz.left(gz.size() / 2), cutShort},
        {"gzip without its trailer", gz.chopped(8), cutShort},
        {"junk after the gzip data", gz + "junk", QStringLiteral("it has other data after its end")},
        {"damaged checksum", badCrc, QStringLiteral("its checksum or length does not match what it holds")},
        {"empty file", QByteArray(), notGzip},
        {"state one byte short", compress(clearState(Field::MinimumSize - 1)), tooShort},
        {"state of one byte", compress(QByteArray(1, '\x07')), tooShort},
        {"empty state", compress(QByteArray()), tooShort},
    };
    for (const auto& c : cases) {
        QTest::addRow("%s, load", c.name) << c.file << int(Operation::Load) << c.words;
        QTest::addRow("%s, save", c.name) << c.file << int(Operation::Save) << c.words;
    }
}

// One row runs one operation on one bad file written into the player's folder.
void TestFailures::badFileFails()
{
    QFETCH(QByteArray, file);
    QFETCH(int, operation);
    QFETCH(QString, words);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(writeFile(path, file));

    // Counters 1, 2, 3 and every flag set give a save something to write if it were not refused
    // first.
    SaveValues values = saving({1, 2, 3});
    values.flags.fill(true);
    const CycleResult result = fx.run(path, qint16(operation), values);

    // verifyFailedCleanly is handed the exact bytes written above and the words expected in the
    // message.
    verifyFailedCleanly(fx, result, path, file, words);
    // None of these is large: a size in the message would send the player looking in the wrong place.
    QVERIFY2(!result.message.contains(QStringLiteral("MiB")), qPrintable(result.message));
    // Only the player's file may remain in its folder. No working copy or other entry may be left
    // beside it.
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
}

// Most rows use Compressor::StandIn with scripted steps. addStartFailureRows and addCrashRow add
// rows for a compressor that cannot be started or that dies.
void TestFailures::brokenCompressorFails_data()
{
    QTest::addColumn<Compressor>("compressor");
    QTest::addColumn<QStringList>("steps"); // the stand-in's (standin.cpp): %T the target, %U without .gz
    QTest::addColumn<bool>("executable");
    QTest::addColumn<bool>("runnerSpeaks"); // the runner tells the player gzip did not start
    QTest::addColumn<QString>("words");     // what the player is told happened; %1: the compressor

    // Rows named for packing begin with packOnly. Their unpacking then succeeds, and the failure
    // under test is the one met while packing.
    const QStringList packOnly{QStringLiteral("d gzip"), QStringLiteral("d exit 0")};
    // Turns a list of C string literals into a QStringList, so rows can list their steps without
    // wrapping each one.
    auto steps = [](std::initializer_list<const char*> list) {
        QStringList made;
        for (const char* step : list)
            made << QLatin1String(step);
        return made;
    };
    // Not there, or not to be run: in the system's own words
    // (cyclesupport_posix.cpp, cyclesupport_win.cpp).
    addStartFailureRows();
    // Silent: nothing points at the folder, so the message does not either.
    QTest::newRow("exits with an error") << Compressor::StandIn << steps({"exit 1"}) << true << false
                                         << QStringLiteral("the compressor failed while unpacking it and said nothing "
                                                           "of why (exit status 1)");
    QTest::newRow("exits with an error and its words")
        << Compressor::StandIn << steps({"err gzip: sgm.gz: No space left on device", "exit 1"}) << true << false
        << QStringLiteral("the compressor failed while unpacking it in the editor's working folder");
    // The state is small: writing past the ceiling is the compressor's own doing.
    QTest::newRow("unpacking writes past the ceiling")
        << Compressor::StandIn << steps({"d zeros %U 17000000", "d remove %T", "d exit 0", "gzip"}) << true << false
        << QStringLiteral("the compressor wrote more than 16 MiB while unpacking it, from a state of %1 bytes")
               .arg(clearState().size());
    QTest::newRow("exits 0 and leaves nothing") << Compressor::StandIn << steps({"exit 0"}) << true << false
                                                << QStringLiteral("the compressor did not unpack it as expected");
    // The stand-in dies the way a crash does: SIGKILL on Linux, a crash's code on
    // Windows (cyclesupport_posix.cpp, cyclesupport_win.cpp).
    addCrashRow();
    QTest::newRow("unpacking keeps the packed file")
        << Compressor::StandIn << steps({"d gzip-to %U -dc %T", "d exit 0", "gzip"}) << true << false
        << QStringLiteral("the compressor did not unpack it as expected");
    QTest::newRow("unpacks but reports an error") << Compressor::StandIn << steps({"gzip", "d exit 1"}) << true << false
                                                  << QStringLiteral("the compressor failed while unpacking it");
    QTest::newRow("packs but reports an error") << Compressor::StandIn << packOnly + steps({"gzip", "exit 1"}) << true
                                                << false << QStringLiteral("the compressor failed while packing it");
    // gzip's warning status: what it left decides, and the warning is told beside it.
    QTest::newRow("unpacking warns and leaves nothing")
        << Compressor::StandIn << steps({"d err gzip: sgm.gz: warning: odd header", "d exit 2", "gzip"}) << true << false
        << QStringLiteral("the compressor did not unpack it as expected (the compressor also warned: odd header)");
    QTest::newRow("packing warns in silence and packs other bytes")
        << Compressor::StandIn << packOnly + steps({"pack-head %T 34720 %T.gz", "remove %T", "exit 2"}) << true << false
        << QStringLiteral("the compressor did not pack it correctly: what it holds is not the save state it was given "
                          "(the compressor also warned: exit status 2, with no words)");
    QTest::newRow("packing fails") << Compressor::StandIn << packOnly + steps({"exit 1"}) << true << false
                                   << QStringLiteral("the compressor failed while packing it and said nothing of why "
                                                     "(exit status 1)");
    // Words that blame the input never blame the player's file: the editor has
    // read it whole before the compressor runs, and packs only its own bytes.
    QTest::newRow("unpacking fails, blaming its input")
        << Compressor::StandIn << steps({"err gzip: sgm.gz: invalid compressed data--format violated", "exit 1"})
        << true << false
        << QStringLiteral("the compressor failed while unpacking it, though the file reads as a whole "
                          "gzip-compressed save state (invalid compressed data--format violated)");
    QTest::newRow("packing fails, blaming its input")
        << Compressor::StandIn << packOnly + steps({"err gzip: sgm.sgd: not in gzip format", "exit 1"}) << true << false
        << QStringLiteral("the compressor failed while packing it in the editor's working folder");
    // The error output holds control bytes and an escape sequence. Only the readable phrase is
    // expected in the message, not the bytes.
    QTest::newRow("exits with an error and binary junk")
        << Compressor::StandIn << steps({"err \x01\x02junk\x7f\x1b[2J", "exit 1"}) << true << false
        << QStringLiteral("(what it wrote on its error output is not readable text)");
    QTest::newRow("packing leaves nothing") << Compressor::StandIn << packOnly + steps({"exit 0"}) << true << false
                                            << QStringLiteral("the compressor did not pack it as expected");
    QTest::newRow("packing keeps the unpacked file")
        << Compressor::StandIn << packOnly + steps({"gzip-to %T.gz -c %T"}) << true << false
        << QStringLiteral("the compressor did not pack it as expected");
    // Compressors that exit 0 and lie about what they wrote.
    // Where: the first byte that differs, counted from 1 as the fields are.
    QTest::newRow("unpacking changes a byte")
        << Compressor::StandIn << steps({"d gzip", "d poke %U 100 255", "d exit 0", "gzip"}) << true << false
        << QStringLiteral("the compressor did not unpack it correctly: what it unpacked first differs from what "
                          "the file holds at byte 101 of %1").arg(clearState().size());
    // The unpacked copy is cut to 30000 bytes. The first byte it lacks, 30001, is where it first
    // differs.
    QTest::newRow("unpacking cuts the state short")
        << Compressor::StandIn << steps({"d gzip", "d cut %U 30000", "d exit 0", "gzip"}) << true << false
        << QStringLiteral("the compressor did not unpack it correctly: what it unpacked (30000 bytes) first differs "
                          "from what the file holds (%1 bytes) at byte 30001").arg(clearState().size());
    QTest::newRow("packing leaves an empty file")
        << Compressor::StandIn << packOnly + steps({"empty %T.gz", "remove %T"}) << true << false
        << QStringLiteral("the compressor did not pack it correctly: it is not a gzip file");
    QTest::newRow("packing leaves a truncated file")
        << Compressor::StandIn << packOnly + steps({"gzip", "cut %T.gz 300"}) << true << false
        << QStringLiteral("the compressor did not pack it correctly: it is cut short");
    QTest::newRow("packing packs other bytes")
        << Compressor::StandIn << packOnly + steps({"pack-head %T 34720 %T.gz", "remove %T"}) << true << false
        << QStringLiteral("the compressor did not pack it correctly: what it holds is not the save state it was given");
    // The trailer is altered after a good pack, so only the checksum-or-length check can catch it.
    QTest::newRow("packing swaps the trailer")
        << Compressor::StandIn << packOnly + steps({"gzip", "swap-trailer %T.gz"}) << true << false
        << QStringLiteral("the compressor did not pack it correctly: its checksum or length does not match");
}

// Each row is checked for Load and then Save on the same setup, and both must fail with the row's
// words.
void TestFailures::brokenCompressorFails()
{
    QFETCH(Compressor, compressor);
    QFETCH(QStringList, steps);
    QFETCH(bool, executable);
    QFETCH(bool, runnerSpeaks);
    QFETCH(QString, words);
    // Only rows whose words hold %1 get the compressor's path, in the platform's own separators.
    if (words.contains(QLatin1String("%1")))
        words = words.arg(QDir::toNativeSeparators(fx.compressor()));
    // Missing deletes the fixture's compressor, Real keeps it as the fixture made it, and StandIn
    // overwrites it with the row's script.
    switch (compressor) {
    case Compressor::Missing:
        QVERIFY(QFile::remove(fx.compressor()));
        break;
    case Compressor::Real:
        break;
    case Compressor::StandIn:
        QVERIFY(putStandIn(fx.compressor(), steps));
        break;
    }
    // Only read and write bits are left, and no execute bit, so the compressor cannot be started.
    if (!executable)
        QVERIFY(QFile::setPermissions(fx.compressor(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    // before is what putState actually wrote. It is compared after each operation, so the Save
    // also starts from an untouched file.
    const QByteArray before = readFile(path);

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result =
            fx.run(path, operation, saving({1, 2, 3}));

        verifyFailedCleanly(fx, result, path, before, words);
        // compressorNotStarted must be set exactly for rows where the runner, not the compressor,
        // reports the failure.
        QCOMPARE(result.compressorNotStarted, runnerSpeaks);
        QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    }
}

// Each row is a script that produces correct output but exits with status 2.
void TestFailures::warningAloneIsNoFailure_data()
{
    QTest::addColumn<QStringList>("steps"); // the stand-in's, as above
    const QStringList packOnly{QStringLiteral("d gzip"), QStringLiteral("d exit 0")};
    QTest::newRow("unpacking warns in silence") << QStringList{QStringLiteral("gzip"), QStringLiteral("d exit 2")};
    QTest::newRow("unpacking warns with words")
        << QStringList{QStringLiteral("d err gzip: sgm.gz: warning: trailing zero bytes ignored"), QStringLiteral("gzip"),
                       QStringLiteral("d exit 2")};
    QTest::newRow("packing warns with words")
        << packOnly + QStringList{QStringLiteral("err gzip: sgm.sgd: warning: file timestamp out of range"),
                                  QStringLiteral("gzip"), QStringLiteral("exit 2")};
}

// gzip exits 2 for a warning; output that checks out by content is used, and
// the player is told of nothing: nothing went wrong for them.
void TestFailures::warningAloneIsNoFailure()
{
    QFETCH(QStringList, steps);
    QVERIFY(putStandIn(fx.compressor(), steps));
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));

    // The load passes no values, only the path and the operation.
    const CycleResult opened = fx.run(path, Operation::Load);
    QVERIFY2(opened.ok(), qPrintable(opened.message));
    // Loading must still produce the made counters' texts despite the warning.
    QCOMPARE(opened.loaded, counterTexts(kMadeCounters));
    QCOMPARE(contentOf(path), clearState());

    const CycleResult saved =
        fx.run(path, Operation::Save, saving({1, 2, 3}));
    QVERIFY2(saved.ok(), qPrintable(saved.message));
    // A successful save with only a warning must leave the message empty.
    QVERIFY(saved.message.isEmpty());
    // Expected is a clear state of MinimumSize + 64 bytes holding counters 1, 2, 3.
    QCOMPARE(contentOf(path), clearState(Field::MinimumSize + 64, {1, 2, 3}));
    // No working files may remain in the editor's folder after the warnings.
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
}

void TestFailures::unwritableFolderFails_data()
{
    QTest::addColumn<bool>("editorsFolder"); // else the player's folder
    QTest::addColumn<int>("operation");
    QTest::newRow("player's folder, load") << false << int(Operation::Load);
    QTest::newRow("player's folder, save") << false << int(Operation::Save);
    QTest::newRow("editor's folder, load") << true << int(Operation::Load);
    QTest::newRow("editor's folder, save") << true << int(Operation::Save);
}

// Makes either the editor's folder or the player's folder unwritable, then runs one operation that
// must fail without harm.
void TestFailures::unwritableFolderFails()
{
    QFETCH(bool, editorsFolder);
    QFETCH(int, operation);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);

    // frozen is held to the end of the test, so the folder stays unwritable through the run and
    // the checks.
    const ImmutableFolder frozen(editorsFolder ? fx.appDir : fx.playerDir);
    if (!frozen.works())
        QSKIP("chattr +i is not available here, so a folder cannot be made unwritable for root");
    // The backup root is passed so that a save has somewhere to put a backup.
    const CycleResult result = fx.run(path, qint16(operation), saving({1, 2, 3}),
                                      fx.backupRoot);

    verifyFailedCleanly(fx, result, path, before);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    // The editor's folder must hold only the compressor, with no working file or lock left behind.
    QCOMPARE(entriesOf(fx.appDir), QStringList{compressorName()});
    // A save that could not replace the file keeps no copy that would push out an older one.
    QCOMPARE(Backup::list(fx.backupRoot, path), QStringList());
}

// Another editor holds the lock mid-cycle. Both operations must be refused and must leave that
// editor's files and the player's file untouched.
void TestFailures::refusedWhileAnotherEditorWorks()
{
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    OtherEditor other;
    // The other editor takes the lock file in the staging folder, and the next line confirms the
    // lock is really held before the run.
    QVERIFY(other.start(fx.staging(lockName())));
    QVERIFY(!lockIsFree(fx.appDir));
    // The other editor's cycle is half-way: its working files must survive.
    const QByteArray packed = readFile(path);
    const QByteArray unpacked = clearState(Field::MinimumSize, {1, 2, 3});
    // Working files are placed as the other editor would have them: the packed player file and an
    // unpacked state.
    QVERIFY(writeFile(fx.staging(QStringLiteral("sgm.gz")), packed));
    QVERIFY(writeFile(fx.staging(QStringLiteral("sgm")), unpacked));

    for (const qint16 operation : {Operation::Load, Operation::Save}) {
        const CycleResult result =
            fx.run(path, operation, saving({1, 2, 3}));

        // Every check repeats after Save as well, so a refused Load must not have disturbed
        // anything Save then sees.
        QCOMPARE(result.status, CycleStatus::Failed);
        QVERIFY2(result.message.contains(QStringLiteral("another Wallabrix")), qPrintable(result.message));
        QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
        QCOMPARE(readFile(path), before);
        QCOMPARE(readFile(fx.staging(QStringLiteral("sgm.gz"))), packed);
        QCOMPARE(readFile(fx.staging(QStringLiteral("sgm"))), unpacked);
        // Both working files must remain, in this order, as the only leftovers.
        QCOMPARE(leftoverStaging(fx.appDir), (QStringList{QStringLiteral("sgm.gz"), QStringLiteral("sgm")}));
    }
}

// One row for each working-file name the editor uses, plus the lock's name.
void TestFailures::playerFileNamedLikeWorkingFile_data()
{
    QTest::addColumn<QString>("name");
    const QStringList names = stagingNames() << lockName();
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << name;
}

// The player's file has a working file's name in the staging folder. Either success or a clean
// failure is accepted, but the file must survive.
void TestFailures::playerFileNamedLikeWorkingFile()
{
    // A save state kept in the editor's folder under a working file's name
    // must not be taken for a leftover and thrown away.
    QFETCH(QString, name);
    const QString path = fx.staging(name);
    const QByteArray raw = clearState();
    QVERIFY(fx.putState(path, raw));
    const QByteArray before = readFile(path);

    // The save sets the lives row to 9.
    const CycleResult result = fx.run(path, Operation::Save, saving(madeWith(Field::LivesRow, 9)));

    QVERIFY2(QFileInfo(path).isFile(), qPrintable(QStringLiteral("the player's file is gone; the cycle said: ")
                                                 + result.message));
    // On success only the Lives byte may differ from the original state. On failure the file must
    // be byte-for-byte unchanged.
    if (result.ok()) {
        QByteArray expected = raw;
        setByte(expected, Field::Lives, 9);
        QCOMPARE(contentOf(path), expected);
    } else {
        QCOMPARE(result.status, CycleStatus::Failed);
        QVERIFY2(toldFileNotChanged(result.message), qPrintable(result.message));
        QCOMPARE(readFile(path), before);
    }
}

// Two ways to make backups impossible: a plain file where the root should be, or an immutable root
// folder.
void TestFailures::unwritableBackupsFail_data()
{
    QTest::addColumn<bool>("rootIsFile"); // else an immutable folder
    QTest::newRow("backup root is a file") << true;
    QTest::newRow("backup root cannot be written") << false;
}

void TestFailures::unwritableBackupsFail()
{
    QFETCH(bool, rootIsFile);
    const QString path = fx.player(QStringLiteral("slot.sgm"));
    QVERIFY(fx.putState(path, clearState()));
    const QByteArray before = readFile(path);
    QString root = fx.backupRoot;
    // The root points at a regular file inside backupRoot, so no backup folder can be made there.
    if (rootIsFile) {
        root = QDir(fx.backupRoot).filePath(QStringLiteral("not a folder"));
        QVERIFY(writeFile(root, "a file where the backups should go"));
    }
    // std::optional lets the ImmutableFolder exist only in the folder case and last to the end of
    // the test.
    std::optional<ImmutableFolder> frozen;
    if (!rootIsFile) {
        frozen.emplace(fx.backupRoot);
        if (!frozen->works())
            QSKIP("chattr +i is not available here, so a folder cannot be made unwritable for root");
    }

    // A save whose backup cannot be written must not replace the player's file.
    const CycleResult result =
        fx.run(path, Operation::Save, saving({1, 2, 3}), root);

    verifyFailedCleanly(fx, result, path, before);
    QCOMPARE(entriesOf(fx.playerDir), QStringList{QStringLiteral("slot.sgm")});
    // backupRoot holds only the blocking file, or nothing at all, so no partial backup was left.
    QCOMPARE(entriesOf(fx.backupRoot), rootIsFile ? QStringList{QStringLiteral("not a folder")} : QStringList());
}

CYCLE_TEST_MAIN(TestFailures)

#include "test_failures.moc"
