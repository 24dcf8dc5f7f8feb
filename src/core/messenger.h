#pragma once

#include <QString>

// Message box styles, as numbers so a message can be stored and compared.
namespace MsgStyle {
constexpr int Plain = 0;        // one OK button, no icon
constexpr int Critical = 16;    // stop icon
constexpr int Question = 32;    // question-mark icon
constexpr int Warning = 48;     // exclamation icon
constexpr int Information = 64; // information icon
constexpr int IconBits = 0x70;  // the part of a style that picks the icon
}

inline QString appTitle() { return QStringLiteral("Wallabrix"); }

// Every message the player sees goes through one of these, so tests can read
// what the player would be told instead of clicking modal boxes.
class Messenger
{
public:
    virtual ~Messenger() = default;
    // An empty title means the application's title.
    virtual void MsgBox(const QString& text, int style, const QString& title = QString()) = 0;
};
