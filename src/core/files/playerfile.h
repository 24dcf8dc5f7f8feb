#pragma once

#include "files/disk.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

// The player's own file for the length of one cycle: its folder and the file
// itself are opened once and every later step goes through them, so a folder
// or link swapped meanwhile can never send a write anywhere else.
namespace PlayerFile {

// What tells one version of a file from another. Equal identities mean that
// nobody wrote, replaced or touched the file in between.
struct Identity
{
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = -1;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    bool operator==(const Identity&) const = default;
};

class Handle
{
public:
    // Changed: another program changed the file, which is left as it wrote
    // it. Mixed: the new version is in place, but what it replaced was not
    // the file checked (or could not be looked at) and could not be put
    // back; reason says where it lies.
    enum class Outcome { Replaced, Failed, Changed, Mixed };

    Handle() = default;
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    // Opens the file at path (symbolic links resolved once) and its folder,
    // and locks the file against every other Wallabrix. The reason, in the
    // player's words, says why not: missing, a folder, a name that is not
    // valid UTF-8 (it could only be mapped to another file), busy, ...
    bool open(const QString& path, QString* reason);

    QString path() const { return m_path; } // links resolved
    QString folder() const { return m_folder; }
    const Identity& identity() const { return m_identity; }
    int hardLinks() const { return m_links; }
    const Disk::File& file() const { return m_file; }

    // Why the player could not write the file in place ("it is read-only",
    // "it belongs to another user", "it is marked immutable (chattr +i)", ...),
    // or an empty string when they could.
    QString whyNotWritable() const;

    // The file's bytes, refused past limit.
    bool read(QByteArray* bytes, qint64 limit, QString* reason) const
    {
        QString why;
        if (m_file.readAll(bytes, limit, &why))
            return true;
        *reason = QStringLiteral("it could not be read (%1)").arg(why);
        return false;
    }

    // A second name for the file at linkPath, on its disk. The change of the
    // file's change time this makes is its own, not another program's. False
    // when no link was made: with why empty a copy can be made instead (another
    // disk, too many links); with why, the file could not be looked at, so its
    // own change could no longer be told from another program's.
    bool linkTo(const QString& linkPath, QString* why);

    // Removes what a killed replace left in the file's folder.
    void removeLeftovers() const;

    // Empty while the file is still the one opened and nobody has written,
    // replaced or touched it; else why not. couldNotLook tells a look that
    // failed (the disk's words) from a change another program made.
    QString whyChanged(bool* couldNotLook) const;
    // Empty while the file's folder is still at its path; else why not.
    QString whyFolderMoved() const;

    // Puts bytes (the packed state the editor checked and holds) in place of
    // the player's file: written into a new file beside it, flushed, then
    // renamed over it in one step, after beforeReplace (the backup) has run,
    // with the identity checked last, right before the rename. Never a file
    // the compressor wrote: a process of its own could still be writing
    // there. The new file gets timesOf's times and the old file's mode,
    // owner, group, access list and extended attributes, or the file is not
    // replaced.
    Outcome replaceWith(const QByteArray& bytes, const Disk::File& timesOf,
                        const std::function<bool(QString*)>& beforeReplace, QString* reason);

private:
    // Whether the system's open takes a link to the file it names (Linux) or
    // the link itself (Windows, which then refuses it).
    static const bool kFollowsLinks;
    // What the name alone tells before any file is opened: false, with the
    // reason, for a name that is no save state's.
    static bool checkName(const QString& path, QString* reason);

    // The last looks before the new version takes the file's place:
    // beforeReplace, then that nobody changed the file or moved its folder.
    // Replaced means nothing stands in the way.
    Outcome readyToReplace(const std::function<bool(QString*)>& beforeReplace, QString* reason) const;
    bool writeBeside(const QByteArray& bytes, const Disk::File& timesOf, Disk::File* beside, QString* name,
                     QString* reason) const;

    QString m_path;
    QString m_folder;
    QString m_name;
    int m_dir = -1;
    Disk::File m_file;
    Identity m_identity;
    Identity m_folderIdentity;
    int m_links = 1;
};

// The new version's name while it is written beside the player's file:
// short and fixed in length, so any name that saves on one disk saves
// across disks too; random, so two editors never write the same one.
QString newBesideName();
// Whether NAME is one of those: a leftover of a cycle that was cut short.
bool isBesideName(const QString& name);

} // namespace PlayerFile
