#include "savestate/disk.h"
#include "savestate/winfile.h"

namespace Disk {

// NTFS journals its names, and the replace itself is written through; a
// flush of the folder is still asked for, and a system that refuses it is no failure.
bool syncFolder(const QString& folder)
{
    WinFile::Handle dir(CreateFileW(WinFile::native(folder).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (dir.valid())
        FlushFileBuffers(dir.get());
    return true;
}

} // namespace Disk
