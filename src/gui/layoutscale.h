#pragma once

class QWidget;

// The smallest uniform scale (at least 1, in steps of 0.05) at which every
// caption of `window` ("Form1" or "Form2") shows whole in the font and style
// of `probe`. Each window is fitted as it is built: the About title's face is
// looked up only when the About window opens, not at start-up.
double captionFittingScale(const QWidget* probe, const char* window);
