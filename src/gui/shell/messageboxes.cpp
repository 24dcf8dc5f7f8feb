#include "shell/messageboxes.h"

#include "shell/appicon.h"
#include "shell/centring.h"

#include <QLabel>
#include <QMessageBox>
#include <QScreen>

namespace {

// QMessageBox wraps any text wider than about half the screen, so a message
// written as two lines would show three. Lines the text breaks itself stay
// whole as long as the box still fits QMessageBox's own widest (the screen up
// to 1024 px, else the screen less 480 px, at most 1000 px), with room for
// the icon and the margins.
void keepLinesWhole(QMessageBox* box, const QString& text)
{
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!label)
        return;
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = qMax(widest, metrics.horizontalAdvance(line));
    const int screen = box->screen()->availableGeometry().width();
    const int boxLimit = screen <= 1024 ? screen : qMin(screen - 480, 1000);
    constexpr int iconAndMargins = 100;
    label->setMinimumWidth(qMin(widest + 2 * label->margin() + 1, boxLimit - iconAndMargins));
}

} // namespace

void MessageBoxMessenger::MsgBox(const QString& text, int style, const QString& title)
{
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    switch (style & MsgStyle::IconBits) {
    case MsgStyle::Critical: icon = QMessageBox::Critical; break;
    case MsgStyle::Question: icon = QMessageBox::Question; break;
    case MsgStyle::Warning: icon = QMessageBox::Warning; break;
    case MsgStyle::Information: icon = QMessageBox::Information; break;
    default: break;
    }
    QString shown = text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QMessageBox box(icon, title.isEmpty() ? appTitle() : title, shown, QMessageBox::Ok, m_owner);
    // Also before the main window has shown (and set) the editor's icon.
    box.setWindowIcon(appIcon());
    box.setTextFormat(Qt::PlainText);
    keepLinesWhole(&box, shown);
    // Over its owner when that is on screen; otherwise (at start-up) in the middle.
    if (!m_owner || !m_owner->isVisible())
        centreOnScreen(&box);
    box.exec();
}
