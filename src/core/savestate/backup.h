#pragma once

#include <QString>
#include <QStringList>

// Copies of a player's file as it was before each save, newest kept.
namespace Backup {

// The folder that holds the copies of file: its name and a short hash of its full path.
QString folderFor(const QString& backupRoot, const QString& file);

// The copies of file, oldest first.
QStringList list(const QString& backupRoot, const QString& file);

// Keeps the file as it is now in its folder, on disk before this returns: as a
// second hard link where the folder is on the file's volume (the file is about
// to be replaced, so the link then holds the old version alone), else as a
// copy. Returns the copy's path, or an empty string and a reason.
QString make(const QString& backupRoot, const QString& file, QString* error);

// How many of file's copies are hard links to file itself.
int linksIn(const QString& backupRoot, const QString& file);

// Removes all but the newest `keep` copies of file.
void prune(const QString& backupRoot, const QString& file, int keep);

} // namespace Backup
