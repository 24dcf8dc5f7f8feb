/*
 * Checks a drag's data step by step and returns the absolute path of its single local file ending
 * in .sgm, in any letter case; any failed check gives an empty string.
 */
#include "shell/droppedfile.h"

#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

QString droppedSaveState(const QMimeData* data)
{
    if (!data || !data->hasUrls())
        return {};
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.constFirst().isLocalFile())
        return {};
    const QFileInfo file(urls.constFirst().toLocalFile());
    if (file.isDir() || !file.fileName().endsWith(QLatin1String(".sgm"), Qt::CaseInsensitive))
        return {};
    return file.absoluteFilePath();
}
