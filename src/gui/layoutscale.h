#pragma once

class QWidget;

// The smallest uniform scale (at least 1, in steps of 0.05) at which every
// caption of the windows shows whole in the font and style of `probe`.
double captionFittingScale(const QWidget* probe);
