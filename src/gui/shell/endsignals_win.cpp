// Windows has no such signals to catch: it ends a window program through
// its window's messages.

#include "shell/endsignals.h"

QString endingExitStatus()
{
    return QString();
}

EndSignals::EndSignals(QObject* parent) : QObject(parent) {}
EndSignals::~EndSignals() = default;
void EndSignals::readSignals() {}
