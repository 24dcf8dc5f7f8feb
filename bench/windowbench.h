#pragma once

#include "savestate/savestatecycle.h"

#include <QString>

// The window's share of the cost: how long the main window takes to build and
// show against a minimal Qt window with a menu, and how the process's memory
// moves over many Open and Save commands through the real window.
namespace WindowBench {

// Medians over rounds of building and showing Form1 and a bare QMainWindow
// with a menu, interleaved, in milliseconds.
struct Startup
{
    double editorMs = 0;
    double minimalMs = 0;
};
Startup timeStartup(int rounds, const CycleSettings& settings);

// Resident memory and heap in use gained per Open+Save command pair over
// `cycles` pairs on file, after `warmUp` pairs, in KiB. The file dialog is
// answered by the file's name and every message box by a timer, as a player would.
struct Growth
{
    double residentKiB = 0;
    double heapKiB = 0;
};
Growth memoryGrowthPerCycle(int warmUp, int cycles, const CycleSettings& settings, const QString& file);

} // namespace WindowBench
