// The working folder on Windows: under the player's own profile, which
// Windows already keeps from other users.

#include "files/workfolder.h"

#include "files/disk.h"

#include <QFileInfo>

QString makeWorkFolderPrivate(const QString& folder)
{
    QString why;
    if (QFileInfo(folder).isDir() || Disk::makeFolders(folder, &why))
        return {};
    return QStringLiteral("the working folder %1").arg(why);
}

QString whyNotOwnFolder(const QString& folder, const QString& what)
{
    if (QFileInfo(folder).isSymLink())
        return QStringLiteral("%1 \"%2\" is a link, not a folder of its own; remove the link")
            .arg(what, Disk::native(folder));
    return {};
}
