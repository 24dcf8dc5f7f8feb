/*
 * Shared test helpers: repeatable save-state bytes, gzip packing and unpacking with zlib
 * in-process, file, script and permission helpers, and per-platform process checks. stateWith
 * builds the bytes, setByte and byteAt address them by 1-based position, and compress and
 * decompress turn them into and out of gzip files without starting a process. CycleFixture owns
 * three temporary folders, places states and a compressor script in them, and runs runCycle
 * against them; verifyFailedCleanly then checks what a failed run must leave behind.
 * ProcessStateGuard, HeldLock and ImmutableFolder hold or restore a piece of state for as long as
 * they live.
 */
#include "testsupport.h"

#include "compressor/gzip.h"
#include "savestate/fieldlayout.h"
#include "savestate/savestatecycle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <zlib.h>

#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace TestSupport {

int skipWholeTest(const char* test, const QString& why)
{
    // Printed to stdout and flushed at once, so the reason shows even if the process ends right
    // after; kWholeTestSkipped is returned for the caller to hand on.
    std::fprintf(stdout, "Whole test skipped: %s: %s\n", test, qPrintable(why));
    std::fflush(stdout);
    return kWholeTestSkipped;
}

QString builtGzip()
{
    // The compressor in the build folder, named as GZIP::compressorPath names it for that folder.
    return GZIP::compressorPath(QStringLiteral(WALLABRIX_BUILD_DIR));
}

CycleSettings settingsFor(const QString& appDir, const QString& backupRoot)
{
    CycleSettings settings;
    settings.appDir = appDir;
    settings.backupRoot = backupRoot;
    return settings;
}

bool makeAppDir(const QTemporaryDir& dir)
{
    // Copies the built compressor into the temporary folder under the name compressorPath gives
    // there, keeping its permissions plus owner write; false when the folder is invalid or either
    // step fails.
    const QString target = GZIP::compressorPath(dir.path());
    return dir.isValid() && QFile::copy(builtGzip(), target)
        && QFile::setPermissions(target, QFileInfo(builtGzip()).permissions() | QFileDevice::WriteOwner);
}

QStringList RunnerCall::arguments() const
{
    // Counter texts past Field::CounterCount are dropped, each goes as --counter name=value in
    // table order, and --backups and --work are added only when set.
    QStringList args{QStringLiteral("--app"), appDir, QStringLiteral("--file"), path, QStringLiteral("--operation"),
                     QString::number(operation)};
    for (int i = 0; i < counters.size() && i < Field::CounterCount; ++i)
        args << QStringLiteral("--counter") << QStringLiteral("%1=%2").arg(QLatin1String(Field::counters[i].name), counters[i]);
    if (!backups.isEmpty())
        args << QStringLiteral("--backups") << backups;
    if (!work.isEmpty())
        args << QStringLiteral("--work") << work;
    return args;
}

QStringList counterTexts(const CounterBytes& values)
{
    QStringList texts;
    for (const quint8 value : values)
        texts << QString::number(value);
    return texts;
}

QByteArray runnerPrints(const QStringList& texts)
{
    QStringList printed;
    // Builds the line a run prints, name=value pairs joined by single spaces: counter texts 5, 6
    // and 7 give the first three table names with those values.
    for (int i = 0; i < texts.size() && i < Field::CounterCount; ++i)
        printed << QStringLiteral("%1=%2").arg(QLatin1String(Field::counters[i].name), texts[i]);
    return printed.join(QLatin1Char(' ')).toUtf8();
}

CounterBytes madeWith(int row, quint8 value)
{
    CounterBytes counters = kMadeCounters;
    // A copy of kMadeCounters with only the given row replaced.
    counters.at(size_t(row)) = value;
    return counters;
}

QStringList emptyCounterTexts()
{
    // One empty text per counter.
    return QStringList(Field::CounterCount, QString());
}

SaveValues saving(const CounterBytes& values)
{
    return savingTexts(counterTexts(values));
}

SaveValues savingTexts(const QStringList& texts)
{
    SaveValues values;
    values.counters = texts;
    return values;
}

QByteArray makeState(qint64 size)
{
    return stateWith(kMadeCounters, size);
}

QByteArray stateWith(const CounterBytes& counters, qint64 size)
{
    QByteArray raw(size, '\0');
    quint32 x = 0x1234567u;
    // The seed is fixed, so the same size always yields the same bytes; x advances by a multiply
    // and add, and each noise byte takes its top eight bits.
    for (qint64 i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Runs of zeros between noise, roughly like emulator memory.
        raw[i] = (i / 512) % 3 == 0 ? char(0) : char(x >> 24);
    }
    // The counters are written last, over the noise and zero runs.
    setCounters(raw, counters);
    return raw;
}

