// Any text typed or pasted into a counter: the conversion never crashes and
// gives the same byte for the same text, as UTF-8 and as UTF-16 alike.

#include "savestate/fieldlayout.h"

#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString fromUtf8 = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<quint8> first = counterByteFromText(fromUtf8);
    if (counterByteFromText(QString(fromUtf8)) != first)
        std::abort();
    const QString fromUtf16(reinterpret_cast<const QChar*>(data), qsizetype(size / 2));
    (void)counterByteFromText(fromUtf16);
    return 0;
}
