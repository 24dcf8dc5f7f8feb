#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP (logout, Ctrl+C, a closed terminal) as a Qt
// signal on the event loop, so the program can end in order instead of dying
// with its working files and temporary settings folder left behind. The
// handler itself only writes the signal's number into a socket pair. One
// instance at a time; the earlier actions come back when it is destroyed, and
// a signal ignored at start (nohup) stays ignored.
// For --help: how the exit status tells an ending from outside, as a clause
// that follows the others, or nothing where there is no such ending.
QString endingExitStatus();

class EndSignals : public QObject
{
    Q_OBJECT
public:
    explicit EndSignals(QObject* parent = nullptr);
    ~EndSignals() override;

    // The last signal that arrived, 0 when none has.
    int received() const { return m_received; }
    // The exit status for a program ended by it: 128 and the signal's number.
    int exitStatus() const { return m_received ? 128 + m_received : 0; }

signals:
    void arrived(int signalNumber);

private:
    void readSignals();

    QSocketNotifier* m_notifier = nullptr;
    int m_received = 0;
};
