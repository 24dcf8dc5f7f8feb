#include "savestate/disk.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

namespace Disk {

bool syncFolder(const QString& folder)
{
#ifdef Q_OS_UNIX
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    const bool ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
#else
    Q_UNUSED(folder);
    return true;
#endif
}

} // namespace Disk
