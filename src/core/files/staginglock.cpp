#include "files/staginglock.h"

StagingLock::StagingLock(const QString& path)
    : m_path(path)
{
}

StagingLock::~StagingLock()
{
    unlock();
}
