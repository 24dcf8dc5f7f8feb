#include "samplestate.h"

#include "savestate/fieldlayout.h"

// Emulator memory in 4 KiB pages: blank pages, tile and palette tables that
// repeat with small changes, and code/graphics noise. gzip -1 gets it to
// roughly a third, as with real states.
QByteArray makeSampleState(quint8 lives, quint8 apples, quint8 boxes)
{
    QByteArray raw(kSampleStateSize, '\0');
    quint32 seed = 0x5eed1234u;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    for (qint64 page = 0; page < kSampleStateSize; page += 4096) {
        const quint32 kind = next() % 100;
        if (kind < 40)
            continue; // blank
        if (kind < 75) {
            QByteArray table(int(8 + next() % 57), '\0');
            for (char& c : table)
                c = char(next() % 24);
            for (qint64 i = 0; i < 4096; ++i) {
                quint8 b = quint8(table[int(i % table.size())]);
                if (next() % 29 == 0)
                    b ^= quint8(next());
                raw[page + i] = char(b);
            }
        } else {
            for (qint64 i = 0; i < 4096; ++i)
                raw[page + i] = char(next() >> 11);
        }
    }
    // The game's own block around the edited fields: counters, flags, padding.
    for (qint64 p = Field::Apples - 64; p <= Field::MinimumSize + 64; ++p)
        raw[Field::Offset(p)] = 0;
    raw[Field::Offset(Field::Lives)] = char(lives);
    raw[Field::Offset(Field::Apples)] = char(apples);
    raw[Field::Offset(Field::Boxes)] = char(boxes);
    raw[Field::Offset(Field::Level(1))] = char(Field::LevelCompleted);
    raw[Field::Offset(Field::Level(2))] = char(Field::LevelCompleted);
    return raw;
}
