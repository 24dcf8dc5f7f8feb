#pragma once

#include <QList>
#include <QRect>
#include <QString>

class QFont;

// What a control is, for how much room its caption needs beside the text.
enum class ControlKind { Frame, Label, TitleLabel, CheckBox, CounterBox, TabStrip, Tab, Page, Button };

// One control as the windows' layout gives it. The window builders place
// the controls from here, and the layout scale fits these captions, so a
// caption and its box are written down once.
struct ControlLayout
{
    const char* window;    // "Form1" or "Form2"
    QString name;          // the object name
    const char* container; // the object name of its parent; the window's client area for a window
    ControlKind kind;
    QString caption;       // empty for a counter box or a page; a tab's text for a tab
    QRect twips;           // left, top, width, height; empty for a tab, which its strip places
    int tab = -1;          // the tab index; -1 for a tab, which its strip orders
};

// Every control of both windows with a caption or a box, in building order:
// Form1's, the four world tabs, the twenty level boxes, then Form2's. The
// counters and flags, their names and captions, come from the state's field
// tables (Field::counters, Field::flags()); where the window shows each is
// this table's, found by the field's name.
const QList<ControlLayout>& layoutTable();

// The row of `name` in `window`; the first of a control array. A name with
// no row ends the program: the table and the windows are built together.
const ControlLayout& layoutOf(const char* window, const char* name);
const ControlLayout& layoutOf(const char* window, const QString& name);

// The About title's face: the first installed of Comic Sans MS and its
// look-alikes, at the layout's size and weight, on top of `base`.
QFont aboutTitleFont(const QFont& base);

// The widest text a counter box shows: a loaded byte.
QString widestCounterText();
