#include "savestate/workfolder.h"

#include "savestate/disk.h"
#include "savestate/savestatecycle.h"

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

QString readyWorkFolder(const CycleSettings& settings)
{
    if (settings.workDir.isEmpty() || QDir(settings.workDir) == QDir(settings.appDir))
        return {};
    // The parents (~/.cache) are made as private as the folder itself.
    const QFileInfo info(settings.workDir);
    QString why;
    if (!Disk::makeFolders(info.absolutePath(), &why))
        return QStringLiteral("the folder %1").arg(why);
    return makeWorkFolderPrivate(info.absoluteFilePath());
}
