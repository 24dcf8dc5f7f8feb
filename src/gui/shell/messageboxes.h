#pragma once

#include "messenger.h"

#include <QPointer>
#include <QWidget>

// The player's message boxes: modal, one OK button, icon by style.
class MessageBoxMessenger : public Messenger
{
public:
    void setOwner(QWidget* owner) { m_owner = owner; }
    void MsgBox(const QString& text, int style, const QString& title = QString()) override;

private:
    QPointer<QWidget> m_owner;
};
