#include "guisupport.h"

#include "twips.h"

QRect inPixels(const QRect& twips)
{
    return inPixels(twips.x(), twips.y(), twips.width(), twips.height());
}

QRect inPixels(int left, int top, int width, int height)
{
    return QRect(twips(left), twips(top), twips(width), twips(height));
}
