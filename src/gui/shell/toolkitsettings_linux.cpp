#include "shell/toolkitsettings.h"

// Qt keeps every setting in a file here, and those files go to the program's own folder.
RestoreAfter rememberSystemSettings()
{
    return [](QObject*) {};
}
