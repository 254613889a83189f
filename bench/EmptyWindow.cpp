// The start-up yardstick: an empty Qt window that opens a listening port once it is shown, so its
// launch-to-accepting time compares with the program's.
//
//   bench-empty-window PORT

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int Argc, char** Argv) {
    const int Port = Argc > 1 ? std::atoi(Argv[1]) : 0;
    int One = 1;
    char* Args[] = {Argv[0], nullptr};
    QApplication Application(One, Args);
    QMainWindow Window;
    Window.resize(857, 442);
    Window.show();
    QTimer::singleShot(0, [Port] {
        const int Fd = socket(AF_INET, SOCK_STREAM, 0);
        const int On = 1;
        setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_port = htons(static_cast<uint16_t>(Port));
        bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
        listen(Fd, 15);
    });
    return Application.exec();
}
