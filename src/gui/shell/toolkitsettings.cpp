/*
 * Points Qt's per-user settings, both native and INI, at one temporary folder the first time this
 * is called, then adds the platform's own snapshot of the settings it keeps outside files.
 */
#include "shell/toolkitsettings.h"

#include <QSettings>
#include <QTemporaryDir>

RestoreAfter keepToolkitSettingsOff()
{
    static QTemporaryDir folder;
    static bool done = false;
    if (!done && folder.isValid()) {
        done = true;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.path());
    }
    return rememberSystemSettings();
}
