#include "savestate/workfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

namespace {

// Trying is the only reliable answer: permission bits say nothing about
// read-only mounts, immutable folders or access lists.
bool canCreateFilesIn(const QString& folder)
{
    if (!QFileInfo(folder).isDir())
        return false;
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".wallabrix-probe-XXXXXX")));
    return probe.open();
}

} // namespace

QString chooseWorkFolder(const QString& appDir, const QString& perUser)
{
    if (canCreateFilesIn(appDir))
        return appDir;
    const QFileInfo info(perUser);
    if (!info.exists()) {
        // Only the last level is private; the parents are ordinary folders.
        QDir().mkpath(info.absolutePath());
        QDir().mkdir(info.absoluteFilePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Made or not, the cycle names this folder if it cannot work there.
    return perUser;
}
