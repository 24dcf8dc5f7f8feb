#include "shell/progresswindow.h"

#include "compressor/gzip.h"
#include "messenger.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

ProgressWindow::ProgressWindow(const QString& fileName, GZIP::RunControl& control, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_control(control)
{
    setObjectName(QStringLiteral("ProgressWindow"));
    setWindowTitle(appTitle());
    // Shown, not exec'd: the cycle's own wait is the event loop that runs it.
    setWindowModality(Qt::WindowModal);

    m_label = new QLabel(this);
    // A long name is shortened in the middle rather than widening the window.
    m_label->setText(m_label->fontMetrics().elidedText(QStringLiteral("Working on %1…").arg(fileName),
                                                       Qt::ElideMiddle, 420));
    m_label->setObjectName(QStringLiteral("lblWorking"));
    auto* bar = new QProgressBar(this);
    bar->setObjectName(QStringLiteral("barWorking"));
    bar->setRange(0, 0); // no measure of how far gzip is: indeterminate
    bar->setTextVisible(false);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cmdCancel"));
    m_cancel->setDefault(true);
    connect(m_cancel, &QPushButton::clicked, this, &ProgressWindow::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_label);
    layout->addWidget(bar);
    layout->addWidget(m_cancel, 0, Qt::AlignRight);
    bar->setMinimumWidth(300);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    QTimer::singleShot(ProgressDelayMs, this, [this] {
        // Never over (or under) another box of the editor's: that box is
        // the player's to answer first.
        const QWidget* modal = QApplication::activeModalWidget();
        if (m_control.isCancelled() || (modal && modal != this))
            return;
        show();
        m_cancel->setFocus();
    });
}

void ProgressWindow::reject()
{
    // Stays up until the compressor has really stopped and the cycle returned.
    m_control.cancel();
    m_cancel->setEnabled(false);
    m_label->setText(QStringLiteral("Stopping…"));
}
