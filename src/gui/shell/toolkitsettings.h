#pragma once

#include <functional>

class QObject;

// What the toolkit's dialogs remember must not outlive the program.
using RestoreAfter = std::function<void(QObject* dialog)>;

// Qt's file dialog stores its history, folder and view in the toolkit's
// per-user settings when it is destroyed (and touches them when made), with
// no switch to stop it. The editor keeps no settings: call this before making
// a dialog and hand the dialog to what it returns. Settings kept in files go
// to a folder that lives as long as the program; where the system keeps them
// elsewhere (the Windows registry), what is there now is put back as it was
// once the dialog has been destroyed.
RestoreAfter keepToolkitSettingsOff();

// The system's half: remembers the toolkit's settings kept outside files and
// returns what restores them when the dialog given to it is destroyed. Does
// nothing where every setting is a file.
RestoreAfter rememberSystemSettings();
