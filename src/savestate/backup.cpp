/*
 * Keeps time-stamped copies of a save-state file in a folder of its own under a backup root. Make
 * copies the file, List returns the copies oldest first, and Prune deletes the oldest beyond a
 * count. The folder's name joins the file's name with the first eight hex digits of the SHA-1 of
 * its absolute path, which keeps same-named files from different folders apart.
 */
#include "savestate/backup.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace Backup {

QString FolderFor(const QString& backupRoot, const QString& file)
{
    const QFileInfo info(file);
    const QByteArray hash = QCryptographicHash::hash(info.absoluteFilePath().toUtf8(),
                                                     QCryptographicHash::Sha1).toHex().left(8);
    return QDir(backupRoot).filePath(info.fileName() + QLatin1Char('-') + QString::fromLatin1(hash));
}

QStringList List(const QString& backupRoot, const QString& file)
{
    const QDir folder(FolderFor(backupRoot, file));
    // Names are time stamps, so name order is age order.
    const QStringList names = folder.entryList({QStringLiteral("*.sgm")}, QDir::Files, QDir::Name);
    QStringList paths;
    for (const QString& name : names)
        paths << folder.filePath(name);
    return paths;
}

QString Make(const QString& backupRoot, const QString& file, QString* error)
{
    const QString folder = FolderFor(backupRoot, file);
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("the folder \"%1\" could not be made").arg(QDir::toNativeSeparators(folder));
        return QString();
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QString copy;
    // n counts up from 1 until the name is free: two copies in the same millisecond become
    // …-01.sgm and then …-02.sgm.
    for (int n = 1; copy.isEmpty() || QFileInfo::exists(copy); ++n)
        copy = QDir(folder).filePath(QStringLiteral("%1-%2.sgm").arg(stamp).arg(n, 2, 10, QLatin1Char('0')));

    // QFile::copy will not overwrite an existing file, hence the free name chosen above; a copy
    // whose size differs from the file's is deleted and counts as a failure.
    if (!QFile::copy(file, copy) || QFileInfo(copy).size() != QFileInfo(file).size()) {
        QFile::remove(copy);
        *error = QStringLiteral("a backup copy could not be written in \"%1\"").arg(QDir::toNativeSeparators(folder));
        return QString();
    }
    return copy;
}

void Prune(const QString& backupRoot, const QString& file, int keep)
{
    QStringList copies = List(backupRoot, file);
    // takeFirst removes the oldest, since List sorts by name; a keep of 0 removes every copy.
    while (copies.size() > keep)
        QFile::remove(copies.takeFirst());
}

} // namespace Backup
