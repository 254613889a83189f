#pragma once

#include "config/InterfaceKind.h"
#include "service/InterfaceService.h"

#include <QMainWindow>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QStatusBar;
class QToolBar;
class QTimer;
class QToolButton;
class TApplication;
class TBaseDoorlock;
class TConnectionGate;
class TTcpServer;
class TTcpConnection;
class TSysOption;

// The program's only main window: names itself after the interface kind and runs the TCP server on
// the kind's port while it exists.
class TMainForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TMainForm(TInterfaceKind Kind);
    ~TMainForm() override;

    QToolBar* ToolBar;
    QToolButton* OptionButton;
    QToolButton* ChangePasswordButton;
    QToolButton* HelpButton;
    QToolButton* ExitButton;
    QPlainTextEdit* InfoMemo = nullptr;
    QStatusBar* StatusBar;
    // The status bar's fields: the server, the encoder (door lock only), the newest request.
    QLabel* ServerStatusLabel;
    QLabel* EncoderStatusLabel;
    QLabel* StoreStatusLabel;
    QLabel* KeyLinkStatusLabel; // only while a key link is set up
    QLabel* RequestStatusLabel;
    // The newest card request the PMS was refused, until a card is made.
    QLabel* RefusalStatusLabel;
    QMenu* FileMenu;
    QMenu* ToolMenu;
    QMenu* HelpMenu;
    QAction* ExitAction;
    QAction* OptionAction;
    QAction* SystemOptionAction; // 系统设置: what hotel IT changes, behind the password
    QAction* ChangePasswordAction;
    QAction* AboutAction;
    QAction* TestAction;
    QAction* IssueRecordsAction; // door lock only
    QAction* CardInquiryAction;  // door lock only: reads the card and says what it is
    // The interface itself, without widgets; TCPServer is its server while it exists.
    std::unique_ptr<TInterfaceService> Service;
    TTcpServer* TCPServer = nullptr;

    void StartServer();
    void StopServer();
    static constexpr int RetryEverySeconds = 5;
    // Reads the server's, the encoder's and the requests' state into the status bar; the main
    // thread calls it every second.
    void UpdateStatusBar();
    // The record store's part of it: shown while the store fails, and always for the shared
    // ledger (its server, since when it has not answered, what waits in the outbox).
    void UpdateStoreStatus();
    void UpdateRefusalStatus();

    void OptionActionExecute();
    void SystemOptionActionExecute();
    void TestActionExecute();
    void IssueRecordsActionExecute();
    void CardInquiryActionExecute();
    void ChangePasswordActionExecute();
    void AboutActionExecute();
    void ExitActionExecute();
    bool FormCloseQuery();

    // Closes without asking the password: the system asked the program to end.
    void CloseWithoutPassword();

protected:
    void closeEvent(QCloseEvent* Event) override;

private:
    void FormCreate();
    // Lines for the memo; kept until the memo exists.
    void AddInfoLine(const QString& Line);
    std::vector<QString> PendingInfoLines;
    void FormDestroy();

    TInterfaceKind Kind;
    bool Unattended = false;
    std::string BindError;  // why the server is not listening, if it is not
    std::string BindReason; // the same in a few words
    // While the port cannot be opened: it is tried again every RetryEverySeconds.
    QTimer* BindRetry = nullptr;
    void RetryListen();
};

extern TMainForm* MainForm;

// Enters the shell with the door-lock kind: shows the main window over the driver start-up
// published as Doorlock (TProgramHost::StartEncoder; forms only read it) and returns once the
// window has closed and been freed.
void ShowMainForm(TApplication& Application);
// How a device of another kind is registered at start-up: the program main of a police,
// member-card or hand-tag build creates its device, passes it here (the kind's global is set to
// it, the interface kind follows from its contract), and frees it after the call returns.
class TBasePolice;
class TBaseMember;
class TBaseHand;
void ShowMainForm(TApplication& Application, TBasePolice* Device);
void ShowMainForm(TApplication& Application, TBaseMember* Device);
void ShowMainForm(TApplication& Application, TBaseHand* Device);
// The shell for any kind whose device global is already set.
void ShowMainFormOfKind(TApplication& Application, TInterfaceKind Kind);
