#include "savestate/fieldlayout.h"

#include <QIODevice>

#include <charconv>
#include <cmath>
#include <string>

double numberFromText(const QString& text)
{
    std::string s;
    s.reserve(text.size());
    for (const QChar c : text) {
        if (c == u' ' || c == u'\t' || c == u'\n')
            continue;
        s.push_back(c.unicode() < 128 ? char(c.unicode()) : '\x01');
    }

    // The longest leading part that forms a number.
    std::size_t i = 0;
    std::string number;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        number.push_back(s[i++]);
    bool digits = false;
    bool period = false;
    while (i < s.size()) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !period) {
            period = true;
        } else {
            break;
        }
        number.push_back(c);
        ++i;
    }
    if (!digits)
        return 0.0;
    // An exponent counts only when at least one digit follows it.
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        std::string exponent = "e";
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            exponent.push_back(s[j++]);
        const std::size_t firstDigit = j;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9')
            exponent.push_back(s[j++]);
        if (j > firstDigit)
            number += exponent;
    }
    // from_chars ignores the locale, whose decimal point may be a comma.
    const bool negative = number[0] == '-';
    const std::size_t start = (number[0] == '-' || number[0] == '+') ? 1 : 0;
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data() + start, number.data() + number.size(), value);
    (void)end;
    if (error == std::errc::result_out_of_range) {
        // Too large a magnitude, or too small to tell from zero.
        value = number.find("e-") != std::string::npos ? 0.0 : HUGE_VAL;
    }
    return negative ? -value : value;
}

std::optional<quint8> counterByteFromText(const QString& text)
{
    const double number = numberFromText(text);
    if (!std::isfinite(number))
        return std::nullopt;
    // rint in the default rounding mode sends halves to the even neighbour.
    const double whole = std::rint(number);
    if (whole < 0.0 || whole > 255.0)
        return std::nullopt;
    return quint8(whole);
}

QString counterText(quint8 value)
{
    return QString::number(value);
}

namespace {

bool readByte(QIODevice& state, qint64 position, quint8* byte)
{
    char c = 0;
    if (!state.seek(Field::Offset(position)) || !state.getChar(&c))
        return false;
    *byte = quint8(c);
    return true;
}

bool writeByte(QIODevice& state, qint64 position, quint8 byte, const ByteChanged& changed)
{
    quint8 before = 0;
    if (changed && !readByte(state, position, &before))
        return false;
    if (!state.seek(Field::Offset(position)) || !state.putChar(char(byte)))
        return false;
    if (changed)
        changed(Field::Offset(position), before, byte);
    return true;
}

} // namespace

bool readCounters(QIODevice& state, CounterBytes* counters)
{
    return readByte(state, Field::Lives, &counters->lives) && readByte(state, Field::Apples, &counters->apples)
        && readByte(state, Field::Boxes, &counters->boxes);
}

bool patchState(QIODevice& state, const StatePatch& patch, const ByteChanged& changed)
{
    bool ok = writeByte(state, Field::Lives, patch.counters.lives, changed)
        && writeByte(state, Field::Apples, patch.counters.apples, changed)
        && writeByte(state, Field::Boxes, patch.counters.boxes, changed);
    if (ok && patch.tikiMan)
        ok = writeByte(state, Field::TikiMan, Field::TikiManHeld, changed);
    for (int n = 1; ok && n <= Field::LevelCount; ++n) {
        if (patch.levels[n - 1])
            ok = writeByte(state, Field::Level(n), Field::LevelCompleted, changed);
    }
    return ok;
}
