#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>
#include <optional>

class QIODevice;

// Where the editor's values lie in an uncompressed save state. Positions are
// 1-based byte numbers; every field is one byte and nothing else is touched.
namespace Field {

constexpr qint64 Apples = 34416;
constexpr qint64 Boxes = 34420;
constexpr qint64 Lives = 34424;
constexpr qint64 TikiMan = 34428;
constexpr int LevelCount = 20;
constexpr qint64 Level(int n) { return 34644 + 4 * (n - 1); } // n = 1..20

// A state must reach the last level flag; a shorter one is refused, not lengthened.
constexpr qint64 MinimumSize = 34720;

constexpr quint8 TikiManHeld = 1;
constexpr quint8 LevelCompleted = 255;

constexpr qint64 Offset(qint64 position) { return position - 1; }

} // namespace Field

// The three counters as the state holds them.
struct CounterBytes
{
    quint8 lives = 0;
    quint8 apples = 0;
    quint8 boxes = 0;
};

// What a save writes into a state: the counters always; the flags only where
// ticked, so that an unticked box leaves the file's byte alone.
struct StatePatch
{
    CounterBytes counters;
    bool tikiMan = false;
    std::array<bool, Field::LevelCount> levels{}; // levels[0] is level 1
};

// Told of each byte a patch writes: its 0-based offset, what it was, what it is.
using ByteChanged = std::function<void(qint64 offset, quint8 before, quint8 after)>;

// Read and patch an uncompressed state in place, touching the known bytes only.
// The device must be open for that access and at least Field::MinimumSize long;
// false when a seek, read or write fails.
bool readCounters(QIODevice& state, CounterBytes* counters);
bool patchState(QIODevice& state, const StatePatch& patch, const ByteChanged& changed = {});

// The number at the start of text, read the way the game's players have always
// typed counters: blanks, tabs and line feeds dropped anywhere, then an optional
// sign, digits with one period, an optional exponent. No number reads as 0.
double numberFromText(const QString& text);

// The counter byte for text, rounded half to even; nothing when the number
// falls outside 0..255, so the caller can refuse it before touching a file.
std::optional<quint8> counterByteFromText(const QString& text);

// A counter byte as the player sees it: plain decimal digits.
QString counterText(quint8 value);
