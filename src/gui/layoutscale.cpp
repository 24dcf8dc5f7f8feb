/*
 * Works out how far a window must be scaled for its captions to show whole. captionFittingScale
 * walks the layout table rows of one window and measures each caption in the probe widget's font
 * and style. Whenever a caption needs more pixels than its box gives at scale 1, it raises a
 * running scale. Separately, one process-wide scale is kept, set with Layout::setScale and read
 * with Layout::scale.
 */
#include "layoutscale.h"
#include "layouttable.h"
#include "twips.h"

#include <QFontMetrics>
#include <QStyle>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {
double g_scale = 1.0;
}

namespace Layout {
double scale() { return g_scale; }
void setScale(double scale) { g_scale = scale; }
}

double captionFittingScale(const QWidget* probe, const char* window)
{
    const QFontMetrics fm(probe->font());
    QStyle* style = probe->style();
    // Starts at 1 so a window is never shrunk; fit takes a box's pixels at scale 1 as twips / 15,
    // so a 120-pixel caption in a 1575-twip box needs 120 / 105, about 1.143.
    double scale = 1.0;
    // A caption needing `pixels` in a box of `twips` at scale 1.
    auto fit = [&](int pixels, int twips) { scale = std::max(scale, pixels / (twips / 15.0)); };

    const int text = 2; // a label's own slack so the last glyph is not cut
    const int indicator = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, probe)
        + style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, probe) + text;
    const int frame = style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, probe);
    QStringList tabs;
    int tabStripWidth = 0;

    for (const ControlLayout& row : layoutTable()) {
        if (std::strcmp(row.window, window) != 0)
            continue;
        const int width = row.twips.width();
        switch (row.kind) {
        case ControlKind::Label:
            fit(fm.horizontalAdvance(row.caption) + text, width);
            break;
        case ControlKind::TitleLabel:
            fit(QFontMetrics(aboutTitleFont(probe->font())).horizontalAdvance(row.caption) + text, width);
            break;
        case ControlKind::Frame:
            fit(fm.horizontalAdvance(row.caption) + 4 * text, width);
            break;
        case ControlKind::CheckBox:
            fit(indicator + fm.horizontalAdvance(row.caption), width);
            break;
        case ControlKind::CounterBox:
            // A loaded byte, inside the box's frame and margins.
            fit(fm.horizontalAdvance(widestCounterText()) + 2 * frame + 6, width);
            // A counter box must also fit one line of text in height.
            fit(fm.height() + 2 * frame + 2, row.twips.height());
            break;
        case ControlKind::TabStrip:
            tabStripWidth = width;
            break;
        case ControlKind::Tab:
            tabs.append(row.caption);
            break;
        case ControlKind::Button:
            // The text inside the button's bevel and margins.
            fit(fm.horizontalAdvance(row.caption)
                    + 2 * (style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, probe) + frame),
                width);
            break;
        case ControlKind::Page:
            break;
        }
    }
    // Tabs are collected and measured together, because the strip must hold all of them side by
    // side.
    if (!tabs.isEmpty()) {
        // All the tabs in one row, inside the strip.
        QTabBar bar;
        bar.setFont(probe->font());
        for (const QString& tab : tabs)
            bar.addTab(tab);
        fit(bar.sizeHint().width() + 4, tabStripWidth);
    }

    // Rounds up to the next 0.05 step, so 1.143 becomes 23 / 20 = 1.15; the 1e-9 keeps a scale
    // already on a step from rising one more.
    return std::ceil(scale * 20.0 - 1e-9) / 20.0;
}
