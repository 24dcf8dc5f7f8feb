#pragma once

#include <QString>
#include <QtGlobal>

// The player's own file: taking a copy of it, and putting a new version in its
// place in one step, as only the player could have.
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

// The identity of the file at path now (symbolic links followed); false if it
// cannot be looked at.
bool identityOf(const QString& path, Identity* identity);

// Why the player could not write the file at path in place, in the player's
// words ("it is read-only", "it belongs to another user", "it is on a disk
// that cannot be written"), or an empty string when they could.
QString whyNotWritable(const QString& path);

// Copies from to the new file to, in fixed-size pieces, and records the
// identity of what was read. Reasons say which side failed.
bool copyIn(const QString& from, const QString& to, Identity* identity, QString* reason);

// Puts the file at packed in place of target in one rename, so that target
// always holds either the old or the new file. The new file gets the old one's
// mode, owner and group, and is on disk before the rename; a target whose
// owner or group cannot be kept is refused. packed is consumed on success.
// Across volumes (and bind mounts) it is written beside target first.
bool replace(const QString& packed, const QString& target, QString* reason);

} // namespace PlayerFile
