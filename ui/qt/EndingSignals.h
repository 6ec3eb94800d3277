// SIGTERM, SIGINT and SIGHUP turned into a Qt signal on the user-interface thread: the handler
// only writes one byte into a pipe, which a socket notifier watches. While an object of this
// class lives, those signals no longer end the process on their own. SIGUSR1, which asks for the
// log to be opened anew (after logrotate renamed it), comes the same way and never ends it.
// (The Windows program's requests to end are ui/win32/EndingRequests.)
#pragma once

#include <QObject>
#include <csignal>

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

    QSocketNotifier* m_pNotifier = nullptr;
    struct sigaction m_previous[4]{};
};
