#pragma once

#include "savestate/fieldlayout.h"

#include <QString>
#include <QStringList>

#include <array>

namespace GZIP {
class RunControl;
}

namespace Operation {
constexpr qint16 Load = 1;
constexpr qint16 Save = 2;
}

// The counters as text, one per row of Field::counters, in its order.
using Counters = QStringList;

// What a save writes: the counters' texts and the ticks of the flag boxes.
struct SaveValues
{
    Counters counters;                          // a missing text reads as empty
    std::array<bool, Field::FlagCount> flags{}; // one tick per row of Field::flags
};

struct CycleSettings
{
    QString appDir;     // holds the compressor
    QString backupRoot; // where a cycle keeps the version it replaces; empty: no backup
    int backupsKept = 5;
    QString workDir;    // holds the lock and the working files; empty: appDir
    GZIP::RunControl* control = nullptr; // stops the compressor runs; none: only their time limit
};

enum class CycleStatus {
    Done,
    Refused,   // a counter's text cannot be stored; nothing was touched
    Failed,    // a step failed; the player's file is as it was
    Cancelled, // the player stopped it; the player's file is as it was
};

struct CycleResult
{
    CycleStatus status = CycleStatus::Failed;
    Counters loaded; // filled by a load that was done
    QString message; // for the player when not done
    QString kept;    // the copy kept of the version replaced, if one was made
    bool compressorNotStarted = false; // the player hears of it first, as the runner's own words

    bool ok() const { return status == CycleStatus::Done; }
};

// The working files' names in the application directory, in the order a cycle
// makes them, and the lock that keeps cycles of all editors apart.
QStringList stagingNames();
QString lockName();

// Carries the save state at pFileName through a whole cycle: the working
// folder readied (readyWorkFolder), copy in, gzip -d,
// read (1) or patch (2) the known bytes, gzip -1 -N, replace the original in one
// step. Any other operation code goes round the cycle and changes no byte.
// What gzip unpacks must be exactly what the file holds, and what it packs must
// unpack to exactly the bytes it was given, or nothing is replaced. Before a
// replace the version replaced is backed up (an open that changes nothing new
// keeps no second copy of the newest backup). On any failure the file at
// pFileName is left exactly as it was and no working file remains. Shows no
// message: the result says what the player should be told.
CycleResult runCycle(const QString& pFileName, qint16 pOperation, const SaveValues& values,
                     const CycleSettings& settings);

// Puts kept version `number` of the save state at file (its number as
// KeptVersions lists it) back in its place the way a save replaces it: the
// lock, the file's checks, the version read through its folder and checked
// to be a save state, the file as it is now kept as a new version first, one
// replace keeping the file's mode, owner, access list and attributes, the
// working files cleared. A file that is gone is made anew from the version,
// only where nothing has taken its name meanwhile. A link at file is refused.
// No compressor runs. On any failure file is as it was.
CycleResult restoreVersion(const QString& file, qint64 number, const CycleSettings& settings);
