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
    setFixedSize(Twips(3375), Twips(2775));

    auto* title = new QLabel(QStringLiteral("Wallabrix"), this);
    title->setObjectName(QStringLiteral("Label1"));
    title->setGeometry(Twips(0), Twips(0), Twips(3375), Twips(975));
    title->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    QFont font = title->font();
    font.setFamily(TitleFamily());
    font.setPointSizeF(15.75);
    font.setWeight(QFont::Normal);
    font.setItalic(false);
    title->setFont(font);

    auto* frame = new QGroupBox(QStringLiteral("Programmed By"), this);
    frame->setObjectName(QStringLiteral("Frame1"));
    frame->setGeometry(Twips(360), Twips(1080), Twips(2655), Twips(975));

    auto* author = new QLabel(QStringLiteral("ByTeWiZaRd"), frame);
    author->setObjectName(QStringLiteral("Label2"));
    author->setGeometry(Twips(120), Twips(360), Twips(2415), Twips(255));
    author->setAlignment(Qt::AlignCenter);

    auto* email = new QLabel(QStringLiteral("(%1)").arg(AuthorEmail()), frame);
    email->setObjectName(QStringLiteral("Label3"));
    email->setGeometry(Twips(120), Twips(600), Twips(2415), Twips(255));
    email->setAlignment(Qt::AlignCenter);

    Command1 = new QPushButton(QStringLiteral("OK"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command1->setGeometry(Twips(2400), Twips(2280), Twips(855), Twips(375));
    // Neither default nor cancel button: Enter works only while it has the focus.
    Command1->setAutoDefault(false);
    Command1->setDefault(false);
    connect(Command1, &QPushButton::clicked, this, &Form2::Command1_Click);
    Command1->setFocus();
    CentreOnScreen(this);
}

QString Form2::TitleFamily()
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

QString Form2::AuthorEmail()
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
