// The command line: what each form asks for, and the built program and the
// sample maker answering --help, --version and a wrong option on their
// standard streams, with no display to open a window on.

#include "files/backup.h"
#include "shell/commandline.h"
#include "testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

using namespace TestSupport;

using Action = CommandLine::Action;
// Registering Action as a metatype lets QtTest data columns carry it and lets QFETCH read it back;
// addColumn<Action> would not compile without this.
Q_DECLARE_METATYPE(CommandLine::Action)

namespace {

// Holds what one child process left behind: whether it ended in time and normally, its exit code,
// and both output streams as text with Windows line ends turned into "\n".
struct Run
{
    // Stays false when the wait runs out or the process dies by a signal, so each test checks it
    // first and shows err on failure.
    bool finished = false;
    // Overwritten on every run, even an unfinished one, so it means something only when finished
    // is true.
    int status = -1;
    QString out, err;
};

// Runs program in folder with no display at all: a program that tried to
// open a window would fail to connect instead of answering.
Run runWithoutDisplay(const QString& program, const QStringList& arguments, const QString& folder)
{
    QProcess process;
    // Starts from the caller's environment and strips every variable that names a display or a
    // platform plugin, so nothing inherited can give the child a screen.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    // Forcing xcb, rather than leaving the choice to Qt, makes any window need the X display that
    // was just removed.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    process.setProcessEnvironment(env);
    // Relative names in the arguments resolve in this folder, and any file the program writes
    // lands where the test can list it.
    process.setWorkingDirectory(folder);
    process.start(program, arguments);
    Run run;
    // waitForFinished returns false after 30 seconds, and a kill by signal gives CrashExit; either
    // way the run counts as not finished.
    run.finished = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit;
    run.status = process.exitCode();
    // UTF-8 on every system: a name no code page holds comes back whole.
    // Lines end the system's way.
    run.out = QString::fromUtf8(process.readAllStandardOutput()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    run.err = QString::fromUtf8(process.readAllStandardError()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return run;
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    // Each _data slot fills a table, and QtTest runs the slot of the same name once for each row.
    void parsed_data();
    void parsed();
    void programAnswers_data();
    void programAnswers();
    void versionsListedWithoutDisplay();
    void restoredFromConsole();
    void sampleMaker_data();
    void sampleMaker();
};

// Rows go straight to parseCommandLine in this process: the action, file and exit status it must
// return, and the beginning of the text it must print (empty when it must print nothing).
void TestCommandLine::parsed_data()
{
    QTest::addColumn<QStringList>("arguments"); // after the program's name
    QTest::addColumn<Action>("action");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("says"); // the start of what is printed

    QTest::newRow("nothing") << QStringList() << Action::Run << QString() << 0 << QString();
    QTest::newRow("a file") << QStringList{QStringLiteral("slot.sgm")} << Action::Run << QStringLiteral("slot.sgm") << 0
                            << QString();
    // After "--", even a word spelled like a known option is taken as the file name.
    QTest::newRow("-- before a file named like an option")
        << QStringList{QStringLiteral("--"), QStringLiteral("--version")} << Action::Run << QStringLiteral("--version")
        << 0 << QString();
    QTest::newRow("-- before a dash file") << QStringList{QStringLiteral("--"), QStringLiteral("-slot.sgm")}
                                          << Action::Run << QStringLiteral("-slot.sgm") << 0 << QString();
    // A single "-" is not treated as an option, so it becomes the file name.
    QTest::newRow("a lone dash is a name") << QStringList{QStringLiteral("-")} << Action::Run << QStringLiteral("-")
                                           << 0 << QString();
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << Action::Help << QString() << 0
                            << QStringLiteral("Usage: wallabrix [OPTION]... [--] [FILE]\n");
    // -h after a file still yields Help, and the file is dropped: the file column is empty.
    QTest::newRow("-h with a file") << QStringList{QStringLiteral("slot.sgm"), QStringLiteral("-h")} << Action::Help
                                    << QString() << 0 << QStringLiteral("Usage: wallabrix");
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << Action::Version << QString() << 0
                               << QStringLiteral("wallabrix " WALLABRIX_VERSION "\n");
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")} << Action::Version << QString() << 0
                        << QStringLiteral("wallabrix " WALLABRIX_VERSION "\n");
    // Help wins over the version, whichever comes first.
    QTest::newRow("--help --version") << QStringList{QStringLiteral("--help"), QStringLiteral("--version")}
                                      << Action::Help << QString() << 0 << QStringLiteral("Usage: wallabrix");
    QTest::newRow("-v -h") << QStringList{QStringLiteral("-v"), QStringLiteral("-h")} << Action::Help << QString() << 0
                           << QStringLiteral("Usage: wallabrix");
    // Every error row expects exit status 2 and text naming the program first.
    QTest::newRow("unknown long option") << QStringList{QStringLiteral("--bogus")} << Action::Error << QString() << 2
                                         << QStringLiteral("wallabrix: Unknown option 'bogus'.\n"
                                                           "Try 'wallabrix --help' for more information.\n");
    // Without "--", "-slot.sgm" is read as a run of one-letter options, each reported in order
    // with repeats (s twice). The hint then shows the exact "--" form for that name.
    QTest::newRow("a file named like an option, without --")
        << QStringList{QStringLiteral("-slot.sgm")} << Action::Error << QString() << 2
        << QStringLiteral("wallabrix: Unknown options: s, l, o, t, ., s, g, m.\n"
                          "To open a file whose name starts with a dash, put -- before it: wallabrix -- -slot.sgm\n"
                          "Try 'wallabrix --help' for more information.\n");
    // --versions needs exactly one file; the rows below give it none and two, and each message
    // states the count it got.
    QTest::newRow("--versions of a file") << QStringList{QStringLiteral("--versions"), QStringLiteral("slot.sgm")}
                                          << Action::Versions << QStringLiteral("slot.sgm") << 0 << QString();
    QTest::newRow("--versions of a dash file") << QStringList{QStringLiteral("--versions"), QStringLiteral("--"),
                                                              QStringLiteral("-slot.sgm")}
                                               << Action::Versions << QStringLiteral("-slot.sgm") << 0 << QString();
    QTest::newRow("--versions without a file") << QStringList{QStringLiteral("--versions")} << Action::Error << QString()
                                               << 2
                                               << QStringLiteral("wallabrix: --versions lists one save state's "
                                                                 "versions; 0 were given.\n");
    QTest::newRow("--versions of two files")
        << QStringList{QStringLiteral("--versions"), QStringLiteral("a.sgm"), QStringLiteral("b.sgm")} << Action::Error
        << QString() << 2 << QStringLiteral("wallabrix: --versions lists one save state's versions; 2 were given.\n");
    // The number may follow as its own argument or after "="; parsed() also checks that a positive
    // version is set for Restore rows only.
    QTest::newRow("--restore N FILE") << QStringList{QStringLiteral("--restore"), QStringLiteral("12"),
                                                     QStringLiteral("slot.sgm")}
                                      << Action::Restore << QStringLiteral("slot.sgm") << 0 << QString();
    QTest::newRow("--restore=N -- dash file") << QStringList{QStringLiteral("--restore=3"), QStringLiteral("--"),
                                                             QStringLiteral("-slot.sgm")}
                                              << Action::Restore << QStringLiteral("-slot.sgm") << 0 << QString();
    // addRow builds a row name such as "--restore 0" from each value. Zero and negatives are
    // refused as well as non-integers, so version numbers start at 1.
    for (const char* notANumber : {"x", "0", "-2", "1.5"})
        QTest::addRow("--restore %s", notANumber)
            << QStringList{QStringLiteral("--restore=%1").arg(QLatin1String(notANumber)), QStringLiteral("slot.sgm")}
            << Action::Error << QString() << 2
            << QStringLiteral("wallabrix: --restore takes the number of a version, as --versions lists it, not \"%1\".\n")
                   .arg(QLatin1String(notANumber));
    QTest::newRow("--restore without a file") << QStringList{QStringLiteral("--restore"), QStringLiteral("3")}
                                              << Action::Error << QString() << 2
                                              << QStringLiteral("wallabrix: --restore puts back a version of one save "
                                                                "state; 0 were given.\n");
    // Asking for both is refused even though exactly one file is given.
    QTest::newRow("--restore with --versions")
        << QStringList{QStringLiteral("--restore"), QStringLiteral("3"), QStringLiteral("--versions"),
                       QStringLiteral("slot.sgm")}
        << Action::Error << QString() << 2
        << QStringLiteral("wallabrix: --restore and --versions are asked for one at a time.\n");
    // Help also overrides --versions, and its file is dropped.
    QTest::newRow("--help wins over --versions") << QStringList{QStringLiteral("--versions"), QStringLiteral("a.sgm"),
                                                                QStringLiteral("--help")}
                                                 << Action::Help << QString() << 0 << QStringLiteral("Usage: wallabrix");
    QTest::newRow("two files") << QStringList{QStringLiteral("a.sgm"), QStringLiteral("b.sgm")} << Action::Error
                               << QString() << 2
                               << QStringLiteral("wallabrix: one save state at a time; 2 were given.\n");
}

void TestCommandLine::parsed()
{
    QFETCH(QStringList, arguments);
    QFETCH(Action, action);
    QFETCH(QString, file);
    QFETCH(int, status);
    QFETCH(QString, says);

    // The program name is put in front because parseCommandLine receives the full argument list,
    // with argv[0] first.
    const CommandLine command = parseCommandLine(QStringList{QStringLiteral("wallabrix")} + arguments);
    QCOMPARE(command.action, action);
    QCOMPARE(command.file, file);
    QCOMPARE(command.exitStatus(), status);
    // Only Restore sets a positive version; every other action must leave it at zero or below.
    QCOMPARE(command.version > 0, action == Action::Restore);
    QVERIFY2(command.output.startsWith(says), qPrintable(command.output));
    // Every string starts with the empty string, so without this check a row that expects silence
    // would pass even when text was printed.
    QCOMPARE(command.output.isEmpty(), says.isEmpty());
}

// The same command lines run through the built program, checking which stream each answer goes to:
// help and version text on standard output, errors on standard error.
void TestCommandLine::programAnswers_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");

    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("Usage: wallabrix [OPTION]...")
                            << QString();
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << 0
                               << QStringLiteral("wallabrix " WALLABRIX_VERSION "\n") << QString();
    QTest::newRow("--bogus") << QStringList{QStringLiteral("--bogus")} << 2 << QString()
                             << QStringLiteral("wallabrix: Unknown option 'bogus'.\n");
    // gone.sgm is never created, so the restore fails with status 2; only the start of the message
    // is compared, because the quoted path follows.
    QTest::newRow("--restore of a file with no versions")
        << QStringList{QStringLiteral("--restore"), QStringLiteral("1"), QStringLiteral("gone.sgm")} << 2 << QString()
        << QStringLiteral("wallabrix: Could not restore \"");
    QTest::newRow("--versions of a missing file") << QStringList{QStringLiteral("--versions"), QStringLiteral("gone.sgm")}
                                                  << 2 << QString() << QStringLiteral("wallabrix: \"");
    // Reaches the program whole only from the system's wide command line.
    QTest::newRow("--ゲーム") << QStringList{QStringLiteral("--ゲーム")} << 2 << QString()
                             << QStringLiteral("wallabrix: Unknown option 'ゲーム'.\n");
}

void TestCommandLine::programAnswers()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());

