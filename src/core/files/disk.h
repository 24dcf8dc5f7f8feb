#pragma once

#include <QByteArray>
#include <QString>

// The system calls the cycle's working files need, made so that a link or a
// FIFO left under a working name can neither redirect nor block them.
namespace Disk {

// Flushes folder's entries (a new name, a rename) to disk. False with the
// system's words when that could not be done; where the system has no such
// flush, true.
bool syncFolder(const QString& folder, QString* why);

// The system's words for an error number.
QString systemSays(int error);

// A path as the player's system writes it, for the words the player reads.
QString native(const QString& path);

// An open regular file, closed when it goes (opened by Folder::openFile).
class File
{
public:
    File() = default;
    ~File() { close(); }
    File(File&& other) noexcept : m_fd(other.release()) {}
    File& operator=(File&& other) noexcept
    {
        if (this != &other) {
            close();
            m_fd = other.release();
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Takes over an open descriptor.
    static File adopt(int fd)
    {
        File file;
        file.m_fd = fd;
        return file;
    }

    bool isOpen() const { return m_fd >= 0; }
    int handle() const { return m_fd; }
    qint64 size() const;
    // Everything from its start, refused past limit bytes.
    bool readAll(QByteArray* bytes, qint64 limit, QString* why) const;
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void close(); // the system's own close of the descriptor

private:
    // Up to size bytes at offset, the descriptor's position left alone: how
    // many were read, 0 at the end, -1 with why on an error.
    qint64 readAt(char* into, qint64 size, qint64 offset, QString* why) const;
    // The system's words for the last call that failed.
    static QString lastError();

    int m_fd = -1;
};

// A folder held open for as long as the object lives: what is looked at,
// opened, written, renamed or removed by name is so in this folder, even if
// its path has since been moved or swapped for a link. (On Windows the hold
// itself keeps the folder where its path leads: it cannot be moved while held.)
class Folder
{
public:
    Folder() = default;
    ~Folder() { close(); }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // Opens the folder at path; a link there is followed only when asked.
    // False with what was found, or the system's words.
    bool open(const QString& path, bool followLink, QString* why);
    bool isOpen() const;
    // The path it was opened by, and the system's handle of it (a descriptor,
    // or a HANDLE on Windows); -1 while closed.
    QString path() const { return m_path; }
    qintptr handle() const { return m_handle; }
    // Whether anything lies under name in the folder, a link included (never
    // followed). False with the system's words in why when it could not be
    // looked at; why stays empty when nothing is there.
    bool holds(const QString& name, QString* why) const;
    // Opens name in the folder without following a symbolic link and without
    // waiting on a FIFO; anything but a regular file with no other hard link
    // is refused. On failure the file stays closed, why says what was found or
    // what the system said, and *found (when given) tells which: true where
    // what lies there is the cause (nothing there, a link, a folder, not an
    // ordinary file, other hard links, no permission), false where the system
    // failed the call (no descriptors left, no memory, a disk error).
    bool openFile(const QString& name, bool writable, File* file, QString* why, bool* found = nullptr) const;
    // Writes bytes into a new file name in the folder, as writeNewFile does,
    // never flushed.
    bool writeNew(const QString& name, const QByteArray& bytes, const File* timesOf, QString* why) const;
    // Renames from to to within the folder: never a copy, never through a link.
    bool rename(const QString& from, const QString& to, QString* why) const;
    // Removes name from the folder: a file, a link (never what it leads to)
    // or an empty folder. True when it is gone, or was never there; false
    // with the system's words.
    bool remove(const QString& name, QString* why) const;
    // Whether the path it was opened by still leads to the folder held:
    // false once the folder was moved or replaced (by a link too) meanwhile,
    // or, with the system's words in why, when that could not be found out.
    bool stillAt(QString* why) const;
    void close();

private:
    qintptr m_handle = -1; // the descriptor, or its HANDLE on Windows
    QString m_path;
    bool m_followLink = false;
};

// Gives the file at from the name to, in the same folder, only where nothing
// has that name: never replaces. False with the system's words.
bool placeNewFile(const QString& from, const QString& to, QString* why);

// Renames a working file within its folder; never copies, never follows.
bool renameFile(const QString& from, const QString& to, QString* why);

// Writes bytes into a new file at path (none may exist there), readable by
// its owner alone. With timesOf, it gets that file's times, as a move would
// have kept them. Flushed to disk only when asked: a working file is never
// the only copy of anything.
bool writeNewFile(const QString& path, const QByteArray& bytes, const File* timesOf, bool flush, QString* why);

// Makes folder and each missing folder above it, every one readable by its
// owner alone: folders made for the player (~/.cache, ~/.local/share, the
// editor's own) must not open the names in them to others. Folders already
// there are left as they are. On failure, why names the folder that could not
// be made and gives the system's words.
bool makeFolders(const QString& folder, QString* why);
// One folder whose parent is there, owner only (each system's own call);
// false with the system's words.
bool makeFolder(const QString& folder, QString* said);

// The device and file number of the file at path (links not followed).
bool fileId(const QString& path, quint64* device, quint64* inode);

// A write past the user's own file-size limit fails with an error instead of
// ending the editor.
void survivePastFileSizeLimit();

// The user's own limit on the size of a file a program writes; -1 when none.
qint64 fileSizeLimit();

} // namespace Disk
