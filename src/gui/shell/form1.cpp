#include "shell/form1.h"

#include "compressor/gzip.h"
#include "layoutscale.h"
#include "layouttable.h"
#include "messenger.h"
#include "shell/appicon.h"
#include "shell/droppedfile.h"
#include "shell/form2.h"
#include "shell/opendialog.h"
#include "shell/progresswindow.h"
#include "twips.h"
#include "worldpages/worldpages.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QValidator>

#include <algorithm>

namespace {

// Binds what the player types or pastes without cutting a longer value the
// program itself shows (a loaded 150 lives stays 150).
class LengthLimit : public QValidator
{
public:
    LengthLimit(int limit, QObject* parent) : QValidator(parent), m_limit(limit) {}
    State validate(QString& input, int&) const override
    {
        return input.size() <= m_limit ? Acceptable : Invalid;
    }

private:
    int m_limit;
};

QLineEdit* counterBox(const Field::Counter& counter, QWidget* parent)
{
    auto* box = new QLineEdit(parent);
    box->setObjectName(QLatin1String(counter.box));
    box->setValidator(new LengthLimit(counter.inputLimit, box));
    box->setProperty("inputLimit", counter.inputLimit);
    const ControlLayout& place = layoutOf("Form1", counter.box);
    box->setGeometry(twips(place.twips));
    box->setProperty("TabIndex", place.tab);
    return box;
}

QLabel* label(const Field::Counter& counter, QWidget* parent)
{
    auto* l = new QLabel(QLatin1String(counter.name), parent);
    l->setObjectName(QLatin1String(counter.label));
    l->setGeometry(twips(layoutOf("Form1", counter.label).twips));
    return l;
}

// Tab visits the controls that take the focus in the order of their tab indices.
void chainByTabIndex(QWidget* window)
{
    QList<QWidget*> tabbed;
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->property("TabIndex").isValid() && w->focusPolicy() != Qt::NoFocus)
            tabbed.append(w);
    }
    std::stable_sort(tabbed.begin(), tabbed.end(), [](const QWidget* a, const QWidget* b) {
        return a->property("TabIndex").toInt() < b->property("TabIndex").toInt();
    });
    for (qsizetype i = 1; i < tabbed.size(); ++i)
        QWidget::setTabOrder(tabbed[i - 1], tabbed[i]);
}

} // namespace

Form1::Form1(Messenger& messenger, const CycleSettings& settings, QWidget* parent)
    : QMainWindow(parent,
                  Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                      | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint
                      // A thin frame on Windows: a thick one offers a resize it never makes.
                      | Qt::MSWindowsFixedSizeDialogHint),
      m_messenger(messenger), m_settings(settings)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Wallabrix"));
    Layout::setScale(captionFittingScale(this, "Form1"));
    buildControls();
    buildMenus();
    // Fixed size: the client area below the menu bar and nothing more.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    adjustSize();
}

bool Form1::event(QEvent* event)
{
    // The icon's images are decoded once the window is on the screen: the
    // player sees the window sooner, and the window system takes the icon a
    // moment later. Every window of the editor shows the same icon.
    if (event->type() == QEvent::Paint && !m_iconAsked) {
        m_iconAsked = true;
        QTimer::singleShot(0, this, [this] {
            QApplication::setWindowIcon(appIcon());
            setWindowIcon(appIcon());
        });
    }
    return QMainWindow::event(event);
}

void Form1::buildControls()
{
    auto* client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    client->setFixedSize(twips(5190), twips(1950));
    setCentralWidget(client);

    const ControlLayout& frame = layoutOf("Form1", "Frame1");
    Frame1 = new QGroupBox(frame.caption, client);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(twips(frame.twips));

    for (const Field::Counter& counter : Field::counters) {
        QLineEdit* box = counterBox(counter, Frame1);
        // Screen readers name each box by its label rather than by the frame.
        label(counter, Frame1)->setBuddy(box);
        // A save state dropped anywhere on the window opens, also over a
        // counter box, which would otherwise take the file's path as text.
        box->installEventFilter(this);
        m_counterBoxes.append(box);
    }

    // The flags of the stats frame (Have Tiki Man); the world pages make the levels'.
    for (const Field::Flag& flag : Field::flags()) {
        if (flag.world == 0) {
            auto* box = new QCheckBox(flag.caption, Frame1);
            box->setObjectName(flag.box);
            const ControlLayout& place = layoutOf("Form1", flag.box);
            box->setGeometry(twips(place.twips));
            box->setProperty("TabIndex", place.tab);
        }
    }
    m_pages = new WorldPages(client);
    for (const Field::Flag& flag : Field::flags())
        m_flagBoxes.append(client->findChild<QCheckBox*>(flag.box));

    chainByTabIndex(this);
    m_counterBoxes.first()->setFocus();
    setAcceptDrops(true);
}

