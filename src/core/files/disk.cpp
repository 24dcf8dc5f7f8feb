#include "files/disk.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Disk {

bool makeFolders(const QString& folder, QString* why)
{
    QStringList missing;
    for (QString at = QDir::cleanPath(QDir(folder).absolutePath()); !QFileInfo(at).isDir();) {
        missing.prepend(at);
        const QString up = QFileInfo(at).absolutePath();
        if (up == at)
            break;
        at = up;
    }
    for (const QString& path : missing) {
        QString said;
        if (!makeFolder(path, &said)) {
            *why = QStringLiteral("\"%1\" could not be made (%2)").arg(QDir::toNativeSeparators(path), said);
            return false;
        }
    }
    return true;
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

QString systemSays(int error)
{
    QString said = QString::fromLocal8Bit(std::strerror(error));
    // The user's own limit, not the disk: say which (there is none on Windows).
    if (error == EFBIG && fileSizeLimit() >= 0)
        return QStringLiteral("%1: your own limit on the size of files is %2 KiB (ulimit -f)")
            .arg(said).arg(fileSizeLimit() / 1024);
    return said;
}

// The same on every system: only readAt and lastError are the system's own.
bool File::readAll(QByteArray* bytes, qint64 limit, QString* why) const
{
    const qint64 expected = size();
    if (expected < 0) {
        *why = lastError();
        return false;
    }
    if (expected > limit) {
        *why = QStringLiteral("it is larger than %1 bytes").arg(limit);
        return false;
    }
    bytes->resize(expected);
    qint64 at = 0;
    for (;;) {
        if (at == bytes->size()) {
            // It may have grown since it was measured: one byte more says so.
            if (at >= limit + 1)
                break;
            bytes->resize(std::min<qint64>(at + qint64(64) * 1024, limit + 1));
        }
        const qint64 n = readAt(bytes->data() + at, bytes->size() - at, at, why);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        at += n;
    }
    bytes->resize(at);
    if (at > limit) {
        *why = QStringLiteral("it is larger than %1 bytes").arg(limit);
        return false;
    }
    return true;
}

} // namespace Disk