    const Run run = runWithoutDisplay(QStringLiteral(WALLABRIX_PROGRAM), arguments, folder.path());
    // On a timeout or crash, the child's standard error becomes the failure message.
    QVERIFY2(run.finished, qPrintable(run.err));
    QCOMPARE(run.status, status);
    // Both the prefix and the emptiness are checked, so an error row fails if anything at all
    // reached standard output.
    QVERIFY2(run.out.startsWith(out) && run.out.isEmpty() == out.isEmpty(), qPrintable(run.out));
    QVERIFY2(run.err.startsWith(err) && run.err.isEmpty() == err.isEmpty(), qPrintable(run.err));
    // Nothing opened, nothing written: not a file named after the option.
    QCOMPARE(entriesOf(folder.path()), QStringList());
}

// The program lists a file's versions with no display, and changes nothing.
void TestCommandLine::versionsListedWithoutDisplay()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString name = QStringLiteral("ゲーム.sgm");
    const QString path = QDir(folder.path()).filePath(name);
    // setCounters writes 7, 42 and 199 into the fresh state; the first output line must show them
    // back as Lives, Apples and Boxes.
    QByteArray raw = makeState();
    setCounters(raw, {7, 42, 199});
    QVERIFY(writeFile(path, compress(raw)));
    // Kept to prove afterwards that listing versions left the file's bytes untouched.
    const QByteArray before = readFile(path);

    // The bare name resolves against the working folder, so the program is given the non-ASCII
    // name exactly as typed.
    const Run run = runWithoutDisplay(QStringLiteral(WALLABRIX_PROGRAM), {QStringLiteral("--versions"), name},
                                      folder.path());

    QVERIFY2(run.finished, qPrintable(run.err));
    QCOMPARE(run.status, 0);
    QCOMPARE(run.err, QString());
    // SkipEmptyParts drops the empty piece after the final newline, so lines holds only printed
    // lines.
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(lines.size() >= 2, qPrintable(run.out));
    // The state from makeState has no Tiki Man and no completed level, hence "no" and "none".
    QVERIFY2(lines.constFirst().startsWith(QStringLiteral("current  "))
                 && lines.constFirst().endsWith(QStringLiteral("  Lives 7  Apples 42  Boxes 199  Tiki Man no  Levels none")),
             qPrintable(run.out));
    // The folder still holds only the file: listing wrote no version and no working file beside
    // it.
    QCOMPARE(entriesOf(folder.path()), QStringList{name});
    QCOMPARE(readFile(path), before);
}

