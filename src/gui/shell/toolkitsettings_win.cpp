#include "shell/toolkitsettings.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <iterator>
#include <string>
#include <vector>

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

// A key as it was: its values, and its subkeys with theirs.
struct Subkey;
struct Key
{
    QList<Value> values;
    std::vector<Subkey> subkeys;
};
struct Subkey
{
    std::wstring name;
    Key key;
};

// What the registry held before the dialog: the first of kLevels that was
// missing (all of it is ours to remove), or the whole of the last.
struct Snapshot
{
    int firstMissing = -1; // -1: all there
    Key last;
};

bool exists(const wchar_t* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

Key readKey(HKEY key)
{
    Key found;
    DWORD subkeyCount = 0, subkeyMax = 0, count = 0, nameMax = 0, dataMax = 0;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeyCount, &subkeyMax, nullptr, &count, &nameMax, &dataMax,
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
        found.values.append(value);
    }
    for (DWORD i = 0; i < subkeyCount; ++i) {
        std::wstring name(subkeyMax + 1, L'\0');
        DWORD nameLength = subkeyMax + 1;
        if (RegEnumKeyExW(key, i, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            continue;
        name.resize(nameLength);
        HKEY subkey = nullptr;
        if (RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &subkey) != ERROR_SUCCESS)
            continue;
        found.subkeys.push_back({name, readKey(subkey)});
        RegCloseKey(subkey);
    }
    return found;
}

void writeKey(HKEY key, const Key& written)
{
    for (const Value& value : written.values)
        RegSetValueExW(key, value.name.c_str(), 0, value.type, reinterpret_cast<const BYTE*>(value.data.constData()),
                       DWORD(value.data.size()));
    for (const Subkey& subkey : written.subkeys) {
        HKEY made = nullptr;
        if (RegCreateKeyExW(key, subkey.name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &made, nullptr)
            != ERROR_SUCCESS)
            continue;
        writeKey(made, subkey.key);
        RegCloseKey(made);
    }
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
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kLevels[std::size(kLevels) - 1], 0, KEY_READ, &key) == ERROR_SUCCESS) {
        snapshot.last = readKey(key);
        RegCloseKey(key);
    }
    return snapshot;
}

void restore(const Snapshot& snapshot)
{
    if (snapshot.firstMissing >= 0) {
        RegDeleteTreeW(HKEY_CURRENT_USER, kLevels[snapshot.firstMissing]);
        return;
    }
    // Another Qt program's history: put back exactly what it was, subkeys too.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kLevels[std::size(kLevels) - 1], 0, KEY_READ | KEY_WRITE, &key)
        != ERROR_SUCCESS)
        return;
    RegDeleteTreeW(key, nullptr);
    writeKey(key, snapshot.last);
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
