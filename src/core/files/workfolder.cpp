#include "files/workfolder.h"

#include "files/disk.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

QString portableMarkerName()
{
    return QStringLiteral("wallabrix.portable");
}

QString chooseWorkFolder(const QString& appDir, const QString& perUser)
{
    if (!QFileInfo(QDir(appDir).filePath(portableMarkerName())).isFile())
        return perUser;
    // Tried, not judged from the path or the mode bits: a read-only medium,
    // Program Files, an access list or a read-only mount all say no here.
    QTemporaryFile probe(QDir(appDir).filePath(QStringLiteral("wallabrix-probe-XXXXXX")));
    return probe.open() ? appDir : perUser;
}

bool isProgramFolder(const QString& workDir, const QString& appDir)
{
    return workDir.isEmpty() || QDir(workDir) == QDir(appDir);
}

QString readyWorkFolder(const QString& workDir, const QString& appDir)
{
    if (isProgramFolder(workDir, appDir))
        return {};
    // The parents (~/.cache) are made as private as the folder itself.
    const QFileInfo info(workDir);
    QString why;
    if (!Disk::makeFolders(info.absolutePath(), &why))
        return QStringLiteral("the folder %1").arg(why);
    return makeWorkFolderPrivate(info.absoluteFilePath());
}