// A restore asked for on the command line, of a file whose name no narrow
// code page holds: the version's bytes go in place, and what they replace is
// kept as the next version.
void TestCommandLine::restoredFromConsole()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    // The canonical path makes the path built here, the one Backup::folderFor keys on and the one
    // the program prints agree, even when the temporary folder is reached through a link.
    const QDir dir(QFileInfo(folder.path()).canonicalFilePath());
    // Where the program keeps versions: on Linux under XDG_DATA_HOME, which
    // it inherits; on Windows in the test's own Wine prefix.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
    // QStandardPaths builds AppDataLocation from the application name, so the test borrows the
    // program's name to find the program's folder. It then puts its own name back at once.
    const QString ownName = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("wallabrix"));
    const QString backupRoot = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QCoreApplication::setApplicationName(ownName);
    const QString name = QStringLiteral("ゲーム.sgm");
    const QString path = dir.filePath(name);
    QByteArray raw = makeState();
    setCounters(raw, {7, 42, 199});
    const QByteArray now = compress(raw);
    // The same raw state with other counters gives a second, distinguishable file to serve as the
    // older version.
    setCounters(raw, {3, 2, 1});
    const QByteArray older = compress(raw);
    QVERIFY(writeFile(path, now));
    const QString copies = Backup::folderFor(backupRoot, path);
    QVERIFY(QDir().mkpath(copies));
    // Removes the versions folder on every exit, including a failed QVERIFY, because backupRoot
    // need not lie inside the temporary folder.
    const auto cleanUp = qScopeGuard([&] { QDir(copies).removeRecursively(); });
    // Stored as version 1, a six-digit number before the time stamp, which is what "--restore 1"
    // below selects.
    QVERIFY(writeFile(QDir(copies).filePath(QStringLiteral("000001-20261214T200000Z.sgm")), older));

    const Run run = runWithoutDisplay(QStringLiteral(WALLABRIX_PROGRAM), {QStringLiteral("--restore"), QStringLiteral("1"),
                                                                          name},
                                      dir.path());

    QVERIFY2(run.finished, qPrintable(run.err));
    QCOMPARE(run.err, QString());
    QCOMPARE(run.status, 0);
    // The message names the file with native separators and states that the replaced content
    // became version 2.
    QVERIFY2(run.out.startsWith(QStringLiteral("Restored version 1 of \"%1\". What it replaced is kept as version 2 (")
                                    .arg(QDir::toNativeSeparators(path))),
             qPrintable(run.out));
    QCOMPARE(readFile(path), older);
    // Two versions after the restore: the original version 1, plus the content it replaced kept as
    // the last entry.
    const QStringList kept = Backup::list(backupRoot, path);
    QCOMPARE(kept.size(), 2);
    QCOMPARE(readFile(kept.constLast()), now);
}