void setCounters(QByteArray& raw, const CounterBytes& counters)
{
    for (int row = 0; row < Field::CounterCount; ++row) {
        // A counter whose position lies past the end of raw is skipped, so a short state gets only
        // the counters that fit.
        if (Field::Offset(Field::counters[row].position) < raw.size())
            raw[Field::Offset(Field::counters[row].position)] = char(counters[row]);
    }
}

// The fixtures are packed and checked with zlib in-process: a process start
// costs half a second under Wine, and the editor's own runs are what is tested.
QByteArray compress(const QByteArray& raw, const QStringList& extraArgs)
{
    // The last argument made of a minus and one digit sets the level: {"-n", "-9"} gives 9, and
    // anything else, such as "--best", is ignored.
    int level = 6; // gzip's own default
    for (const QString& arg : extraArgs) {
        if (arg.size() == 2 && arg.at(0) == QLatin1Char('-') && arg.at(1).isDigit())
            level = arg.at(1).digitValue();
    }
    z_stream z {};
    // A window value of 15 + 16 makes zlib write a gzip header and trailer instead of a bare zlib
    // stream.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return QByteArray();
    // deflateBound sizes the buffer so a single Z_FINISH call can end the stream; an empty result
    // means init or deflate failed, which putState treats as failure.
    QByteArray out(qsizetype(deflateBound(&z, uLong(raw.size()))), Qt::Uninitialized);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.constData()));
    z.avail_in = uInt(raw.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(done ? qsizetype(z.total_out) : 0);
    deflateEnd(&z);
    return out;
}

QByteArray decompress(const QByteArray& gz)
{
    // Every member, as gzip -dc reads them; what came before a damaged part otherwise.
    QByteArray out;
    z_stream z {};
    // 15 + 16 accepts gzip input only.
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.constData()));
    z.avail_in = uInt(gz.size());
    QByteArray piece(64 * 1024, Qt::Uninitialized);
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(piece.data());
        z.avail_out = uInt(piece.size());
        const int status = inflate(&z, Z_NO_FLUSH);
        // Whatever came out is kept, even when inflate then reports an error.
        out.append(piece.constData(), piece.size() - qsizetype(z.avail_out));
        // Input left after a stream end is another member, so the stream is reset and decoding
        // goes on into the same output.
        if (status == Z_STREAM_END && z.avail_in > 0) {
            inflateReset(&z);
            continue;
        }
        // Any other status ends the loop, including stream end with no input left and input that
        // runs out mid-member.
        if (status != Z_OK)
            break;
    }
    inflateEnd(&z);
    return out;
}

// A position outside the state is the test's own fault: stop there, in
// every build, rather than read or write past the buffer.
static void checkPosition(const QByteArray& raw, qint64 position)
{
    // Positions count from 1: for a 100-byte state, 1 and 100 are accepted while 0 and 101 end the
    // program through qFatal.
    if (position < 1 || position > raw.size())
        qFatal("position %lld is outside a state of %lld bytes", static_cast<long long>(position),
               static_cast<long long>(raw.size()));
}

quint8 byteAt(const QByteArray& raw, qint64 position)
{
    checkPosition(raw, position);
    return quint8(raw.at(position - 1));
}

void setByte(QByteArray& raw, qint64 position, quint8 value)
{
    checkPosition(raw, position);
    raw[position - 1] = char(value);
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, the same as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    // WriteOnly truncates; true only if every byte was written.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray shellQuoted(const QString& text)
{
    // Wraps the file-system encoding in single quotes and turns each quote inside into '\'' so the
    // quoting ends, escapes it and reopens: it's becomes 'it'\''s'.
    QByteArray quoted = QFile::encodeName(text);
    quoted.replace('\'', "'\\''");
    return '\'' + quoted + '\'';
}

bool writeExecutable(const QString& path, const QByteArray& content)
{
    // Owner gets read, write and execute, group read and execute, others nothing.
    return writeFile(path, content)
        && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                           | QFileDevice::ReadGroup | QFileDevice::ExeGroup);
}

bool writeScript(const QString& path, const QByteArray& body)
{
    return writeExecutable(path, "#!/bin/sh\n" + body + "\n");
}