void Form1::buildMenus()
{
    QMenu* mnuFile = menuBar()->addMenu(QStringLiteral("&File"));
    mnuFile->setObjectName(QStringLiteral("mnuFile"));
    mnuOpen = mnuFile->addAction(QStringLiteral("&Open"), QKeySequence(Qt::CTRL | Qt::Key_O),
                                 this, &Form1::mnuOpen_Click);
    mnuOpen->setObjectName(QStringLiteral("mnuOpen"));
    mnuSave = mnuFile->addAction(QStringLiteral("&Save"), QKeySequence(Qt::CTRL | Qt::Key_S),
                                 this, &Form1::mnuSave_Click);
    mnuSave->setObjectName(QStringLiteral("mnuSave"));
    QAction* mnuSep = mnuFile->addSeparator();
    mnuSep->setObjectName(QStringLiteral("mnuSep"));
    QAction* mnuExit = mnuFile->addAction(QStringLiteral("&Exit"), QKeySequence(Qt::CTRL | Qt::Key_Q),
                                          this, &QWidget::close);
    mnuExit->setObjectName(QStringLiteral("mnuExit"));
    QAction* mnuAbout = menuBar()->addAction(QStringLiteral("&About"), this, &Form1::mnuAbout_Click);
    mnuAbout->setObjectName(QStringLiteral("mnuAbout"));
}

QFileDialog* Form1::openDialog()
{
    // Built when needed: it costs more than the rest of the window together,
    // and many sessions open it once or never.
    if (!cd)
        cd = makeOpenDialog(this);
    return cd;
}

bool Form1::Form_Load()
{
    if (GZIP::FileExists(GZIP::compressorPath(m_settings.appDir)))
        return true;
    tell(QStringLiteral("GZIP.EXE has been either renamed, moved, or deleted.\r\n"
                        "Please restore it to the same directory as this editor in order to edit your saves."),
         MsgStyle::Critical, QStringLiteral("GZIP.EXE Not Found"));
    return false;
}

void Form1::mnuOpen_Click()
{
    if (m_busy)
        return;
    QFileDialog* dialog = openDialog();
    prepareOpenDialog(dialog, m_fileName);
    const bool accepted = dialog->exec() == QDialog::Accepted && !m_ending;
    if (accepted && !dialog->selectedFiles().isEmpty())
        m_fileName = dialog->selectedFiles().constFirst();
    // A dialog kept for the next Open grows with every save it has seen
    // replaced in its folder; a new one costs milliseconds and starts where
    // this one was, at the last file.
    this->cd = nullptr;
    delete dialog;
    // A cancelled dialog keeps the last file, which is then loaded again.
    strFile = m_fileName;
    if (!strFile.isEmpty())
        GZIPCode(strFile, Operation::Load);
    closeIfPending();
}

void Form1::openFile(const QString& path)
{
    if (m_busy)
        return;
    // The dialog's file name becomes this path, as if it had been picked there;
    // the dialog shows it when it is next opened.
    m_fileName = QFileInfo(path).absoluteFilePath();
    strFile = m_fileName;
    GZIPCode(strFile, Operation::Load);
    closeIfPending();
}

QString Form1::acceptedDrop(const QMimeData* mime) const
{
    // Like Open: nothing while a cycle runs or another window is modal.
    if (m_busy || QApplication::activeModalWidget())
        return {};
    return droppedSaveState(mime);
}

