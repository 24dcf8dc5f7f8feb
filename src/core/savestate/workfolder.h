#pragma once

#include <QString>

// Where the working files and their lock go: the program's own folder when it
// is writable, else `perUser`, made on demand with mode 0700 (a system-wide
// install, whose folder a player cannot write). Chosen once at start-up.
QString chooseWorkFolder(const QString& appDir, const QString& perUser);
