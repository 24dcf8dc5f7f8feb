#include "shell/form2.h"

#include "shell/centring.h"
#include "twips.h"

#include <QFontDatabase>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

Form2::Form2(QWidget* owner)
    : QDialog(owner, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("About..."));
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(twips(3375), twips(2775));

    auto* title = new QLabel(QStringLiteral("Wallabrix"), this);
    title->setObjectName(QStringLiteral("Label1"));
    title->setGeometry(twips(0), twips(0), twips(3375), twips(975));
    title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QFont font = title->font();
    font.setFamily(titleFamily());
    font.setPointSizeF(15.75);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    title->setFont(font);

    auto* frame = new QGroupBox(QStringLiteral("Programmed By"), this);
    frame->setObjectName(QStringLiteral("Frame1"));
    frame->setGeometry(twips(360), twips(1080), twips(2655), twips(975));

    auto* author = new QLabel(QStringLiteral("ByTeWiZaRd"), frame);
    author->setObjectName(QStringLiteral("Label2"));
    author->setGeometry(twips(120), twips(360), twips(2415), twips(255));
    author->setAlignment(Qt::AlignCenter);

    auto* email = new QLabel(QStringLiteral("(%1)").arg(authorEmail()), frame);
    email->setObjectName(QStringLiteral("Label3"));
    email->setGeometry(twips(120), twips(600), twips(2415), twips(255));
    email->setAlignment(Qt::AlignCenter);

    Command1 = new QPushButton(QStringLiteral("OK"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setGeometry(twips(2400), twips(2280), twips(855), twips(375));
    // Neither default nor cancel button: Enter works only while it has the focus.
    Command1->setAutoDefault(false);
    Command1->setDefault(false);
    connect(Command1, &QPushButton::clicked, this, &Form2::Command1_Click);
    Command1->setFocus();
    centreOnScreen(this);
}

QString Form2::titleFamily()
{
    // Comic Sans MS is rare off Windows, and fontconfig's stand-in for a
    // missing face may be a calligraphic italic: take the first installed
    // face of a short list of similar hands, else the default face.
    static const char* const families[] = {"Comic Sans MS", "Comic Neue", "Comic Relief"};
    for (const char* family : families) {
        if (QFontDatabase::hasFamily(QLatin1String(family)))
            return QLatin1String(family);
    }
    return QFont().family();
}

QString Form2::authorEmail()
{
    return QStringLiteral("bytewizard@wallabrix.example");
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
        if (Command1->hasFocus() && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            Command1->click();
            return;
        }
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}
