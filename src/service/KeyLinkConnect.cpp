/*
 * Keeps one outgoing key link alive on a thread that the constructor starts. Run connects, hands
 * the connection to Serve until that returns, waits and begins again. Mutex guards Stopping and
 * Current, through which Stop breaks into a served connection or a wait; connecting and serving
 * happen without the lock held.
 */
#include "service/KeyLinkConnect.h"

#include "config/LogFileUnit.h"
#include "handlers/KeyLinkStatus.h"
#include "platform/TcpClient.h"

#include <algorithm>

namespace {

constexpr auto FirstRetry = std::chrono::seconds(1), LongestRetry = std::chrono::seconds(30);
constexpr auto ConnectTimeout = std::chrono::seconds(5);
// How long the PMS has to start the link before this side does.
constexpr auto ListenFirst = std::chrono::seconds(3);

} // namespace

TKeyLinkClient::TKeyLinkClient(std::string AHostPort, TLogFile& ALog, TServe AServe)
    : HostPort(std::move(AHostPort)), Log(ALog), Serve(std::move(AServe)),
      Thread([this] { Run(); }) {}

TKeyLinkClient::~TKeyLinkClient() {
    Stop();
}

void TKeyLinkClient::Stop() {
    {
        std::lock_guard Lock(Mutex);
        Stopping = true;
        // Shut under the lock, so Run cannot clear Current and destroy the connection meanwhile.
        if (Current)
            Current->Shutdown();
    }
    Woken.notify_all();
    // The destructor calls Stop again after an explicit one; the thread is then no longer
    // joinable.
    if (Thread.joinable())
        Thread.join();
}

void TKeyLinkClient::Run() {
    std::string Host;
    int Port = 0;
    if (!SplitHostPort(HostPort, Host, Port)) {
        Log.Write("[SysOption] KeyLinkConnect=" + HostPort +
                  " 不是 主机:端口（如 192.168.1.20:5010 或 [fe80::1]:5010），钥匙接口未连接");
        return;
    }
    auto Retry = std::chrono::duration_cast<std::chrono::milliseconds>(FirstRetry);
    std::string LastFailure;
    for (;;) {
        {
            std::lock_guard Lock(Mutex);
            if (Stopping)
                return;
        }
        std::string Why;
        std::unique_ptr<TTcpConnection> Connection = ConnectTcp(Host, Port, ConnectTimeout, Why);
        if (Connection) {
            {
                std::lock_guard Lock(Mutex);
                // Stop may have come during ConnectTcp, when Current was null and nothing could be
                // shut. Checking and setting Current under one lock closes that gap.
                if (Stopping)
                    return;
                Current = Connection.get();
            }
            Log.Write("钥匙接口已连接 " + HostPort + "（" + Connection->Peer().ToString() + "）");
            KeyLinkStatus.Connected(HostPort);
            // Forgotten so that the same failure is logged again after a link that worked.
            LastFailure.clear();
            Retry = FirstRetry;
            Serve(*Connection, std::chrono::duration_cast<std::chrono::milliseconds>(ListenFirst));
            {
                std::lock_guard Lock(Mutex);
                Current = nullptr;
            }
            KeyLinkStatus.Disconnected("连接已结束");
            Log.Write("钥匙接口与 " + HostPort + " 的连接已结束，" +
                      std::to_string(Retry.count() / 1000) + " 秒后重新连接");
        } else {
            KeyLinkStatus.Disconnected("无法连接 " + HostPort);
            // Each change of the link's state is logged once, not each retry.
            if (Why != LastFailure)
                Log.Write("钥匙接口无法连接 " + Why + "；每隔至多 30 秒重试");
            LastFailure = Why;
        }
        std::unique_lock Lock(Mutex);
        if (Woken.wait_for(Lock, Retry, [this] { return Stopping; }))
            return;
        // Repeated failures wait 1, 2, 4, 8, 16 and then 30 s.
        Retry = std::min<std::chrono::milliseconds>(Retry * 2, LongestRetry);
    }
}
