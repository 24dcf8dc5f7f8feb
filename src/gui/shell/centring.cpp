#include "shell/centring.h"

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {

QRect centredFrame(QRect frame, const QScreen* screen)
{
    frame.moveCenter(screen->availableGeometry().center());
    return frame;
}

// Moves the window once, on its first exposure, then goes away.
class CentreWhenExposed : public QObject
{
public:
    explicit CentreWhenExposed(QWidget* window) : QObject(window), m_window(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* handle = qobject_cast<QWindow*>(watched);
        if (event->type() == QEvent::Expose && handle && handle->isExposed() && m_window) {
            if (const QScreen* screen = handle->screen())
                handle->setFramePosition(centredFrame(handle->frameGeometry(), screen).topLeft());
            handle->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }

private:
    QPointer<QWidget> m_window;
};

} // namespace

void centreOnScreen(QWidget* window)
{
    window->winId(); // the native window, so that its exposure can be watched
    QWindow* handle = window->windowHandle();
    if (!handle)
        return;
    // A first guess without the frame; it also keeps dialogs from centring on their owner.
    if (const QScreen* screen = handle->screen())
        window->move(centredFrame(window->frameGeometry(), screen).topLeft());
    handle->installEventFilter(new CentreWhenExposed(window));
}
