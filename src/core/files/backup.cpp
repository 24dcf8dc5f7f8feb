/*
 * Keeps numbered backup copies of a player file in a folder of their own under the backup root,
 * named from the file's name and a hash of its absolute path. list orders the copies by sequence
 * number; make numbers the next copy from the last one, and prune removes copies from the front.
 * newestHolds compares bytes against the newest copy. make first tries file.linkTo, and otherwise
 * writes the copy under a partial name and renames it, syncing the folder either way. linksIn
 * counts the copies that share the player file's device and inode.
 */
#include "files/backup.h"
#include "files/disk.h"
#include "files/playerfile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace Backup {

namespace {

// Folder names are limited to 255 bytes; the dash and hash need 9 of them.
constexpr qsizetype kNameBytesKept = 200;
const QString kPartial = QStringLiteral("copy.partial");

// name, cut to at most kNameBytesKept bytes of UTF-8 on a character boundary.
QString shortened(const QString& name)
{
    QString kept = name;
    // Chops from the end until the UTF-8 fits; a trailing low surrogate goes with its high
    // surrogate, so a pair is never split.
    while (kept.toUtf8().size() > kNameBytesKept)
        kept.chop(kept.at(kept.size() - 1).isLowSurrogate() ? 2 : 1);
    return kept;
}

// "000012-20261212T190312Z.sgm": a sequence number, then the time in UTC for
// the reader. Names of older editors (local time first) count as older.
const QRegularExpression& numbered()
{
    // Six or more digits: past 999999 the number just grows longer, and sequenceOf still orders it
    // by value.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{6,})-\\d{8}T\\d{6}Z\\.sgm$"));
    return pattern;
}

qint64 sequenceOf(const QString& name)
{
    const QRegularExpressionMatch match = numbered().match(name);
    // A name that does not match gets 0, so it sorts before every numbered copy and is pruned
    // first.
    return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

} // namespace

QString folderFor(const QString& backupRoot, const QString& file)
{
    const QFileInfo info(file);
    // The first 8 hex digits of the SHA-1 of the absolute path: files with the same name in
    // different folders get different backup folders, and a 200-byte name plus dash and hash stays
    // at 209 bytes.
    const QByteArray hash = QCryptographicHash::hash(info.absoluteFilePath().toUtf8(),
                                                     QCryptographicHash::Sha1).toHex().left(8);
    return QDir(backupRoot).filePath(shortened(info.fileName()) + QLatin1Char('-') + QString::fromLatin1(hash));
}

QStringList list(const QString& backupRoot, const QString& file)
{
    const QDir folder(folderFor(backupRoot, file));
    QStringList names = folder.entryList({QStringLiteral("*.sgm")}, QDir::Files | QDir::Hidden, QDir::Name);
    // Stable, so copies with equal sequence numbers (such as all unnumbered names at 0) keep their
    // name order.
    std::stable_sort(names.begin(), names.end(),
                     [](const QString& a, const QString& b) { return sequenceOf(a) < sequenceOf(b); });
    QStringList paths;
    for (const QString& name : names)
        paths << folder.filePath(name);
    return paths;
}

bool newestHolds(const QString& backupRoot, const QString& file, const QByteArray& bytes)
{
    const QStringList copies = list(backupRoot, file);
    if (copies.isEmpty())
        return false;
    QFile newest(copies.last());
    return newest.open(QIODevice::ReadOnly) && newest.size() == bytes.size() && newest.readAll() == bytes;
}

QString make(const QString& backupRoot, PlayerFile::Handle& file, const QByteArray& bytes, QString* error)
{
    const QString folder = folderFor(backupRoot, file.path());
    const QString shown = QDir::toNativeSeparators(folder);
    QString notMade;
    if (!Disk::makeFolders(folder, &notMade)) {
        *error = QStringLiteral("the backup folder %1").arg(notMade);
        return QString();
    }
    // One made by an older version, or by hand, is made private too.
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther
        | QFile::WriteOther | QFile::ExeOther;
    QFile made(folder);
    // Permissions are changed only when group or other bits are set.
    if ((QFileInfo(folder).permissions() & others) && !made.setPermissions(ownerOnly)) {
        *error = QStringLiteral("the backup folder \"%1\" could not be made private (%2)").arg(shown, made.errorString());
        return QString();
    }
    const QStringList copies = list(backupRoot, file.path());
    // For a last copy "000012-….sgm" this gives 13, written "000013"; with an unnumbered last copy
    // it gives 1.
    const qint64 sequence = copies.isEmpty() ? 1 : sequenceOf(QFileInfo(copies.last()).fileName()) + 1;
    const QString name = QStringLiteral("%1-%2.sgm")
                             .arg(sequence, 6, 10, QLatin1Char('0'))
                             .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'")));
    QString copy = QDir(folder).filePath(name);

    // A copy killed half-way was never given a backup's name; it goes now.
    const QString partial = QDir(folder).filePath(kPartial);
    QFile::remove(partial);
    QString why;
    // An empty reason from a failed link means linking is not possible here, and the code falls
    // back to writing; a reason means a real failure.
    if (file.linkTo(copy, &why)) {
        if (Disk::syncFolder(folder, &why))
            return copy;
        // A copy would wait on the same flush of the folder.
        QFile::remove(copy);
    } else if (!why.isEmpty()) {
        *error = why;
        return QString();
    } else {
        // Written under the partial name and then renamed, so a run killed half-way never leaves a
        // cut-short file with a backup's name.
        if (Disk::writeNewFile(partial, bytes, &file.file(), true, &why) && Disk::renameFile(partial, copy, &why)
            && Disk::syncFolder(folder, &why))
            return copy;
        QFile::remove(partial);
        QFile::remove(copy);
    }
    *error = QStringLiteral("a backup copy could not be written in the backup folder \"%1\" (%2)").arg(shown, why);
    return QString();
}

int linksIn(const QString& backupRoot, const QString& file, const PlayerFile::Identity& identity)
{
    if (backupRoot.isEmpty())
        return 0;
    int links = 0;
    for (const QString& copy : list(backupRoot, file)) {
        quint64 device = 0, inode = 0;
        if (Disk::fileId(copy, &device, &inode) && device == identity.device && inode == identity.inode)
            ++links;
    }
    return links;
}

void prune(const QString& backupRoot, const QString& file, int keep)
{
    QStringList copies = list(backupRoot, file);
    // Removes the oldest first; a keep of zero or less removes every copy.
    while (copies.size() > keep)
        QFile::remove(copies.takeFirst());
}

} // namespace Backup
