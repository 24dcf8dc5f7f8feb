#pragma once

#include <QtGlobal>

// Layouts are given in twips: 15 to a logical pixel at 96 DPI, times one
// uniform scale that makes room for the platform font's captions.
namespace Layout {
double Scale();
void SetScale(double scale);
}

inline int Twips(int twips)
{
    return qRound(twips * Layout::Scale() / 15.0);
}