// The written column lists every entry the run must leave in its folder; an empty list means it
// must write nothing.
void TestCommandLine::sampleMaker_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QStringList>("written");

    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << 0
                            << QStringLiteral("Usage: wallabrix-sample [OPTION]... [--] [FILE]\n") << QString()
                            << QStringList();
    QTest::newRow("--bogus") << QStringList{QStringLiteral("--bogus")} << 2 << QString()
                             << QStringLiteral("wallabrix-sample: Unknown option 'bogus'.\n") << QStringList();
    QTest::newRow("-- before a dash file") << QStringList{QStringLiteral("--"), QStringLiteral("-x.sgm")} << 0
                                           << QString() << QString() << QStringList{QStringLiteral("-x.sgm")};
    // With no name given, the sample maker writes sample.sgm in the working folder.
    QTest::newRow("no name: sample.sgm") << QStringList() << 0 << QString() << QString()
                                         << QStringList{QStringLiteral("sample.sgm")};
}

void TestCommandLine::sampleMaker()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(QStringList, written);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());

    const Run run = runWithoutDisplay(QStringLiteral(SAMPLE_PROGRAM), arguments, folder.path());
    QVERIFY2(run.finished, qPrintable(run.err));
    QCOMPARE(run.status, status);
    // Only a prefix here, with no emptiness check, so rows with an empty out accept any standard
    // output.
    QVERIFY2(run.out.startsWith(out), qPrintable(run.out));
    QVERIFY2(run.err.startsWith(err) && run.err.isEmpty() == err.isEmpty(), qPrintable(run.err));
    QCOMPARE(entriesOf(folder.path()), written);
    for (const QString& name : written)
        QCOMPARE(decompress(readFile(QDir(folder.path()).filePath(name))).size(), qsizetype(442368));
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_commandline.moc"
