#pragma once

#include <QString>

#include <memory>

namespace Disk {
class Folder;
}

// Keeps the cycles of all running editors apart: the working files have fixed
// names. The system drops the lock when its holder dies, so an editor that was
// killed half-way never blocks the next one. The lock is a file in a held
// folder, taken and removed there, wherever that folder's path leads meanwhile.
class StagingLock
{
public:
    enum class Result { Locked, Busy, Unwritable };

    // folder must be open when tryLock is called, and outlive the lock.
    StagingLock(const Disk::Folder& folder, const QString& name);
    ~StagingLock();
    StagingLock(const StagingLock&) = delete;
    StagingLock& operator=(const StagingLock&) = delete;

    // A link, a FIFO or an empty folder planted under the lock's name is no
    // lock, and is cleared; anything else that is not a file is named in
    // errorString, and left.
    Result tryLock();
    void unlock();
    QString errorString() const { return m_error; }

private:
    const Disk::Folder& m_folder;
    QString m_name;
    QString m_error;
    qintptr m_held = -1; // the locked file's descriptor, or its HANDLE on Windows
};
