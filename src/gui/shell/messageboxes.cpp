#include "shell/messageboxes.h"

#include "shell/centring.h"

#include <QMessageBox>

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
    box.setTextFormat(Qt::PlainText);
    // Over its owner when that is on screen; otherwise (at start-up) in the middle.
    if (!m_owner || !m_owner->isVisible())
        centreOnScreen(&box);
    box.exec();
}
