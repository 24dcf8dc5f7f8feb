#include "savestate/fieldlayout.h"

#include <QIODevice>

#include <algorithm>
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

namespace Field {

const qint64 Apples = 34416;
const qint64 Boxes = 34420;
const qint64 Lives = 34424;
const qint64 TikiMan = 34428;
qint64 Level(int n)
{
    return 34644 + 4 * (n - 1);
}
const qint64 MinimumSize = 34720;

constexpr std::array<Counter, CounterCount> counters{{
    {"txtLives", "Label1", "Lives", Lives, 2},
    {"txtApples", "Label2", "Apples", Apples, 2},
    {"txtBoxes", "Label3", "Boxes", Boxes, 3},
}};
// CounterCount grown without its row would leave a counter of nothing.
static_assert(std::all_of(counters.begin(), counters.end(), [](const Counter& c) {
    return c.box && c.label && c.name && c.position > 0 && c.inputLimit > 0;
}), "every counter needs its row: box, label, caption, position and input limit");

const std::array<Flag, FlagCount>& flags()
{
    static const std::array<Flag, FlagCount> table = [] {
        std::array<Flag, FlagCount> rows{};
        rows[TikiManFlag] = {QStringLiteral("chkTiki"), QStringLiteral("Have Tiki Man"), TikiMan, TikiManHeld, 0};
        // Five levels to a world page.
        for (int n = 1; n <= LevelCount; ++n)
            rows[LevelFlag(n)] = {QStringLiteral("Check%1").arg(n), QStringLiteral("Level %1 Completed").arg(n),
                                  Level(n), LevelCompleted, (n - 1) / 5 + 1};
        return rows;
    }();
    return table;
}

} // namespace Field

bool readCounters(QIODevice& state, CounterBytes* counters)
{
    for (int i = 0; i < Field::CounterCount; ++i) {
        if (!readByte(state, Field::counters[i].position, &(*counters)[i]))
            return false;
    }
    return true;
}

bool patchState(QIODevice& state, const StatePatch& patch, const ByteChanged& changed)
{
    for (int i = 0; i < Field::CounterCount; ++i) {
        if (!writeByte(state, Field::counters[i].position, patch.counters[i], changed))
            return false;
    }
    for (int i = 0; i < Field::FlagCount; ++i) {
        const Field::Flag& flag = Field::flags()[i];
        if (patch.flags[i] && !writeByte(state, flag.position, flag.ticked, changed))
            return false;
    }
    return true;
}
