#pragma once

#include <QByteArray>

// Descriptor-level steps the POSIX files share.
namespace Disk {

// Gives the file open as to the times of the file open as from, as a move
// would have kept them; false with errno set when either call fails.
bool copyTimes(int from, int to);

// Writes all of bytes at to's position, taking up interrupted writes; false
// with the error number (ENOSPC where the disk took nothing and said nothing).
bool writeAll(int to, const QByteArray& bytes, int* error);

} // namespace Disk
