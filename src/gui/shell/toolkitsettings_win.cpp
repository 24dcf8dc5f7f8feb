#include "shell/toolkitsettings.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <iterator>
#include <string>

#include <windows.h>

namespace {

// Where Qt's dialogs keep their state: the group "FileDialog" of the
// organisation "QtProject", with no application of its own.
const wchar_t* const kLevels[] = {
    L"Software\\QtProject",
    L"Software\\QtProject\\OrganizationDefaults",
    L"Software\\QtProject\\OrganizationDefaults\\FileDialog",
};

struct Value
{
    std::wstring name;
    DWORD type = REG_NONE;
    QByteArray data;
};

// What the registry held before the dialog: the first of kLevels that was
// missing (all of it is ours to remove), or every value of the last.
struct Snapshot
{
    int firstMissing = -1; // -1: all there
    QList<Value> values;
};

bool exists(const wchar_t* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

QList<Value> valuesOf(const wchar_t* path)
{
    QList<Value> values;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return values;
    DWORD count = 0, nameMax = 0, dataMax = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &nameMax, &dataMax,
                     nullptr, nullptr);
    for (DWORD i = 0; i < count; ++i) {
        std::wstring name(nameMax + 1, L'\0');
        DWORD nameLength = nameMax + 1;
        Value value;
        value.data.resize(qsizetype(dataMax));
        DWORD dataLength = dataMax;
        if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &value.type,
                          reinterpret_cast<BYTE*>(value.data.data()), &dataLength) != ERROR_SUCCESS)
            continue;
        value.name = name.substr(0, nameLength);
        value.data.resize(qsizetype(dataLength));
        values.append(value);
    }
    RegCloseKey(key);
    return values;
}

Snapshot take()
{
    Snapshot snapshot;
    for (int level = 0; level < int(std::size(kLevels)); ++level) {
        if (!exists(kLevels[level])) {
            snapshot.firstMissing = level;
            return snapshot;
        }
    }
    snapshot.values = valuesOf(kLevels[std::size(kLevels) - 1]);
    return snapshot;
}

void restore(const Snapshot& snapshot)
{
    if (snapshot.firstMissing >= 0) {
        RegDeleteTreeW(HKEY_CURRENT_USER, kLevels[snapshot.firstMissing]);
        return;
    }
    // Another Qt program's history: put back exactly what it was.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kLevels[std::size(kLevels) - 1], 0, KEY_READ | KEY_WRITE, &key)
        != ERROR_SUCCESS)
        return;
    RegDeleteTreeW(key, nullptr);
    for (const Value& value : snapshot.values)
        RegSetValueExW(key, value.name.c_str(), 0, value.type, reinterpret_cast<const BYTE*>(value.data.constData()),
                       DWORD(value.data.size()));
    RegCloseKey(key);
}

} // namespace

RestoreAfter rememberSystemSettings()
{
    return [snapshot = take()](QObject* dialog) {
        // QObject::destroyed comes after the dialog's own destructor has stored its state.
        QObject::connect(dialog, &QObject::destroyed, [snapshot] { restore(snapshot); });
    };
}