bool toldFileNotChanged(const QString& message, const QString& path)
{
    const bool namesFile
        = path.isEmpty() || message.contains(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()));
    return namesFile && message.trimmed().endsWith(QLatin1String("was not changed."));
}

QString builtStandIn()
{
    return QStringLiteral(WALLABRIX_STAND_IN);
}

bool putStandIn(const QString& path, const QStringList& steps)
{
    // Any old file is removed first; the new one is the bytes of builtStandIn() followed by a
    // marker line, a line naming the built compressor, and one line per step.
    QFile::remove(path);
    const QString all = QStringLiteral("\n--stand-in steps--\nreal ") + builtGzip() + QLatin1Char('\n')
        + steps.join(QLatin1Char('\n')) + QLatin1Char('\n');
    return writeExecutable(path, readFile(builtStandIn()) + all.toUtf8());
}

QString compressorName()
{
    return QFileInfo(GZIP::compressorPath(QStringLiteral("."))).fileName();
}

bool hardLink(const QString& path, const QString& link)
{
#ifdef Q_OS_WIN
    // CreateHardLinkW takes the new link first and the existing file second, the reverse of
    // link().
    return CreateHardLinkW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(link).utf16()),
                           reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()), nullptr);
#else
    return ::link(QFile::encodeName(path).constData(), QFile::encodeName(link).constData()) == 0;
#endif
}

bool setMode(const QString& path, int mode)
{
#ifdef Q_OS_WIN
    QFileDevice::Permissions p = QFileDevice::ReadOwner | QFileDevice::ReadUser;
    // Only read and write exist here: any write bit in mode, as in 0644, makes the file writable,
    // while 0444 leaves it read-only.
    if (mode & 0222)
        p |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    return QFile::setPermissions(path, p);
#else
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
#endif
}

bool processGone(qint64 pid)
{
#ifdef Q_OS_WIN
    // A process that cannot be opened counts as gone; a zero-timeout wait tells whether it has
    // already ended.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, DWORD(pid));
    if (!process)
        return true;
    const bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
#else
    // Signal 0 sends nothing and only checks the process exists; only ESRCH counts as gone.
    return ::kill(pid_t(pid), 0) == -1 && errno == ESRCH;
#endif
}

void killProcess(qint64 pid)
{
#ifdef Q_OS_WIN
    // Neither branch reports whether the kill worked.
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid))) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
#else
    ::kill(pid_t(pid), SIGKILL);
#endif
}

double ownCpuMs()
{
#ifdef Q_OS_WIN
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return -1;
    // FILETIME counts 100-nanosecond units, so dividing by 10000 gives milliseconds; the result is
    // kernel plus user time, or -1 if the times cannot be read.
    auto ms = [](const FILETIME& t) { return double((quint64(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0; };
    return ms(kernel) + ms(user);
#else
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // User plus system time of this process, in milliseconds.
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
#endif
}

std::optional<QByteArray> storedName(const QByteArray& gz)
{
    // Checks the gzip magic and deflate method 8, then the name flag 0x08; the name starts after
    // the fixed 10-byte header, or after the extra field when flag 0x04 is set.
    if (gz.size() < 10 || quint8(gz[0]) != 0x1f || quint8(gz[1]) != 0x8b || gz[2] != 8)
        return std::nullopt;
    const quint8 flags = quint8(gz[3]);
    if (!(flags & 0x08))
        return std::nullopt;
    qsizetype at = 10;
    if (flags & 0x04) // FEXTRA comes before the name
        at += 2 + (quint8(gz[10]) | quint8(gz[11]) << 8);
    // The name runs to its zero byte, which is not returned; no zero byte gives nullopt.
    const qsizetype end = gz.indexOf('\0', at);
    if (end < 0)
        return std::nullopt;
    return gz.mid(at, end - at);
}

QStringList entriesOf(const QString& folder, const QStringList& except)
{
    // Hidden and system entries are included, dot entries left out, sorted by name; removeAll
    // drops every occurrence of each excepted name.
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                               QDir::Name);
    for (const QString& name : except)
        names.removeAll(name);
    return names;
}

// Captures the working folder and PATH when built and puts both back when destroyed, so a test may
// change either within the guard's scope.
ProcessStateGuard::ProcessStateGuard() : cwd(QDir::currentPath()), path(qgetenv("PATH")) {}

ProcessStateGuard::~ProcessStateGuard()
{
    QDir::setCurrent(cwd);
    qputenv("PATH", path);
}

QString describeMessages(const QList<ShownMessage>& messages)
{
    QStringList lines;
    for (const ShownMessage& m : messages)
        lines << QStringLiteral("[%1 | %2 | %3]").arg(m.title).arg(m.style).arg(m.text);
    return QStringLiteral("messages: ") + (lines.isEmpty() ? QStringLiteral("none") : lines.join(QLatin1Char(' ')));
}

QStringList onlyGzip()
{
    // A one-element list holding the compressor's file name without any folder.
    return {QFileInfo(GZIP::compressorPath(QStringLiteral("."))).fileName()};
}

QStringList leftoverStaging(const QString& dir)
{
    QStringList left;
    // The names from stagingNames() that exist in dir.
    for (const QString& name : stagingNames()) {
        if (QFileInfo::exists(QDir(dir).filePath(name)))
            left << name;
    }
    return left;
}

HeldLock::HeldLock(const QString& lockPath)
    : m_lock(m_folder, QFileInfo(lockPath).fileName()), m_folderPath(QFileInfo(lockPath).absolutePath())
{
}

StagingLock::Result HeldLock::tryLock()
{
    QString why;
    // The folder is opened on the first call and reused afterwards; failing to open it gives
    // Unwritable without trying the lock.
    if (!m_folder.isOpen() && !m_folder.open(m_folderPath, true, &why))
        return StagingLock::Result::Unwritable;
    return m_lock.tryLock();
}

ImmutableFolder::ImmutableFolder(const QString& path) : m_path(path)
{
    // The flag counts as set only when chattr exits 0; a probe file is then opened for writing,
    // and m_works is true only if that open fails.
    m_set = QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), m_path}) == 0;
    if (m_set) {
        QFile probe(QDir(m_path).filePath(QStringLiteral("probe")));
        m_works = !probe.open(QIODevice::WriteOnly);
        // A probe that did get created is removed so the folder is left as it was.
        if (!m_works)
            probe.remove();
    }
}

