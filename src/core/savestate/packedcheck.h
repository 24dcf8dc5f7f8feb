#pragma once

#include <QString>
#include <QtGlobal>

class QIODevice;

// Checks of what the compressor reads and writes, made without unpacking
// anything: the editor has no compression code of its own.
namespace PackedCheck {

// The CRC-32 and length of everything in device from its start.
struct Digest
{
    quint32 crc = 0;
    qint64 size = 0;
};
bool DigestOf(QIODevice& device, Digest* digest);

// Why the gzip file at path is not one complete gzip member (deflate method,
// a whole header, a body, and a trailer at its very end) whose trailer gives
// exactly the CRC-32 and length of expected; an empty string when it is.
QString WhyNotPackedFrom(const QString& path, const Digest& expected);

// The unpacked size that the trailer at the end of the gzip file at path
// announces (modulo 4 GiB, as gzip stores it), or -1 when it has none.
qint64 AnnouncedSize(const QString& path);

} // namespace PackedCheck