void Form1::dragEnterEvent(QDragEnterEvent* event)
{
    if (!acceptedDrop(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void Form1::dropEvent(QDropEvent* event)
{
    const QString path = acceptedDrop(event->mimeData());
    if (path.isEmpty())
        return;
    event->acceptProposedAction();
    // After the drop has returned, so the program it came from is not kept waiting.
    QTimer::singleShot(0, this, [this, path] { openFile(path); });
}

bool Form1::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        if (!droppedSaveState(static_cast<QDropEvent*>(event)->mimeData()).isEmpty()) {
            if (event->type() == QEvent::Drop)
                dropEvent(static_cast<QDropEvent*>(event));
            else if (!acceptedDrop(static_cast<QDropEvent*>(event)->mimeData()).isEmpty())
                static_cast<QDropEvent*>(event)->acceptProposedAction();
            else
                event->ignore();
            return true;
        }
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void Form1::mnuSave_Click()
{
    if (m_busy)
        return;
    strFile = m_fileName;
    // After a failed or cancelled load the window still shows another file's
    // values: writing them into this one would corrupt it.
    if (strFile.isEmpty() || !m_targetLoaded) {
        tell(QStringLiteral("Load a State First."), MsgStyle::Information, QStringLiteral("Load State"));
        return;
    }
    if (GZIPCode(strFile, Operation::Save))
        tell(QStringLiteral("State Saved Successfully!"), MsgStyle::Information, QStringLiteral("State Saved"));
    closeIfPending();
}

void Form1::mnuAbout_Click()
{
    // Modal over this window; it deletes itself when closed.
    QPointer<Form2> about = new Form2(this);
    about->exec();
}

SaveValues Form1::currentValues() const
{
    SaveValues values;
    for (const QLineEdit* box : m_counterBoxes)
        values.counters.append(box->text());
    for (int i = 0; i < Field::FlagCount; ++i)
        values.flags[i] = m_flagBoxes[i]->isChecked();
    return values;
}

bool Form1::GZIPCode(QString& pFileName, qint16 pOperation)
{
    if (m_busy || m_ending)
        return false;
    setBusy(true);
    GZIP::RunControl control;
    m_control = &control;
    CycleSettings settings = m_settings;
    settings.control = &control;
    const CycleResult result = [&] {
        ProgressWindow progress(QFileInfo(pFileName).fileName(), control, this);
        return runCycle(pFileName, pOperation, currentValues(), settings);
    }();
    m_control = nullptr;
    setBusy(false);
    if (pOperation == Operation::Load)
        m_targetLoaded = result.ok();

    if (result.ok() && pOperation == Operation::Load) {
        for (int i = 0; i < Field::CounterCount; ++i)
            m_counterBoxes[i]->setText(result.loaded.value(i));
    }
    // Told only now that the run is over and the progress window gone, so no box waits under another.
    if (result.compressorNotStarted)
        m_messenger.MsgBox(GZIP::unexpectedError(), MsgStyle::Plain);
    if (!result.ok()) {
        const int style = result.status == CycleStatus::Refused     ? MsgStyle::Warning
                          : result.status == CycleStatus::Cancelled ? MsgStyle::Information
                                                                    : MsgStyle::Critical;
        tell(result.message, style);
    }
    return result.ok();
}

void Form1::setBusy(bool busy)
{
    m_busy = busy;
    mnuOpen->setEnabled(!busy);
    mnuSave->setEnabled(!busy);
    if (busy)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    else
        QApplication::restoreOverrideCursor();
}

void Form1::tell(const QString& text, int style, const QString& title)
{
    // Nobody is there to answer a message once the session is ending.
    if (!m_ending)
        m_messenger.MsgBox(text, style, title);
}

void Form1::endSession()
{
    m_ending = true;
    if (m_control)
        m_control->cancel();
    // The open dialog, About or a message: each returns as if dismissed, and
    // the code after it sees m_ending.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(window); dialog && dialog->isVisible())
            dialog->reject();
    }
    // Waits for a running cycle to end, as any close does.
    close();
}

void Form1::closeIfPending()
{
    if (m_closePending && !m_busy) {
        m_closePending = false;
        close();
    }
}

void Form1::closeEvent(QCloseEvent* event)
{
    // The cycle's last steps must run: close once it has finished.
    if (m_busy) {
        m_closePending = true;
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
