// A stand-in compressor that misbehaves on purpose, the same program on every
// system (a shell script cannot run under Windows). It follows the steps
// appended to its own file after a marker line (so a copy is one file), one per line:
//   [d|p] WORD ARGS...   d: only when unpacking (first argument -d), p: only when packing
// (the words are those of the if-chain in main); started with --late-write,
// it is the late writer a late-writer step leaves behind.
// In ARGS, %T is the last argument (the target), %U the target without ".gz",
// %GZIP% the real gzip. The first line names the real gzip: "real PATH".

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <cstdlib>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {

qint64 ownPid()
{
#ifdef Q_OS_WIN
    return qint64(GetCurrentProcessId());
#else
    return qint64(::getpid());
#endif
}

// Ends the way a crash or a kill does: not a normal exit.
[[noreturn]] void dieAbnormally()
{
#ifdef Q_OS_WIN
    // A crash's code of its own (a failed fast stop, 0xC0000409), so that an
    // access violation (0xC0000005) seen in a test is never this step's doing.
    TerminateProcess(GetCurrentProcess(), 0xC0000409);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    std::abort();
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& data, QIODevice::OpenMode mode = QIODevice::WriteOnly)
{
    QFile f(path);
    return f.open(mode) && f.write(data) == data.size();
}

// The real gzip with args; its output to `out` when given, its input from `in`.
int realGzip(const QString& gzip, const QStringList& args, const QString& out = {}, const QByteArray* in = nullptr)
{
    QProcess p;
    if (!out.isEmpty())
        p.setStandardOutputFile(out);
    p.setProcessChannelMode(out.isEmpty() ? QProcess::ForwardedChannels : QProcess::ForwardedErrorChannel);
    p.start(gzip, args);
    // No time limit: under Wine on a busy machine a start has taken longer
    // than Qt's default 30 s, and only a start that failed should fail here.
    if (!p.waitForStarted(-1)) {
        std::fprintf(stderr, "the stand-in could not start gzip: %s\n", qPrintable(p.errorString()));
        return 127;
    }
    if (in)
        p.write(*in);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : 128;
}

} // namespace

