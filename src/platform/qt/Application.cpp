/*
 * Turns termination signals into calls on the main thread and shows exceptions from event handlers
 * as messages. The signal handler writes one byte to a pipe; a notifier on the read end wakes the
 * event loop, which empties the pipe and runs the stored handler. OnTerminate has to come first:
 * EndOnNextSignal takes over the same pipe and does nothing without the notifier.
 */
#include "platform/qt/Application.h"

#include "platform/qt/MessageDialog.h"

#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char Byte = 1;
    // Only async-signal-safe work here: the main thread reads the pipe.
    if (::write(SignalPipe[1], &Byte, 1) < 0) {
    }
}

} // namespace

// QApplication keeps a reference to Argc and uses Argv for as long as it lives, so neither may be
// a local of the constructor.
int TApplication::Argc = 1;
char* TApplication::Argv[] = {const_cast<char*>("velahostra-interface"), nullptr};

TApplication::TApplication() : QApplication(Argc, Argv) {
    // Standard buttons read 确定 and 取消 like the rest of the interface.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    auto* Translator = new QTranslator(this);
    if (Translator->load(QLocale(QLocale::Chinese, QLocale::China), u"qtbase"_s, u"_"_s,
                         QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        installTranslator(Translator);
}

TApplication::~TApplication() {
    if (SignalNotifier) {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
    }
}

bool TApplication::notify(QObject* Receiver, QEvent* Event) {
    try {
        return QApplication::notify(Receiver, Event);
    } catch (const std::exception& Error) {
        MessageDialog::ShowError(Error);
        return false;
    }
}

void TApplication::OnTerminate(std::function<void()> Handler) {
    TerminateHandler = std::move(Handler);
    // A second call only replaces the handler; the pipe and the signal actions are set up once.
    if (SignalNotifier)
        return;
    // Non-blocking, so that the drain loop ends on an empty pipe and the signal handler cannot
    // hang on a full one.
    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    SignalNotifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, this);
    connect(SignalNotifier, &QSocketNotifier::activated, this, [this] {
        char Buffer[16];
        // Empties the pipe first, so several signals that arrived together cause one call.
        while (::read(SignalPipe[0], Buffer, sizeof Buffer) > 0) {
        }
        if (TerminateHandler)
            TerminateHandler();
    });
    struct sigaction Action {};
    Action.sa_handler = OnSignal;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &Action, nullptr);
    sigaction(SIGINT, &Action, nullptr);
}

void TApplication::EndOnNextSignal(std::function<void()> LastWords) {
    if (!SignalNotifier)
        return;
    // Leaves the thread below as the pipe's only reader; a byte still unread makes its poll return
    // at once.
    SignalNotifier->setEnabled(false);
    std::thread([LastWords = std::move(LastWords)] {
        pollfd Signalled{SignalPipe[0], POLLIN, 0};
        // An interrupted poll returns -1 and is simply repeated.
        while (::poll(&Signalled, 1, -1) < 0) {
        }
        LastWords();
        ::_exit(1);
    }).detach();
}
