#include "layoutscale.h"
#include "twips.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QStyle>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {
double g_scale = 1.0;
}

namespace Layout {
double scale() { return g_scale; }
void setScale(double scale) { g_scale = scale; }
}

double captionFittingScale(const QWidget* probe)
{
    const QFontMetrics fm(probe->font());
    QStyle* style = probe->style();
    double scale = 1.0;
    // A caption needing `pixels` in a box of `twips` at scale 1.
    auto fit = [&](int pixels, int twips) { scale = std::max(scale, pixels / (twips / 15.0)); };

    const int text = 2; // a label's own slack so the last glyph is not cut
    fit(fm.horizontalAdvance(QStringLiteral("Lives")) + text, 375);
    fit(fm.horizontalAdvance(QStringLiteral("Apples")) + text, 495);
    fit(fm.horizontalAdvance(QStringLiteral("Boxes")) + text, 495);
    fit(fm.horizontalAdvance(QStringLiteral("Quibble's Stats")) + 4 * text, 1815);

    const int indicator = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, probe)
        + style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, probe) + text;
    fit(indicator + fm.horizontalAdvance(QStringLiteral("Have Tiki Man")), 1575);
    fit(indicator + fm.horizontalAdvance(QStringLiteral("Level 8 Completed")), 1695);
    fit(indicator + fm.horizontalAdvance(QStringLiteral("Level 20 Completed")), 1815);

    // Three digits in a counter box, inside its frame and margins.
    const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, probe);
    fit(fm.horizontalAdvance(QStringLiteral("255")) + 2 * frame + 6, 375);
    fit(fm.height() + 2 * frame + 2, 285);

    // All four tabs in one row, inside the strip.
    QTabBar tabs;
    tabs.setFont(probe->font());
    for (int i = 1; i <= 4; ++i)
        tabs.addTab(QStringLiteral("World %1").arg(i));
    fit(tabs.sizeHint().width() + 4, 3255);

    return std::ceil(scale * 20.0 - 1e-9) / 20.0;
}