// The late writer a "late-writer" step leaves behind: FILE MS PIDFILE. It
// tells its process id, waits, then appends JUNK to FILE and makes FILE.late.
int lateWrite(const QStringList& words)
{
    if (!writeAll(words.at(2) + QStringLiteral(".part"), QByteArray::number(ownPid()) + '\n')
        || !QFile::rename(words.at(2) + QStringLiteral(".part"), words.at(2)))
        return 1;
    QThread::msleep(words.at(1).toULong());
    writeAll(words.at(0), "JUNK", QIODevice::Append);
    writeAll(words.at(0) + QStringLiteral(".late"), QByteArray());
    return 0;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() == 4 && args.first() == QLatin1String("--late-write"))
        return lateWrite(args.mid(1));
    const bool unpacking = !args.isEmpty() && args.first() == QLatin1String("-d");
    const QString target = args.isEmpty() ? QString() : args.last();
    QString unpacked = target;
    if (unpacked.endsWith(QLatin1String(".gz")))
        unpacked.chop(3);

    const QByteArray self = readAll(app.applicationFilePath());
    const QByteArray marker = QByteArrayLiteral("\n--stand-in steps--\n");
    const qsizetype at = self.lastIndexOf(marker);
    const QByteArray steps = at < 0 ? QByteArray() : self.mid(at + marker.size());
    QString gzip;
    for (const QByteArray& rawLine : steps.split('\n')) {
        QStringList words = QString::fromUtf8(rawLine).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (words.isEmpty())
            continue;
        if (words.first() == QLatin1String("d") || words.first() == QLatin1String("p")) {
            if ((words.first() == QLatin1String("d")) != unpacking)
                continue;
            words.removeFirst();
        }
        for (QString& w : words) {
            w.replace(QStringLiteral("%GZIP%"), gzip);
            w.replace(QStringLiteral("%T"), target);
            w.replace(QStringLiteral("%U"), unpacked);
        }
        const QString word = words.takeFirst();
        if (word == QLatin1String("real")) {
            gzip = words.join(QLatin1Char(' '));
        } else if (word == QLatin1String("gzip")) { // with the given args, or the stand-in's own
            const int status = realGzip(gzip, words.isEmpty() ? args : words);
            if (status != 0)
                return status;
        } else if (word == QLatin1String("gzip-to")) { // OUT ARGS...: its output into OUT
            const QString out = words.takeFirst();
            if (const int status = realGzip(gzip, words, out))
                return status;
        } else if (word == QLatin1String("pack-head")) { // FILE N OUT: the first N bytes packed into OUT
            const QByteArray head = readAll(words.at(0)).left(words.at(1).toLongLong());
            if (const int status = realGzip(gzip, {QStringLiteral("-1"), QStringLiteral("-c")}, words.at(2), &head))
                return status;
        } else if (word == QLatin1String("exit")) {
            return words.value(0).toInt();
        } else if (word == QLatin1String("crash")) {
            dieAbnormally();
        } else if (word == QLatin1String("sleep")) { // MS
            QThread::msleep(words.value(0).toULong());
        } else if (word == QLatin1String("pid")) { // FILE: own process id and a line end
            writeAll(words.at(0) + QStringLiteral(".part"), QByteArray::number(ownPid()) + '\n');
            QFile::remove(words.at(0));
            QFile::rename(words.at(0) + QStringLiteral(".part"), words.at(0));
        } else if (word == QLatin1String("err") || word == QLatin1String("out")) { // TEXT: one line
            std::FILE* stream = word == QLatin1String("err") ? stderr : stdout;
            std::fputs((words.join(QLatin1Char(' ')).replace(QStringLiteral("\\n"), QStringLiteral("\n")) + QLatin1Char('\n')).toLocal8Bit().constData(), stream);
            std::fflush(stream);
        } else if (word == QLatin1String("args")) { // FILE: its folder, then each argument, one a line
            writeAll(words.at(0), (QStringList{QDir::currentPath()} + args).join(QLatin1Char('\n')).toUtf8());
        } else if (word == QLatin1String("read-input")) { // FILE: all of standard input
            QFile in;
            in.open(stdin, QIODevice::ReadOnly);
            writeAll(words.at(0), in.readAll());
        } else if (word == QLatin1String("poke")) { // FILE OFFSET BYTE
            QFile f(words.at(0));
            if (!f.open(QIODevice::ReadWrite) || !f.seek(words.at(1).toLongLong()))
                return 1;
            f.write(QByteArray(1, char(words.at(2).toInt())));
        } else if (word == QLatin1String("empty")) { // FILE
            writeAll(words.at(0), QByteArray());
        } else if (word == QLatin1String("cut")) { // FILE N: only its first N bytes kept
            writeAll(words.at(0), readAll(words.at(0)).left(words.at(1).toLongLong()));
        } else if (word == QLatin1String("remove")) { // FILE
            QFile::remove(words.at(0));
        } else if (word == QLatin1String("append")) { // FILE TEXT
            writeAll(words.at(0), words.at(1).toUtf8(), QIODevice::Append);
        } else if (word == QLatin1String("swap-trailer")) { // FILE: its CRC-32 and length swapped
            QByteArray data = readAll(words.at(0));
            const QByteArray crc = data.mid(data.size() - 8, 4);
            const QByteArray size = data.right(4);
            data.chop(8);
            writeAll(words.at(0), data + size + crc);
        } else if (word == QLatin1String("rewrite-same-time")) { // FILE: first byte 0x1f, time kept
            QFile f(words.at(0));
            const QDateTime modified = QFileInfo(f).lastModified();
            if (!f.open(QIODevice::ReadWrite) || f.write("\x1f", 1) != 1 || !f.setFileTime(modified, QFileDevice::FileModificationTime))
                return 1;
        } else if (word == QLatin1String("set-time")) { // FILE ISO-TIME
            QFile f(words.at(0));
            if (!f.open(QIODevice::ReadWrite)
                || !f.setFileTime(QDateTime::fromString(words.at(1), Qt::ISODate), QFileDevice::FileModificationTime))
                return 1;
        } else if (word == QLatin1String("replace-copy")) { // FILE: a new file with the same bytes put in its place
            const QString fresh = words.at(0) + QStringLiteral(".new");
            if (!QFile::copy(words.at(0), fresh) || !QFile::remove(words.at(0)) || !QFile::rename(fresh, words.at(0)))
                return 1;
        } else if (word == QLatin1String("zeros")) { // FILE N: N zero bytes written, a piece at a time
            QFile f(words.at(0));
            if (!f.open(QIODevice::WriteOnly))
                return 1;
            const QByteArray piece(64 * 1024, '\0');
            for (qint64 left = words.at(1).toLongLong(); left > 0; left -= piece.size()) {
                if (f.write(piece.constData(), qMin(left, qint64(piece.size()))) < 0 || !f.flush())
                    return 1;
            }
        } else if (word == QLatin1String("err-flood")) { // N: N letters on standard error
            const QByteArray piece(64 * 1024, 'x');
            for (qint64 left = words.at(0).toLongLong(); left > 0; left -= piece.size())
                std::fwrite(piece.constData(), 1, size_t(qMin(left, qint64(piece.size()))), stderr);
            std::fputc('\n', stderr);
        } else if (word == QLatin1String("wait-for")) { // FILE: gives up with status 7 after some 20 s
            QThread::msleep(300);
            for (int i = 0; !QFileInfo::exists(words.at(0)); ++i) {
                if (i > 400)
                    return 7;
                QThread::msleep(50);
            }
        } else if (word == QLatin1String("late-writer")) { // FILE MS PIDFILE: a detached process that writes later
            // Detached: on Linux in a session of its own after a double fork, on Windows with no console of ours.
            if (!QProcess::startDetached(app.applicationFilePath(), QStringList{QStringLiteral("--late-write")} + words))
                return 8;
            for (int i = 0; !QFileInfo::exists(words.at(2)); ++i) {
                if (i > 400)
                    return 9;
                QThread::msleep(50);
            }
        } else if (word == QLatin1String("ignore-stop")) {
#ifndef Q_OS_WIN
            ::signal(SIGTERM, SIG_IGN); // Windows has no polite stop to ignore
#endif
        } else {
            std::fprintf(stderr, "stand-in: unknown step %s\n", qPrintable(word));
            return 99;
        }
    }
    return 0;
}
