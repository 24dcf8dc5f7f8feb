/*
 * Builds the About dialog from the layout table's Form2 rows, each control placed at its rectangle
 * converted from twips, and handles its keys so that only the focused OK button answers Enter
 * while Escape is swallowed. With WA_DeleteOnClose, closing it through OK or the title bar also
 * deletes it.
 */
#include "shell/form2.h"

#include "layoutscale.h"
#include "layouttable.h"
#include "shell/centring.h"
#include "twips.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

Form2::Form2(QWidget* owner)
    : QDialog(owner, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("About..."));
    setAttribute(Qt::WA_DeleteOnClose);
    // Fitted to the main window's captions at start-up; grown here only in the
    // unlikely case that the title's face needs more.
    Layout::setScale(std::max(Layout::scale(), captionFittingScale(this, "Form2")));
    // At scale 1 this is 3375 / 15 = 225 by 2775 / 15 = 185 logical pixels, and it grows with the
    // scale set just above.
    setFixedSize(twips(3375), twips(2775));

    const ControlLayout& titlePlace = layoutOf("Form2", "Label1");
    auto* title = new QLabel(titlePlace.caption, this);
    title->setObjectName(QStringLiteral("Label1"));
    title->setGeometry(twips(titlePlace.twips));
    title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    title->setFont(aboutTitleFont(title->font()));

    const ControlLayout& framePlace = layoutOf("Form2", "Frame1");
    auto* frame = new QGroupBox(framePlace.caption, this);
    frame->setObjectName(QStringLiteral("Frame1"));
    frame->setGeometry(twips(framePlace.twips));

    // These two lines are children of the frame, so their rectangles are measured from the frame's
    // corner, not the dialog's.
    for (const char* name : {"Label2", "Label3"}) {
        const ControlLayout& place = layoutOf("Form2", name);
        auto* line = new QLabel(place.caption, frame);
        line->setObjectName(QLatin1String(name));
        line->setGeometry(twips(place.twips));
        line->setAlignment(Qt::AlignCenter);
    }

    const ControlLayout& okPlace = layoutOf("Form2", "Command1");
    Command1 = new QPushButton(okPlace.caption, this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setGeometry(twips(okPlace.twips));
    // Neither default nor cancel button: Enter works only while it has the focus.
    Command1->setAutoDefault(false);
    Command1->setDefault(false);
    connect(Command1, &QPushButton::clicked, this, &Form2::Command1_Click);
    Command1->setFocus();
    centreOnScreen(this);
}

QString Form2::titleFamily()
{
    return aboutTitleFont(QFont()).family();
}

QString Form2::authorEmail()
{
    // The address is the one inside the parentheses of the layout's caption.
    const QString caption = layoutOf("Form2", "Label3").caption;
    // A caption of n characters gives the n − 2 from the second on, dropping the first and last.
    return caption.mid(1, caption.size() - 2);
}

void Form2::Command1_Click()
{
    close();
}

void Form2::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        // No cancel button: Escape does nothing.
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // The keypad flag is masked off so keypad Enter counts like Return; with Shift, Ctrl or
        // Alt held, Enter does nothing.
        if (Command1->hasFocus() && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            Command1->click();
            return;
        }
        // Accepted rather than passed on, because QDialog::keyPressEvent would otherwise press a
        // default button or, for Escape, reject and close the dialog.
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}
