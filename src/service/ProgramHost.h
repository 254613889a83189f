#pragma once

#include <functional>
#include <memory>
#include <string>

class TEncoderWorker;
class TLevelDoorlock;
class TRecordRetention;

// Start-up and shutdown of the door-lock interface, shared by the window program and
// velahostra-service. Creating it loads the options, names the log and opens the record store
// (a failure is only logged), publishing each as its documented global; StartEncoder creates the
// driver behind its encoder worker and initialises it; the destructor undoes all of it in reverse
// order, the driver's Finalize first. The two option objects live until the process ends.
class TProgramHost {
public:
    // Dir: where Option.ini, Client.mdb and the logs are; CodeDir: where the encoder library is.
    TProgramHost(const std::string& Dir, const std::string& CodeDir);
    ~TProgramHost();
    TProgramHost(const TProgramHost&) = delete;
    TProgramHost& operator=(const TProgramHost&) = delete;

    // ShowOptionForm: the lock option dialog, empty without a desktop. Publishes the worker as
    // Doorlock.
    void StartEncoder(std::function<void()> ShowOptionForm);
    // Finalizes the driver (waiting for a running call) and frees it; the destructor does it too.
    void StopEncoder();

private:
    const std::string CodeDir;
    std::unique_ptr<TLevelDoorlock> Driver;
    std::unique_ptr<TEncoderWorker> Encoder;
    std::unique_ptr<TRecordRetention> Retention; // only with a retention period or a ledger
};
