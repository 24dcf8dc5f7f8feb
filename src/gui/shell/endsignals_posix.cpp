// The end signals where the system is POSIX: a handler that only writes
// the signal's number into a socket pair the event loop reads.

#include "shell/endsignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pair[2] = {-1, -1}; // [0] written by the handler, [1] read by the notifier
struct sigaction g_before[std::size(kEndSignals)];

void onSignal(int number)
{
    const int saved = errno;
    // Unsigned both ways, so no number comes back negative.
    const auto byte = static_cast<unsigned char>(number);
    // Nothing else is safe here; a full pair already holds a signal to act on.
    [[maybe_unused]] const ssize_t written = ::write(g_pair[0], &byte, 1);
    errno = saved;
}

} // namespace

QString endingExitStatus()
{
    return QStringLiteral(", 128+N when\nended by signal N (143 for SIGTERM)");
}

EndSignals::EndSignals(QObject* parent) : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pair) != 0)
        return;
    ::fcntl(g_pair[0], F_SETFL, O_NONBLOCK);
    ::fcntl(g_pair[1], F_SETFL, O_NONBLOCK);
    m_notifier = new QSocketNotifier(g_pair[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &EndSignals::readSignals);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // A signal must not make gzip's wait or a file write fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i) {
        ::sigaction(kEndSignals[i], nullptr, &g_before[i]);
        // Started under nohup: a hang-up stays ignored.
        if (g_before[i].sa_handler != SIG_IGN)
            ::sigaction(kEndSignals[i], &action, nullptr);
    }
}

EndSignals::~EndSignals()
{
    if (!m_notifier)
        return;
    for (std::size_t i = 0; i < std::size(kEndSignals); ++i)
        ::sigaction(kEndSignals[i], &g_before[i], nullptr);
    delete m_notifier;
    ::close(g_pair[0]);
    ::close(g_pair[1]);
    g_pair[0] = g_pair[1] = -1;
}

void EndSignals::readSignals()
{
    unsigned char byte = 0;
    while (::read(g_pair[1], &byte, 1) == 1) {
        m_received = int(byte);
        emit arrived(m_received);
    }
}
