#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Checks of what the compressor reads and writes. zlib unpacks here only to
// compare: the editor never produces compressed data itself.
namespace PackedCheck {

// What gzip data unpacks to, taken member after member as gzip -d takes it.
struct Unpacked
{
    QByteArray bytes;      // everything the members hold, in order
    int members = 0;
    qsizetype end = 0;     // where the last member ends in the gzip data
    bool tooLarge = false; // it would unpack past the ceiling given
    bool trailing = false; // other data (not zero padding) follows the last member
    QString whyNot;        // why it is not whole, readable gzip data; empty when it is

    bool ok() const { return whyNot.isEmpty(); }
};

// Unpacks gzip data. Zero bytes after the last member are padding, as gzip
// sees them; anything else after it is reported as trailing data. Stops at
// `ceiling` unpacked bytes.
Unpacked unpack(const QByteArray& gz, qint64 ceiling);

// Why gz is not exactly one whole gzip member that unpacks to exactly
// `expected`, with nothing after it; an empty string when it is.
QString whyNotPackedFrom(const QByteArray& gz, const QByteArray& expected);

} // namespace PackedCheck
