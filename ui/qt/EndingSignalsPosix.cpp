#include "ui/qt/EndingSignals.h"

#include <QSocketNotifier>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kSignals[4] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};

// The pipe's write end for the handler; -1 while no watcher lives.
std::atomic<int> g_writeFd{-1};
int g_readFd = -1;

extern "C" void OnEndingSignal(int nSignal) {
    const int saved = errno;
    const int fd = g_writeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(nSignal);
        (void)!write(fd, &byte, 1); // a full pipe already holds a pending request
    }
    errno = saved;
}

} // namespace

CEndingSignals::CEndingSignals() {
    int fds[2];
    if (g_writeFd.load() >= 0 || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return; // one watcher at a time; without a pipe the signals keep their default action
    }
    g_readFd = fds[0];
    g_writeFd.store(fds[1]);
    m_pNotifier = new QSocketNotifier(g_readFd, QSocketNotifier::Read, this);
    connect(m_pNotifier, &QSocketNotifier::activated, this, &CEndingSignals::OnReadable);

    struct sigaction sa {};
    sa.sa_handler = OnEndingSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], &sa, &m_previous[i]);
    }
}

CEndingSignals::~CEndingSignals() {
    if (m_pNotifier == nullptr) {
        return;
    }
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        sigaction(kSignals[i], &m_previous[i], nullptr);
    }
    const int fd = g_writeFd.exchange(-1);
    close(fd);
    close(g_readFd);
    g_readFd = -1;
}

void CEndingSignals::OnReadable() {
    unsigned char bytes[16];
    const ssize_t n = read(g_readFd, bytes, sizeof bytes);
    int ending = 0;
    bool bReopen = false;
    for (ssize_t i = 0; i < n; ++i) {
        if (bytes[i] == SIGUSR1) {
            bReopen = true;
        } else {
            ending = bytes[i];
        }
    }
    if (bReopen) {
        emit ReopenAsked(); // first: the closing texts then go to the new file
    }
    if (ending != 0) {
        emit Arrived(ending);
    }
}
