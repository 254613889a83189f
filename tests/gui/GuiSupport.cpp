#include "GuiSupport.h"

#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "platform/qt/MessageDialog.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <QTimer>
#include <gtest/gtest.h>

TShellFixture::TShellFixture() {
    Sys = std::make_unique<TSysOption>(Dir.File("Option.ini"));
    // Free ports, so tests never collide with each other or a running program.
    Sys->DoorlockPortNo = Sys->HandPortNo = Sys->PolicePortNo = Sys->MemberPortNo = 0;
    Lock = std::make_unique<TOption>(Dir.File("Option.ini"));
    Log = std::make_unique<TLogFile>(Dir.File("test.LOG"), *Sys);
    Store = std::make_unique<TDoorlockRecordManager>(*Log);
    Store->DatabasePath = Dir.File("Client.mdb");
    SysOption = Sys.get();
    LockOption = Lock.get();
    LogFile = Log.get();
    DoorlockRecordManager = Store.get();
    MessageDialog::StartRecording();
}

TShellFixture::~TShellFixture() {
    MessageDialog::StopRecording();
    SysOption = nullptr;
    LockOption = nullptr;
    LogFile = nullptr;
    DoorlockRecordManager = nullptr;
}

void WhenModal(std::function<void(QWidget*)> Act) {
    auto* Timer = new QTimer;
    auto Tries = std::make_shared<int>(0);
    QObject::connect(Timer, &QTimer::timeout, [Timer, Act = std::move(Act), Tries] {
        QWidget* Modal = QApplication::activeModalWidget();
        if (!Modal && ++*Tries < 500)
            return;
        Timer->stop();
        Timer->deleteLater();
        if (!Modal) {
            ADD_FAILURE() << "no modal dialog opened";
            return;
        }
        Act(Modal);
    });
    Timer->start(10);
}
