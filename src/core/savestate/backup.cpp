#include "savestate/backup.h"
#include "savestate/disk.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
#include "savestate/winfile.h"
#endif

namespace Backup {

namespace {

// Folder names are limited to 255 bytes; the dash and hash need 9 of them.
constexpr qsizetype kNameBytesKept = 200;

// name, cut to at most kNameBytesKept bytes of UTF-8 on a character boundary.
QString shortened(const QString& name)
{
    QString kept = name;
    while (kept.toUtf8().size() > kNameBytesKept)
        kept.chop(kept.at(kept.size() - 1).isLowSurrogate() ? 2 : 1);
    return kept;
}

// On disk before the save goes on: a backup must outlive a crash that follows.
bool flushToDisk(QFile& file, const QString& folder)
{
#ifdef Q_OS_UNIX
    return ::fsync(file.handle()) == 0 && Disk::syncFolder(folder);
#else
    Q_UNUSED(folder);
    return WinFile::flush(file.handle());
#endif
}

// The cheapest backup: the old file itself, under a second name.
bool linked(const QString& file, const QString& copy, const QString& folder)
{
#ifdef Q_OS_UNIX
    if (::linkat(AT_FDCWD, QFile::encodeName(file).constData(), AT_FDCWD, QFile::encodeName(copy).constData(),
                 AT_SYMLINK_FOLLOW) != 0)
        return false;
    if (Disk::syncFolder(folder))
        return true;
    QFile::remove(copy);
    return false;
#else
    Q_UNUSED(folder);
    return WinFile::hardLink(file, copy);
#endif
}

} // namespace

QString folderFor(const QString& backupRoot, const QString& file)
{
    const QFileInfo info(file);
    const QByteArray hash = QCryptographicHash::hash(info.absoluteFilePath().toUtf8(),
                                                     QCryptographicHash::Sha1).toHex().left(8);
    return QDir(backupRoot).filePath(shortened(info.fileName()) + QLatin1Char('-') + QString::fromLatin1(hash));
}

QStringList list(const QString& backupRoot, const QString& file)
{
    const QDir folder(folderFor(backupRoot, file));
    // Names are time stamps, so name order is age order.
    const QStringList names = folder.entryList({QStringLiteral("*.sgm")}, QDir::Files, QDir::Name);
    QStringList paths;
    for (const QString& name : names)
        paths << folder.filePath(name);
    return paths;
}

QString make(const QString& backupRoot, const QString& file, QString* error)
{
    const QString folder = folderFor(backupRoot, file);
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("the backup folder \"%1\" could not be made").arg(QDir::toNativeSeparators(folder));
        return QString();
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    QString copy;
    for (int n = 1; copy.isEmpty() || QFileInfo::exists(copy); ++n)
        copy = QDir(folder).filePath(QStringLiteral("%1-%2.sgm").arg(stamp).arg(n, 2, 10, QLatin1Char('0')));

    if (linked(file, copy, folder))
        return copy;

    QFile source(file);
    QFile target(copy);
    if (!source.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("it could not be read for its backup copy (%1)").arg(source.errorString());
        return QString();
    }
    bool ok = target.open(QIODevice::WriteOnly | QIODevice::NewOnly);
    while (ok && !source.atEnd()) {
        const QByteArray piece = source.read(64 * 1024);
        ok = source.error() == QFileDevice::NoError && target.write(piece) == piece.size();
    }
    ok = ok && target.flush() && flushToDisk(target, folder) && target.size() == source.size();
    if (!ok) {
        const QString why = target.error() != QFileDevice::NoError ? target.errorString() : source.errorString();
        target.close();
        QFile::remove(copy);
        *error = QStringLiteral("a backup copy could not be written in the backup folder \"%1\" (%2)")
                     .arg(QDir::toNativeSeparators(folder), why);
        return QString();
    }
    return copy;
}

int linksIn(const QString& backupRoot, const QString& file)
{
#ifdef Q_OS_UNIX
    struct stat original {};
    if (backupRoot.isEmpty() || ::stat(QFile::encodeName(file).constData(), &original) != 0 || original.st_nlink < 2)
        return 0;
    int links = 0;
    for (const QString& copy : list(backupRoot, file)) {
        struct stat st {};
        if (::stat(QFile::encodeName(copy).constData(), &st) == 0 && st.st_dev == original.st_dev
            && st.st_ino == original.st_ino)
            ++links;
    }
    return links;
#else
    if (backupRoot.isEmpty() || WinFile::linkCount(file) < 2)
        return 0;
    int links = 0;
    for (const QString& copy : list(backupRoot, file))
        links += WinFile::sameFile(copy, file) ? 1 : 0;
    return links;
#endif
}

void prune(const QString& backupRoot, const QString& file, int keep)
{
    QStringList copies = list(backupRoot, file);
    while (copies.size() > keep)
        QFile::remove(copies.takeFirst());
}

} // namespace Backup
