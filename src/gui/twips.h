#pragma once

#include <QRect>
#include <QtGlobal>

// Layouts are given in twips: 15 to a logical pixel at 96 DPI, times one
// uniform scale that makes room for the platform font's captions.
namespace Layout {
double scale();
void setScale(double scale);
}

inline int twips(int value)
{
    return qRound(value * Layout::scale() / 15.0);
}

inline QRect twips(const QRect& place)
{
    return QRect(twips(place.x()), twips(place.y()), twips(place.width()), twips(place.height()));
}
