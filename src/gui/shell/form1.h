#pragma once

#include "savestate/savestatecycle.h"

#include <QMainWindow>

class Messenger;
class QAction;
class QCheckBox;
class QFileDialog;
class QGroupBox;
class QLineEdit;
class QMimeData;
class WorldPages;
namespace GZIP {
class RunControl;
}

// The editor's one working window: the stats on the left, the world pages on
// the right, File and About on the menu bar.
class Form1 : public QMainWindow
{
    Q_OBJECT
public:
    Form1(Messenger& messenger, const CycleSettings& settings, QWidget* parent = nullptr);

    // The start-up check: false, after telling the player, when gzip is not
    // beside the program. The window must then not be shown.
    bool Form_Load();

    // Runs one cycle on pFileName and moves values between it and the window.
    // Tells the player about any failure; true when the cycle was done.
    bool GZIPCode(QString& pFileName, qint16 pOperation);

    // Loads path as if it had been picked in the open dialog.
    void openFile(const QString& path);

    bool busy() const { return m_busy; }
    bool ending() const { return m_ending; }
    QString fileName() const { return m_fileName; }
    WorldPages* worldPages() const { return m_pages; }

public slots:
    void mnuOpen_Click();
    void mnuSave_Click();
    void mnuAbout_Click();
    // Ends the session without asking, as at logout: a running cycle is
    // cancelled (the file stays as it was), open dialogs and messages are
    // dismissed, no further message is shown, and the window closes.
    void endSession();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildControls();
    // The open dialog, made when it is needed; each Open uses it once.
    QFileDialog* openDialog();
    void buildMenus();
    void setBusy(bool busy);
    void closeIfPending();
    void tell(const QString& text, int style, const QString& title = QString());
    SaveValues currentValues() const;
    QString acceptedDrop(const QMimeData* mime) const;

    Messenger& m_messenger;
    const CycleSettings m_settings;
    QGroupBox* Frame1 = nullptr;
    QList<QLineEdit*> m_counterBoxes; // txtLives, … : one per row of Field::counters
    QList<QCheckBox*> m_flagBoxes;    // chkTiki, Check1 … : one per row of Field::flags
    WorldPages* m_pages = nullptr;
    QFileDialog* cd = nullptr;
    QAction* mnuOpen = nullptr;
    QAction* mnuSave = nullptr;
    QString m_fileName; // the dialog's FileName: kept when the player cancels
    QString strFile;
    bool m_busy = false;
    bool m_closePending = false;
    bool m_ending = false;
    bool m_iconAsked = false;
    GZIP::RunControl* m_control = nullptr; // the running cycle's, while there is one
    // Whether the window shows the picked file's values: a Save goes only there.
    bool m_targetLoaded = false;
};
