#pragma once

#include <QString>


// A file of this name beside the program says that its folder belongs to the
// player: a build folder, or an unpacked portable copy. The build writes it;
// an install never does, so an installed program writes nothing beside itself
// whoever runs it, root included.
QString portableMarkerName();

// Where the working files and their lock go: the program's own folder when the
// marker lies beside it and a file can be made there, else `perUser` (the
// player's cache folder). Leaves nothing behind: the per-user folder is made
// when a cycle first needs it.
QString chooseWorkFolder(const QString& appDir, const QString& perUser);

// Whether workDir is the program's own folder (or none given, which means
// that folder): taken as it is, never made private.
bool isProgramFolder(const QString& workDir, const QString& appDir);

// Readies the cycle's working folder before a cycle. The program's own folder
// is taken as it is. Any other folder must be private: it is made with mode
// 0700 when missing, a folder of the player's own that others could write is
// put back to 0700, and one that is not the player's own, or not a folder, is
// refused. Returns why the folder cannot be used, for the player; empty when
// it is ready.
QString readyWorkFolder(const QString& workDir, const QString& appDir);

// Each system's own part of the above: makes FOLDER, whose parents exist,
// the player's private folder, or says why it cannot be.
QString makeWorkFolderPrivate(const QString& folder);

// Why folder, where the editor keeps the player's files, is not the player's
// own to trust: a link, not a folder, another user's; empty when it is, or is
// not there. what names it for the player ("the folder of its kept
// versions"). On Windows the profile is kept from other users already, and
// only a link is refused.
QString whyNotOwnFolder(const QString& folder, const QString& what);
