#include "savestate/packedcheck.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace PackedCheck {

namespace {

constexpr int kGzipWindow = 16 + MAX_WBITS; // a gzip wrapper, not zlib's own
constexpr qsizetype kPiece = qsizetype(64) * 1024;

bool startsMember(const QByteArray& gz, qsizetype at)
{
    return gz.size() - at >= 2 && quint8(gz[at]) == 0x1f && quint8(gz[at + 1]) == 0x8b;
}

bool onlyZeros(const QByteArray& gz, qsizetype from)
{
    return std::all_of(gz.constBegin() + from, gz.constEnd(), [](char c) { return c == 0; });
}

// zlib's word for what is wrong with a member, as the player should read it.
QString damage(const z_stream& zs)
{
    const QString said = QString::fromLatin1(zs.msg ? zs.msg : "");
    if (said.contains(QLatin1String("check")))
        return QStringLiteral("its checksum or length does not match what it holds");
    if (said.contains(QLatin1String("header")) || said.contains(QLatin1String("method")))
        return QStringLiteral("it does not start with a whole gzip header (%1)").arg(said);
    return QStringLiteral("its compressed data is damaged (%1)").arg(said);
}

// Room made once: the last trailer's length is a good guess of the whole.
void reserveAnnounced(const QByteArray& gz, qint64 ceiling, QByteArray* bytes)
{
    if (gz.size() < 18)
        return;
    const qsizetype at = gz.size() - 4;
    const quint32 announced = quint32(quint8(gz[at])) | quint32(quint8(gz[at + 1])) << 8
        | quint32(quint8(gz[at + 2])) << 16 | quint32(quint8(gz[at + 3])) << 24;
    bytes->reserve(qsizetype(std::min<qint64>(announced, ceiling) + 1));
}

// After a member ending at `at`: whether another one starts there. Nothing
// more, or only zeros (padding some tools add), ends the file well; anything
// else is told in out.
bool anotherMember(const QByteArray& gz, qsizetype at, Unpacked* out)
{
    if (at == gz.size() || onlyZeros(gz, at))
        return false;
    if (!startsMember(gz, at)) {
        out->trailing = true;
        out->whyNot = QStringLiteral("it has other data after its end");
        return false;
    }
    return true;
}

// Inflates the member at zs's input onto out->bytes, never past the
// ceiling; Z_STREAM_END when it ended whole, else out->whyNot says why not.
int inflateMember(z_stream& zs, qint64 ceiling, Unpacked* out)
{
    int status = Z_OK;
    while (status == Z_OK) {
        if (out->bytes.size() > ceiling)
            break;
        const qsizetype had = out->bytes.size();
        const qsizetype room = std::min<qsizetype>(kPiece, qsizetype(ceiling - had) + 1);
        out->bytes.resize(had + room);
        zs.next_out = reinterpret_cast<Bytef*>(out->bytes.data() + had);
        zs.avail_out = uInt(room);
        status = inflate(&zs, Z_NO_FLUSH);
        out->bytes.resize(had + room - qsizetype(zs.avail_out));
        if (zs.avail_in == 0 && (status == Z_BUF_ERROR || (status == Z_OK && zs.avail_out != 0)))
            out->whyNot = QStringLiteral("it is cut short");
        else if (status != Z_OK && status != Z_STREAM_END)
            out->whyNot = damage(zs);
    }
    // Damage found first is told first.
    if (out->bytes.size() > ceiling && (status == Z_OK || status == Z_STREAM_END)) {
        out->tooLarge = true;
        out->whyNot = QStringLiteral("it unpacks to more than %1 bytes").arg(ceiling);
        return Z_BUF_ERROR;
    }
    return status;
}

} // namespace

Unpacked unpack(const QByteArray& gz, qint64 ceiling)
{
    Unpacked out;
    if (!startsMember(gz, 0)) {
        out.whyNot = QStringLiteral("it is not a gzip file");
        return out;
    }
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindow) != Z_OK) {
        out.whyNot = QStringLiteral("it could not be checked (out of memory)");
        return out;
    }
    reserveAnnounced(gz, ceiling, &out.bytes);
    qsizetype at = 0;
    while (out.ok() && (out.members == 0 || anotherMember(gz, at, &out))) {
        if (out.members > 0)
            inflateReset(&zs);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.constData() + at));
        zs.avail_in = uInt(gz.size() - at);
        if (inflateMember(zs, ceiling, &out) != Z_STREAM_END)
            break;
        ++out.members;
        at = gz.size() - qsizetype(zs.avail_in);
        out.end = at;
    }
    inflateEnd(&zs);
    if (!out.ok())
        out.bytes.clear();
    return out;
}

QString whyNotPackedFrom(const QByteArray& gz, const QByteArray& expected)
{
    if (!startsMember(gz, 0))
        return QStringLiteral("it is not a gzip file");
    z_stream zs{};
    if (inflateInit2(&zs, kGzipWindow) != Z_OK)
        return QStringLiteral("it could not be checked (out of memory)");
    // Compared piece by piece as it unpacks: no second copy of the state is made.
    static thread_local char piece[kPiece];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.constData()));
    zs.avail_in = uInt(gz.size());
    qsizetype produced = 0;
    bool differs = false;
    QString why;
    int status = Z_OK;
    while (status == Z_OK && why.isEmpty()) {
        zs.next_out = reinterpret_cast<Bytef*>(piece);
        zs.avail_out = uInt(sizeof piece);
        status = inflate(&zs, Z_NO_FLUSH);
        const qsizetype n = qsizetype(sizeof piece) - qsizetype(zs.avail_out);
        if (produced + n > expected.size())
            why = QStringLiteral("it holds more than the save state it was given");
        else if (!differs && std::memcmp(piece, expected.constData() + produced, size_t(n)) != 0)
            differs = true;
        produced += n;
        if (!why.isEmpty())
            break;
        if ((status == Z_BUF_ERROR || status == Z_OK) && zs.avail_in == 0 && zs.avail_out != 0)
            why = QStringLiteral("it is cut short");
        else if (status != Z_OK && status != Z_STREAM_END)
            why = damage(zs);
    }
    const qsizetype end = gz.size() - qsizetype(zs.avail_in);
    inflateEnd(&zs);
    if (!why.isEmpty())
        return why;
    // Even zero padding: gzip writes none, so anything after the member was put there.
    if (end != gz.size())
        return startsMember(gz, end) ? QStringLiteral("it holds more than one gzip member")
                                     : QStringLiteral("it has other data after its end");
    if (differs || produced != expected.size())
        return QStringLiteral("what it holds is not the save state it was given");
    return QString();
}

} // namespace PackedCheck
