// Any list of URLs dropped on the window: never a crash, and a file is taken
// only when the list names exactly one local .sgm file.

#include "shell/droppedfile.h"

#include <QMimeData>
#include <QUrl>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QMimeData mime;
    mime.setData(QStringLiteral("text/uri-list"), QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    const QString taken = droppedSaveState(&mime);
    if (!taken.isEmpty() && (mime.urls().size() != 1 || !taken.endsWith(QLatin1String(".sgm"), Qt::CaseInsensitive)))
        std::abort();
    return 0;
}
