#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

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
bool digestOf(QIODevice& device, Digest* digest);

// What the trailer at the end of the gzip file at path says of its last
// member: CRC-32 and length (modulo 4 GiB, as gzip stores it). When that
// length is the whole unpacked size, any member before it was empty and this
// is the digest of all of it, which a gzip run that exited well has checked.
std::optional<Digest> trailerDigest(const QString& path);

// The digest of the same bytes with the byte at offset changed from `before`
// to `after`, without reading them again: CRC-32 is linear.
Digest patched(const Digest& digest, qint64 offset, quint8 before, quint8 after);

// Why the gzip file at path is not one complete gzip member (deflate method,
// a whole header, a body, and a trailer at its very end) whose trailer gives
// exactly the CRC-32 and length of expected; an empty string when it is.
QString whyNotPackedFrom(const QString& path, const Digest& expected);

} // namespace PackedCheck
