#pragma once

#include <QString>

// What makes a change of names in a folder outlast a crash.
namespace Disk {

// Flushes folder's entries (a new name, a rename) to disk. False when that
// could not be done; where the system has no such flush, true.
bool syncFolder(const QString& folder);

} // namespace Disk
