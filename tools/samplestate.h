#pragma once

#include <QByteArray>
#include <QtGlobal>

// A synthetic uncompressed save state of the usual size (432 KiB), shaped like
// emulator memory: zero runs, repeating tile rows, small tables and noise.
// Our own data, from no game; the same bytes on every call.
constexpr qint64 kSampleStateSize = 432 * 1024;

QByteArray makeSampleState(quint8 lives, quint8 apples, quint8 boxes);
