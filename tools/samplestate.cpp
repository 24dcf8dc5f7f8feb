#include "samplestate.h"

#include "savestate/fieldlayout.h"

QByteArray MakeSampleState(quint8 lives, quint8 apples, quint8 boxes)
{
    QByteArray raw(kSampleStateSize, '\0');
    quint32 seed = 0x5eed1234u;
    auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 16;
    };
    for (qint64 block = 0; block < kSampleStateSize; block += 4096) {
        const int kind = int(next() % 4);
        for (qint64 i = block; i < block + 4096 && i < kSampleStateSize; ++i) {
            switch (kind) {
            case 0: break; // cleared memory
            case 1: raw[i] = char((i % 8) * 17 + (i / 64) % 5); break; // tile rows
            case 2: raw[i] = char((i % 32) < 4 ? next() : i % 256); break; // tables
            default: raw[i] = char(next()); break; // busy work memory
            }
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
