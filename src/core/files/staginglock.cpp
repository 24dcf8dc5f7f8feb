/*
 * Binds the lock to its folder; the destructor releases any held lock.
 */
#include "files/staginglock.h"

StagingLock::StagingLock(const Disk::Folder& folder, const QString& name)
    : m_folder(folder), m_name(name)
{
}

StagingLock::~StagingLock()
{
    unlock();
}
