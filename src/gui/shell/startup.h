#pragma once

#include "savestate/savestatecycle.h"

#include <QStringList>

class Messenger;

// Runs the editor: the compressor check, then the main window centred on the
// screen until it is closed, with the file named on the command line loaded.
// Returns the process's exit status: 1 when gzip is missing, the window never shown.
int RunWallabrix(Messenger& messenger, const CycleSettings& settings, const QStringList& arguments);
