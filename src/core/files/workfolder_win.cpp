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
