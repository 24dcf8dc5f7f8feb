#pragma once

#include <QDialog>

class QPushButton;

// Names the program and its author. Built afresh for every showing.
class Form2 : public QDialog
{
    Q_OBJECT
public:
    explicit Form2(QWidget* owner);

    static QString authorEmail();
    // The About title's face: the first installed of Comic Sans MS and its look-alikes.
    static QString titleFamily();

public slots:
    void Command1_Click();

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPushButton* Command1;
};
