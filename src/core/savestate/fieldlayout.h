#pragma once

#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>
#include <optional>

class QIODevice;

// Where the editor's values lie in an uncompressed save state. Positions are
// 1-based byte numbers; every field is one byte and nothing else is touched.
// The numbers and the tables' rows live in fieldlayout.cpp: a field that moves
// rebuilds that file alone. Where the window shows a field is the window's
// own (src/gui/layouttable.cpp), found by the field's object name.
namespace Field {

extern const qint64 Apples;
extern const qint64 Boxes;
extern const qint64 Lives;
extern const qint64 TikiMan;
constexpr int LevelCount = 20;
qint64 Level(int n); // n = 1..20

// A state must reach the last field; a shorter one is refused, not lengthened.
extern const qint64 MinimumSize;

constexpr quint8 TikiManHeld = 1;
constexpr quint8 LevelCompleted = 255;

constexpr qint64 Offset(qint64 position) { return position - 1; }

// A counter the player edits: one byte of the state, shown as decimal text.
struct Counter
{
    const char* box;   // the text box's object name
    const char* label; // the label's object name
    const char* name;  // the label's caption; messages name the counter by it
    qint64 position;
    int inputLimit;    // characters the box takes from the player
};

// A box the player ticks: a ticked box writes its byte, an unticked one
// leaves the state's byte as it was.
struct Flag
{
    QString box;     // the check box's object name
    QString caption;
    qint64 position;
    quint8 ticked;   // the byte a ticked box writes
    int world;       // the world page that holds it; 0: the stats frame
};

// The counters, in the window's order: a new counter is a new row (and one
// more here, and in CounterRow).
constexpr int CounterCount = 3;
extern const std::array<Counter, CounterCount> counters;
enum CounterRow { LivesRow, ApplesRow, BoxesRow };

// The flags: Tiki Man, then the levels 1 to 20.
constexpr int FlagCount = 1 + LevelCount;
const std::array<Flag, FlagCount>& flags();
constexpr int TikiManFlag = 0;
constexpr int LevelFlag(int n) { return n; } // n = 1..20

} // namespace Field

// The counter bytes as the state holds them, one per row of Field::counters.
using CounterBytes = std::array<quint8, Field::CounterCount>;

// What a save writes into a state: the counters always; the flags only where
// ticked, so that an unticked box leaves the file's byte alone.
struct StatePatch
{
    CounterBytes counters{};
    std::array<bool, Field::FlagCount> flags{}; // one tick per row of Field::flags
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
