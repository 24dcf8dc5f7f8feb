#include "savestate/packedcheck.h"

#include <QFile>
#include <QIODevice>

#include <zlib.h>

namespace PackedCheck {

namespace {

// Small enough to come from the heap again and again instead of fresh pages.
constexpr qint64 kPiece = 64 * 1024;
constexpr int kTrailer = 8;  // CRC-32 and length, little-endian
constexpr int kMinimumBody = 2; // the shortest deflate stream

quint32 littleEndian32(const QByteArray& bytes, qsizetype at)
{
    return quint32(quint8(bytes[at])) | quint32(quint8(bytes[at + 1])) << 8
         | quint32(quint8(bytes[at + 2])) << 16 | quint32(quint8(bytes[at + 3])) << 24;
}

// Where a gzip member's body starts, or -1 when head holds no whole header.
qsizetype bodyStart(const QByteArray& head)
{
    enum : quint8 { FHCRC = 0x02, FEXTRA = 0x04, FNAME = 0x08, FCOMMENT = 0x10, Reserved = 0xe0 };
    if (head.size() < 10 || quint8(head[0]) != 0x1f || quint8(head[1]) != 0x8b || head[2] != 8)
        return -1;
    const quint8 flags = quint8(head[3]);
    if (flags & Reserved)
        return -1;
    qsizetype at = 10;
    if (flags & FEXTRA) {
        if (head.size() < at + 2)
            return -1;
        at += 2 + (quint8(head[at]) | quint8(head[at + 1]) << 8);
    }
    for (const quint8 text : {FNAME, FCOMMENT}) {
        if (flags & text) {
            const qsizetype end = head.indexOf('\0', at);
            if (end < 0)
                return -1;
            at = end + 1;
        }
    }
    if (flags & FHCRC) {
        if (head.size() < at + 2)
            return -1;
        const quint32 crc = crc32(0, reinterpret_cast<const Bytef*>(head.constData()), uInt(at));
        if (quint32(quint8(head[at]) | quint8(head[at + 1]) << 8) != (crc & 0xffff))
            return -1;
        at += 2;
    }
    return at <= head.size() ? at : -1;
}

} // namespace

bool digestOf(QIODevice& device, Digest* digest)
{
    if (!device.seek(0))
        return false;
    uLong crc = crc32(0, nullptr, 0);
    qint64 size = 0;
    QByteArray piece(kPiece, Qt::Uninitialized);
    for (;;) {
        const qint64 n = device.read(piece.data(), piece.size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.constData()), uInt(n));
        size += n;
    }
    digest->crc = quint32(crc);
    digest->size = size;
    return true;
}

std::optional<Digest> trailerDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 18 || !file.seek(file.size() - kTrailer))
        return std::nullopt;
    const QByteArray trailer = file.read(kTrailer);
    if (trailer.size() != kTrailer)
        return std::nullopt;
    return Digest{littleEndian32(trailer, 0), qint64(littleEndian32(trailer, 4))};
}

Digest patched(const Digest& digest, qint64 offset, quint8 before, quint8 after)
{
    // A changed byte changes the CRC by the table entry of the difference,
    // carried through the bytes that follow it.
    const quint32 change = quint32(get_crc_table()[quint8(before ^ after)]);
    const quint32 carried = quint32(crc32_combine(change, 0, z_off_t(digest.size - offset - 1)));
    return {digest.crc ^ carried, digest.size};
}

QString whyNotPackedFrom(const QString& path, const Digest& expected)
{
    QFile packed(path);
    if (!packed.open(QIODevice::ReadOnly))
        return QStringLiteral("it could not be read back (%1)").arg(packed.errorString());
    // A header names at most a short working file; 64 KiB holds any sane one.
    const QByteArray head = packed.read(64 * 1024);
    const qsizetype body = bodyStart(head);
    if (body < 0)
        return QStringLiteral("it does not start with a whole gzip header");
    if (packed.size() < body + kMinimumBody + kTrailer)
        return QStringLiteral("it is cut short");
    if (!packed.seek(packed.size() - kTrailer))
        return QStringLiteral("it could not be read back (%1)").arg(packed.errorString());
    const QByteArray trailer = packed.read(kTrailer);
    if (trailer.size() != kTrailer)
        return QStringLiteral("it could not be read back (%1)").arg(packed.errorString());
    if (littleEndian32(trailer, 0) != expected.crc || littleEndian32(trailer, 4) != quint32(expected.size))
        return QStringLiteral("its checksum or length does not match the save state it was given");
    return QString();
}

} // namespace PackedCheck
