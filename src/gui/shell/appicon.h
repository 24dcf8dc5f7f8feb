#pragma once

#include <QIcon>
#include <QList>

// The sizes the icon is rendered at from its one drawing (scripts/render-icons).
QList<int> appIconSizes();

// The largest size a window's icon is given in.
constexpr int WindowIconLargest = 128;

// The program's icon with every rendered size up to WindowIconLargest, so each
// place that shows it (title bar, task switcher, a 2× screen) gets a drawn
// image, not a scaled one.
QIcon appIcon();
