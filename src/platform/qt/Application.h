#pragma once

#include <QApplication>

#include <functional>

class QSocketNotifier;

// The application object: errors that reach the event loop show the standard error box, and
// SIGTERM or SIGINT from the system call OnTerminate on the main thread.
class TApplication : public QApplication {
    Q_OBJECT
public:
    // Qt reads no command line of ours: it gets the program name alone.
    TApplication();
    ~TApplication() override;

    bool notify(QObject* Receiver, QEvent* Event) override;

    void OnTerminate(std::function<void()> Handler);
    // From now on (shutdown has begun and the event loop has ended) a SIGTERM or SIGINT runs
    // LastWords on a thread of its own and ends the process at once with status 1: a shutdown
    // that waits for a hung device can still be cut short.
    void EndOnNextSignal(std::function<void()> LastWords);

private:
    static int Argc;
    static char* Argv[];
    QSocketNotifier* SignalNotifier = nullptr;
    std::function<void()> TerminateHandler;
};