ImmutableFolder::~ImmutableFolder()
{
    // The flag is cleared only if it was set by this object.
    if (m_set)
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), m_path});
}

bool CycleFixture::reset()
{
    // Replacing the three pointers deletes the previous temporary folders; the stored paths are
    // canonical, with symbolic links resolved.
    m_app = std::make_unique<QTemporaryDir>();
    m_player = std::make_unique<QTemporaryDir>();
    m_backups = std::make_unique<QTemporaryDir>();
    appDir = QFileInfo(m_app->path()).canonicalFilePath();
    playerDir = QFileInfo(m_player->path()).canonicalFilePath();
    backupRoot = QFileInfo(m_backups->path()).canonicalFilePath();
    return makeAppDir(*m_app) && m_player->isValid() && m_backups->isValid();
}

bool CycleFixture::putState(const QString& path, const QByteArray& raw) const
{
    // An empty compress result counts as failure and nothing is written.
    const QByteArray gz = compress(raw);
    return !gz.isEmpty() && writeFile(path, gz);
}

bool CycleFixture::putCompressor(QString script) const
{
    // Every %GZIP% in the script becomes the built compressor's path, and the old compressor file
    // is removed before the new one is written.
    script.replace(QStringLiteral("%GZIP%"), builtGzip());
    QFile::remove(compressor());
    return writeExecutable(compressor(), script.toUtf8());
}

CycleResult CycleFixture::run(const QString& path, qint16 operation, const SaveValues& values,
                              const QString& backups) const
{
    // The backup folder passed in is used, not the fixture's backupRoot.
    return runCycle(path, operation, values, settingsFor(appDir, backups));
}

void verifyFailedCleanly(const CycleFixture& fx, const CycleResult& result, const QString& path,
                         const QByteArray& before, const QString& words)
{
    // A failed run must name the file and say it was not changed, contain the given words but not
    // "Unknown error", and leave the file in place with its old bytes, no staging leftovers in
    // appDir and no lock in staging.
    QCOMPARE(result.status, CycleStatus::Failed);
    QVERIFY2(toldFileNotChanged(result.message, path), qPrintable(result.message));
    QVERIFY2(result.message.contains(words), qPrintable(result.message));
    QVERIFY2(!result.message.contains(QStringLiteral("Unknown error")), qPrintable(result.message));
    QVERIFY(QFileInfo(path).isFile());
    QCOMPARE(readFile(path), before);
    QCOMPARE(leftoverStaging(fx.appDir), QStringList());
    QVERIFY(!QFileInfo::exists(fx.staging(lockName())));
}

} // namespace TestSupport
