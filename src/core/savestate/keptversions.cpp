#include "savestate/keptversions.h"

#include "compressor/gzip.h"
#include "files/backup.h"
#include "savestate/packedcheck.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace KeptVersions {

namespace {

// A copy's name: its number, then when it was kept, in UTC.
bool fromName(const QString& name, qint64* number, QDateTime* kept)
{
    static const QRegularExpression pattern(QStringLiteral("^(\\d{6,})-(\\d{8}T\\d{6})Z\\.sgm$"));
    const QRegularExpressionMatch match = pattern.match(name);
    if (!match.hasMatch())
        return false;
    *number = match.captured(1).toLongLong();
    // Read as UTC from the start: a local reading could fall in a clock change's gap.
    const QString stamp = match.captured(2);
    *kept = QDateTime(QDate::fromString(stamp.left(8), QStringLiteral("yyyyMMdd")),
                      QTime::fromString(stamp.mid(9), QStringLiteral("HHmmss")), Qt::UTC);
    return true;
}

Version readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Version unread;
        unread.whyUnreadable = QStringLiteral("it could not be read (%1)").arg(file.errorString());
        return unread;
    }
    // A copy is never larger than the states the editor takes.
    const QByteArray packed = file.read(GZIP::OutputCeiling + 1);
    if (packed.size() > GZIP::OutputCeiling) {
        Version unread;
        unread.whyUnreadable = QStringLiteral("it is far larger than a save state of this game");
        return unread;
    }
    return read(packed);
}

} // namespace

Version read(const QByteArray& packed)
{
    Version version;
    const PackedCheck::Unpacked unpacked = PackedCheck::unpack(packed, GZIP::OutputCeiling);
    if (unpacked.tooLarge) {
        version.whyUnreadable = QStringLiteral("it is far larger than a save state of this game");
        return version;
    }
    if (!unpacked.ok()) {
        version.whyUnreadable = unpacked.whyNot;
        return version;
    }
    const QByteArray& state = unpacked.bytes;
    if (state.size() < Field::MinimumSize) {
        version.whyUnreadable = QStringLiteral("it is too short to be a save state of this game (%1 bytes unpacked)")
                                    .arg(state.size());
        return version;
    }
    QBuffer buffer;
    buffer.setData(state);
    buffer.open(QIODevice::ReadOnly);
    readCounters(buffer, &version.counters);
    const auto& flags = Field::flags();
    version.tikiMan = quint8(state[Field::Offset(flags[Field::TikiManFlag].position)]) == flags[Field::TikiManFlag].ticked;
    for (int n = 1; n <= Field::LevelCount; ++n) {
        const Field::Flag& level = flags[Field::LevelFlag(n)];
        if (quint8(state[Field::Offset(level.position)]) == level.ticked)
            version.levels << n;
    }
    return version;
}

QList<Version> list(const QString& backupRoot, const QString& file)
{
    QList<Version> versions;
    const QFileInfo current(file);
    if (current.exists()) {
        Version now = readFile(file);
        now.path = current.absoluteFilePath();
        now.kept = current.lastModified();
        versions << now;
    }
    const QStringList copies = Backup::list(backupRoot, current.absoluteFilePath());
    for (auto copy = copies.crbegin(); copy != copies.crend(); ++copy) {
        qint64 number = 0;
        QDateTime kept;
        if (!fromName(QFileInfo(*copy).fileName(), &number, &kept))
            continue; // an older editor's copy has no number to restore it by
        Version version = readFile(*copy);
        version.number = number;
        version.path = *copy;
        version.kept = kept;
        versions << version;
    }
    return versions;
}

QStringList listing(const QString& backupRoot, const QString& file, QString* why)
{
    const QFileInfo info(file);
    const QString path = info.exists() ? info.canonicalFilePath() : info.absoluteFilePath();
    const QList<Version> versions = list(backupRoot, path);
    const QString folder = QDir::toNativeSeparators(Backup::folderFor(backupRoot, path));
    if (versions.isEmpty()) {
        *why = QStringLiteral("\"%1\" does not exist, and no versions of it are kept in \"%2\"")
                   .arg(QDir::toNativeSeparators(path), folder);
        return {};
    }
    QStringList lines;
    for (const Version& version : versions)
        lines << line(version);
    const qsizetype kept = versions.size() - (versions.constFirst().isCurrent() ? 1 : 0);
    lines << (kept == 0 ? QStringLiteral("No versions of it are kept (they would be in \"%1\").").arg(folder)
                        : QStringLiteral("Kept in \"%1\": the file of version N is the one whose name starts with N.")
                              .arg(folder));
    return lines;
}

qint64 numberOf(const QString& copy)
{
    qint64 number = 0;
    QDateTime kept;
    return fromName(QFileInfo(copy).fileName(), &number, &kept) ? number : 0;
}

QString levelRanges(const QList<int>& levels)
{
    QStringList ranges;
    for (qsizetype i = 0; i < levels.size();) {
        qsizetype last = i;
        while (last + 1 < levels.size() && levels[last + 1] == levels[last] + 1)
            ++last;
        ranges << (last == i ? QString::number(levels[i])
                             : QStringLiteral("%1-%2").arg(levels[i]).arg(levels[last]));
        i = last + 1;
    }
    return ranges.isEmpty() ? QStringLiteral("none") : ranges.join(QStringLiteral(", "));
}

QString line(const Version& version)
{
    const QString number = version.isCurrent() ? QStringLiteral("current") : QString::number(version.number);
    QString text = QStringLiteral("%1  %2  ").arg(number, version.kept.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
    if (!version.whyUnreadable.isEmpty())
        return text + QStringLiteral("not a readable save state: %1").arg(version.whyUnreadable);
    for (int i = 0; i < Field::CounterCount; ++i)
        text += QStringLiteral("%1 %2  ").arg(QLatin1String(Field::counters[i].name)).arg(version.counters[i]);
    return text + QStringLiteral("Tiki Man %1  Levels %2")
                      .arg(version.tikiMan ? QStringLiteral("yes") : QStringLiteral("no"), levelRanges(version.levels));
}

} // namespace KeptVersions
