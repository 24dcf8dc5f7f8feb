#pragma once

#include "savestate/savestatecycle.h"

#include <QString>

#include <functional>

class Messenger;
class QWidget;

// Runs the editor: the compressor check, then the main window centred on the
// screen until it is closed, with `file` (when not empty) loaded.
// Returns the process's exit status: 1 when gzip is missing, the window never
// shown; 128 and the signal's number when SIGTERM, SIGINT or SIGHUP ended it,
// after a running cycle was cancelled and the window closed.
// setMessageOwner, when given, is handed the main window as soon as it exists,
// so that message boxes stand over it.
int runWallabrix(Messenger& messenger, const CycleSettings& settings, const QString& file,
                 const std::function<void(QWidget*)>& setMessageOwner = {});
