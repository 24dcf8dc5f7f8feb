#pragma once

#include <QDialog>

namespace GZIP {
class RunControl;
}
class QLabel;
class QPushButton;

// Shown over the main window once a cycle has lasted ProgressDelayMs, so a
// normal cycle (milliseconds) never flickers one up. Cancel, Escape or the
// close button stop the compressor through control; the window stays until
// the cycle has returned and its owner deletes it.
class ProgressWindow : public QDialog
{
    Q_OBJECT
public:
    static constexpr int ProgressDelayMs = 1000;

    ProgressWindow(const QString& fileName, GZIP::RunControl& control, QWidget* parent);

public slots:
    void reject() override;

private:
    GZIP::RunControl& m_control;
    QLabel* m_label = nullptr;
    QPushButton* m_cancel = nullptr;
};
