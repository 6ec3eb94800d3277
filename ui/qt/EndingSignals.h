// SIGTERM, SIGINT and SIGHUP turned into a Qt signal on the user-interface thread: the handler
// only writes one byte into a pipe, which a socket notifier watches. While an object of this
// class lives, those signals no longer end the process on their own. SIGUSR1, which asks for the
// log to be opened anew (after logrotate renamed it), comes the same way and never ends it.
// On Windows (EndingSignalsWin32.cpp) the same signal comes from the console's control events
// (Ctrl+C, Ctrl+Break, the console closed, log-off, shut-down) and from the end of the session
// (WM_ENDSESSION).
#pragma once

#include <QObject>
#ifndef _WIN32
#include <csignal>
#endif

class QSocketNotifier;

class CEndingSignals : public QObject {
    Q_OBJECT
public:
    CEndingSignals();
    ~CEndingSignals() override;

signals:
    void Arrived(int nSignal);
    void ReopenAsked();

private:
    void OnReadable();

#ifdef _WIN32
    class CSessionFilter;
    CSessionFilter* m_pFilter = nullptr;
#else
    QSocketNotifier* m_pNotifier = nullptr;
    struct sigaction m_previous[4]{};
#endif
};
