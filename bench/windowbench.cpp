/*
 * Measures what the main window costs: building and showing Form1 against a bare QMainWindow with
 * a similar menu, and the memory left behind by many Open and Save commands run through its menu
 * handlers. A window counts as shown once the platform exposes it. During the memory test a Player
 * answers each file dialog and message box from a zero-interval timer.
 */
#include "windowbench.h"

#include "shell/form1.h"
#include "shell/messageboxes.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace WindowBench {

namespace {

// By value, so sorting leaves the caller's vector alone.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Shown means exposed: the platform has a window to draw into.
void showAndWait(QWidget* window)
{
    window->show();
    // Waits up to 5 ms per pass, then runs whatever is still queued.
    while (!window->windowHandle() || !window->windowHandle()->isExposed())
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    QApplication::processEvents();
}

double timeMs(const std::function<void()>& work)
{
    QElapsedTimer t;
    t.start();
    work();
    return t.nsecsElapsed() / 1e6;
}

qint64 residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field is resident pages: 5000 pages of 4096 bytes give 20000 KiB; any failure
    // reads as 0.
    return fields.size() > 1 ? fields[1].toLongLong() * (::sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// The player at the keyboard: the open dialog gets the file's name, a message
// box its OK. Keeps answering while it lives.
class Player : public QObject
{
public:
    explicit Player(const QString& file) : m_file(file)
    {
        // A zero interval fires whenever the loop is idle, including inside a modal dialog's own
        // loop.
        m_timer.setInterval(0);
        connect(&m_timer, &QTimer::timeout, this, [this] { answer(); });
        m_timer.start();
    }

private:
    void answer()
    {
        // With no modal widget up, a tick does nothing.
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            dialog->selectFile(m_file);
            QMetaObject::invokeMethod(dialog, "accept"); // as the Open button does
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            box->accept();
        }
    }

    QString m_file;
    QTimer m_timer;
};

} // namespace

Startup timeStartup(int rounds, const CycleSettings& settings)
{
    MessageBoxMessenger messenger;
    // The unique_ptr dies as the lambda returns, so destruction is timed too.
    auto editor = [&] {
        auto form = std::make_unique<Form1>(messenger, settings);
        showAndWait(form.get());
    };
    auto minimal = [] {
        auto window = std::make_unique<QMainWindow>();
        QMenu* file = window->menuBar()->addMenu(QStringLiteral("&File"));
        file->addAction(QStringLiteral("&Open"));
        file->addAction(QStringLiteral("&Save"));
        file->addSeparator();
        file->addAction(QStringLiteral("&Exit"));
        window->menuBar()->addAction(QStringLiteral("&About"));
        window->resize(346, 130);
        showAndWait(window.get());
    };
    // One of each first: fonts, styles and plugins load once per process.
    editor();
    minimal();
    std::vector<double> editorMs, minimalMs;
    for (int round = 0; round < rounds; ++round) {
        // Odd rounds time the editor first and even rounds the minimal window.
        if (round % 2) {
            editorMs.push_back(timeMs(editor));
            minimalMs.push_back(timeMs(minimal));
        } else {
            minimalMs.push_back(timeMs(minimal));
            editorMs.push_back(timeMs(editor));
        }
        QApplication::processEvents();
    }
    return {median(editorMs), median(minimalMs)};
}

Growth memoryGrowthPerCycle(int warmUp, int cycles, const CycleSettings& settings, const QString& file)
{
    MessageBoxMessenger messenger;
    Form1 form(messenger, settings);
    messenger.setOwner(&form);
    showAndWait(&form);
    // Player lives until the function returns, answering every dialog the pairs open.
    Player player(file);
    auto pair = [&] {
        form.mnuOpen_Click();
        form.mnuSave_Click();
    };
    for (int i = 0; i < warmUp; ++i)
        pair();
    QApplication::processEvents();
    // Baselines are taken after the warm-up; 51200 bytes more heap over 500 pairs gives 0.1 KiB
    // per pair.
    const qint64 before = residentKiB();
    const double heapBefore = double(mallinfo2().uordblks);
    for (int i = 0; i < cycles; ++i)
        pair();
    QApplication::processEvents();
    return {double(residentKiB() - before) / cycles, (double(mallinfo2().uordblks) - heapBefore) / 1024 / cycles};
}

} // namespace WindowBench
