#pragma once

#include <QString>

class QMimeData;

// The save state a drag carries: one local file ending in .sgm that is not a
// folder. Empty for anything else (several files, a folder, a remote URL, text).
QString droppedSaveState(const QMimeData* data);
