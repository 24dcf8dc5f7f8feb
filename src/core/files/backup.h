#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace PlayerFile {
class Handle;
struct Identity;
}

// Copies of a player's file as it was before a cycle replaced it, newest kept.
namespace Backup {

// The folder that holds the copies of file: its name and a short hash of its
// full path, so same-named files in different folders keep apart.
QString folderFor(const QString& backupRoot, const QString& file);

// The copies of file, oldest first. They are ordered by the sequence number
// that starts their names, never by a clock that can be set back.
QStringList list(const QString& backupRoot, const QString& file);

// Whether the newest copy holds exactly bytes.
bool newestHolds(const QString& backupRoot, const QString& file, const QByteArray& bytes);

// Keeps the file as it is now (its bytes given) in its folder, on disk before
// this returns: as a second hard link where the folder is on the file's disk
// (the file is about to be replaced, so the link then holds the old version
// alone), else as a copy written under a temporary name, flushed, and only
// then given its name. Folder 0700, copy 0600. Returns the copy's path, or an
// empty string and a reason.
QString make(const QString& backupRoot, PlayerFile::Handle& file, const QByteArray& bytes, QString* error);

// How many of file's copies are hard links to the file itself.
int linksIn(const QString& backupRoot, const QString& file, const PlayerFile::Identity& identity);

// Removes all but the newest `keep` copies of file.
void prune(const QString& backupRoot, const QString& file, int keep);

} // namespace Backup
