#pragma once

#include <QString>

#include <memory>

class QLockFile;

// Keeps the cycles of all running editors apart: the working files have fixed
// names. The system drops the lock when its holder dies, so an editor that was
// killed half-way never blocks the next one.
class StagingLock
{
public:
    enum class Result { Locked, Busy, Unwritable };

    explicit StagingLock(const QString& path);
    ~StagingLock();
    StagingLock(const StagingLock&) = delete;
    StagingLock& operator=(const StagingLock&) = delete;

    Result tryLock();
    void unlock();
    QString errorString() const { return m_error; }

private:
    QString m_path;
    QString m_error;
    qintptr m_held = -1; // the locked file's descriptor, or its HANDLE on Windows
};
