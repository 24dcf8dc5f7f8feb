#pragma once

#include "savestate/savestatecycle.h"

#include <QStringList>

#include <functional>

class Messenger;
class QWidget;

// Runs the editor: the compressor check, then the main window centred on the
// screen until it is closed, with the file named on the command line loaded.
// Returns the process's exit status: 1 when gzip is missing, the window never shown.
// setMessageOwner, when given, is handed the main window as soon as it exists,
// so that message boxes stand over it.
int runWallabrix(Messenger& messenger, const CycleSettings& settings, const QStringList& arguments,
                 const std::function<void(QWidget*)>& setMessageOwner = {});
