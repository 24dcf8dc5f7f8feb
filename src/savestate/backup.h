#pragma once

#include <QString>
#include <QStringList>

// Copies of a player's file as it was before each save, newest kept.
namespace Backup {

// The folder that holds the copies of file: its name and a short hash of its full path.
QString FolderFor(const QString& backupRoot, const QString& file);

// The copies of file, oldest first.
QStringList List(const QString& backupRoot, const QString& file);

// Copies file into its folder. Returns the copy's path, or an empty string and
// a reason when the copy could not be written completely.
QString Make(const QString& backupRoot, const QString& file, QString* error);

// Removes all but the newest `keep` copies of file.
void Prune(const QString& backupRoot, const QString& file, int keep);

} // namespace Backup
