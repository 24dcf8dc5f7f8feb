#pragma once

class QWidget;

// Centres a top-level window on its screen by its frame, title bar included.
// Call before the window is shown: the frame's size is known only once the
// window manager has framed the window, so it is centred again when it is
// first exposed, and left where the player puts it after that.
void centreOnScreen(QWidget* window);
