#pragma once

#include "savestate/fieldlayout.h"

#include <QDateTime>
#include <QList>
#include <QString>

// The versions of a save state that opens and saves kept (files/backup.h),
// read as the editor reads a state: unpacked in memory, without the
// compressor, without working files, writing nothing.
namespace KeptVersions {

struct Version
{
    qint64 number = 0;     // the number its copy's name starts with; 0 for the file as it is now
    QString path;
    QDateTime kept;        // when it was kept, from its copy's name; for the file itself, its modification time
    QString whyUnreadable; // empty when it reads as a save state of the game
    CounterBytes counters{};
    bool tikiMan = false;
    QList<int> levels;     // the levels completed, 1 to Field::LevelCount

    bool isCurrent() const { return number == 0; }
};

// What a packed save state holds; whyUnreadable says why not when it is none.
Version read(const QByteArray& packed);

// The file as it is now (when there is one), then its kept versions, newest
// first. A version whose copy cannot be read is listed with the cause.
QList<Version> list(const QString& backupRoot, const QString& file);

// One line for a version, as the command line prints it: its number (or
// "current"), when it was kept in local time, and what it holds, the
// counters by their captions: "3  2026-12-14 21:05  Lives 7  Apples 42
// Boxes 199  Tiki Man yes  Levels 1-5, 9".
QString line(const Version& version);

// What --versions prints for file: a line for each version, newest first,
// and after them a word on where they are kept. Empty with why when there is
// nothing to list: no file and no versions of it. Links in file's path are
// resolved, as opens and saves resolve them before they keep a version.
QStringList listing(const QString& backupRoot, const QString& file, QString* why);

// The number a kept copy's file name gives it; 0 for a name without one.
qint64 numberOf(const QString& copy);

// The levels as ranges: {1, 2, 3, 5} gives "1-3, 5"; none gives "none".
QString levelRanges(const QList<int>& levels);

} // namespace KeptVersions
