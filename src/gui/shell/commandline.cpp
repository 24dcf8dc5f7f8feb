/*
 * Turns main()'s arguments into one CommandLine: what to do, which file, which version, and the
 * text to print. parseCommandLine parses with QCommandLineParser, then checks the options in a
 * fixed precedence: help, then version, then restore, then versions, then a plain run. Once an
 * earlier option is set, the later ones are never looked at. Each refusal goes through error(),
 * which gives the Error action and the message for standard error. Help and version text come back
 * as output for the caller to print; nothing here prints or exits.
 */
#include "shell/commandline.h"
#include "shell/endsignals.h"

#include <QCommandLineParser>

namespace {

// Ends without a full stop: parseCommandLine appends the clause endingExitStatus gives, which is
// empty where there is none, and then the closing ".\n".
const char kHelp[] =
    "Usage: wallabrix [OPTION]... [--] [FILE]\n"
    "  or:  wallabrix --versions [--] FILE\n"
    "  or:  wallabrix --restore N [--] FILE\n"
    "Edit the lives, apples and boxes, the Tiki Man power-up and the completed\n"
    "levels in a VisualBoy Advance save state (.sgm file).\n"
    "\n"
    "Given FILE, opens that save state at once, as File, Open would.\n"
    "Put -- before a FILE whose name starts with a dash.\n"
    "\n"
    "Options:\n"
    "  -h, --help     show this help and exit\n"
    "  -v, --version  show the version and exit\n"
    "  --versions     list FILE as it is now and the versions of it that opens\n"
    "                 and saves kept, newest first, with what each holds;\n"
    "                 a version's number is the one its kept file's name\n"
    "                 starts with. Needs no display, writes nothing.\n"
    "                 Example: wallabrix --versions ~/games/game.sgm\n"
    "  --restore N    put version N of FILE back in its place, as a save would,\n"
    "                 keeping the file as it is now as a new version first (so\n"
    "                 a restore is undone by restoring that one); a FILE that\n"
    "                 is gone is made anew from the version.\n"
    "                 Example: wallabrix --restore 12 ~/games/game.sgm\n"
    "\n"
    "Exit status: 0 when the window was closed (or the versions were listed, or\n"
    "the version restored), 1 when gzip is missing beside the program, 2 for a\n"
    "command line that cannot be followed, a FILE with no versions to list, or\n"
    "a restore that was refused or failed (FILE is then as it was)";

CommandLine error(const QString& what, const QString& hint = QString())
{
    CommandLine command;
    command.action = CommandLine::Action::Error;
    // The hint carries its own trailing newline, so an empty one leaves the "Try" line right after
    // the message.
    command.output = QStringLiteral("wallabrix: %1\n%2Try 'wallabrix --help' for more information.\n").arg(what, hint);
    return command;
}

// Before the first "--", the first argument that would be a file's name but
// for its leading dash: what the player most likely meant.
QString dashedName(const QStringList& arguments)
{
    // Skips the program's own name, which comes first.
    for (const QString& argument : arguments.mid(1)) {
        if (argument == QLatin1String("--"))
            break;
        // More than two characters keeps out a lone dash and the short options -h and -v. With
        // "wallabrix -game.sgm" this returns "-game.sgm"; with "wallabrix -- -game.sgm" it returns
        // nothing, as the loop stops at "--".
        if (argument.startsWith(QLatin1Char('-')) && !argument.startsWith(QLatin1String("--")) && argument.size() > 2)
            return argument;
    }
    return QString();
}

} // namespace

QString versionText()
{
    return QStringLiteral("wallabrix " WALLABRIX_VERSION);
}

CommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    const QCommandLineOption versions(QStringLiteral("versions"), QString());
    const QCommandLineOption restore(QStringLiteral("restore"), QString(), QStringLiteral("N"));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(versions);
    parser.addOption(restore);
    // Unknown options, or --restore without its N, fail here before any action is chosen.
    if (!parser.parse(arguments)) {
        const QString name = dashedName(arguments);
        return error(parser.errorText(),
                     name.isEmpty() ? QString()
                                    : QStringLiteral("To open a file whose name starts with a dash, put -- before it: "
                                                     "wallabrix -- %1\n").arg(name));
    }

    CommandLine command;
    // Help and version are answered even beside other options or several files, which are then not
    // checked.
    if (parser.isSet(help)) {
        command.action = CommandLine::Action::Help;
        command.output = QLatin1String(kHelp) + endingExitStatus() + QStringLiteral(".\n");
        return command;
    }
    if (parser.isSet(version)) {
        command.action = CommandLine::Action::Version;
        command.output = versionText() + QLatin1Char('\n');
        return command;
    }
    const QStringList files = parser.positionalArguments();
    if (parser.isSet(restore)) {
        bool number = false;
        // toLongLong fails on "12a" or an empty value, and zero or a negative number is no version
        // either, so "--restore 0" ends here with status 2.
        const qint64 picked = parser.value(restore).toLongLong(&number);
        if (!number || picked <= 0)
            return error(QStringLiteral("--restore takes the number of a version, as --versions lists it, not \"%1\".")
                             .arg(parser.value(restore)));
        // Checked after the number, so a bad N is reported before the clash with --versions.
        if (parser.isSet(versions))
            return error(QStringLiteral("--restore and --versions are asked for one at a time."));
        if (files.size() != 1)
            return error(QStringLiteral("--restore puts back a version of one save state; %1 were given.")
                             .arg(files.size()));
        command.action = CommandLine::Action::Restore;
        command.file = files.constFirst();
        command.version = picked;
        return command;
    }
    if (parser.isSet(versions)) {
        if (files.size() != 1)
            return error(QStringLiteral("--versions lists one save state's versions; %1 were given.").arg(files.size()));
        command.action = CommandLine::Action::Versions;
        command.file = files.constFirst();
        return command;
    }
    // Without an action option, zero or one file is a plain run; an empty file means no save state
    // is opened at once.
    if (files.size() > 1)
        return error(QStringLiteral("one save state at a time; %1 were given.").arg(files.size()));
    if (!files.isEmpty())
        command.file = files.constFirst();
    return command;
}
