// The application side of a port's VirtualUART: moves bytes between the
// pseudo-terminal master and the UART, tells the UART when the application
// opened (Attach) or closed (Detach) the device, and, on ports that follow
// the application's settings, hands the UART the speed, stop bits and flow
// control the application set and its flushes. It owns its read buffer, the
// follow timer and the drain thread that serves the master when the UART
// refused the open; the master itself belongs to the PTYRedirector. Attach
// runs on the listener thread, Detach on any thread, NoteInitialSettings on
// the thread making the pty; the data path, the timer and OnSelect run on
// the port thread or the drain thread. The lock guards the descriptor, its
// registration, the drain flags and the follow state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/runtime/KtTimerManager.h"
#include "common/runtime/SelectManagerClient.h"
#include "common/runtime/UnixThread.h"
#include "daemon/ports/ApplicationSettingsFollower.h"
#include "daemon/ports/TerminalLineSettings.h"
#include "daemon/ports/VirtualUARTClient.h"

class PTYRedirector;
class VirtualUARTChannel;

class PTYDevice : public VirtualUARTClient, public KtTimerManager, public SelectManagerClient {
  public:
    static constexpr int kReadBufferSize = 16384;
    // While the port follows the application's settings, a change made
    // while the application writes nothing is looked for this often.
    static constexpr uint32_t kFollowPollMs = 50;

    // redirector, uart: non-owning back-references to the port that owns
    // this device; both outlive it.
    PTYDevice(PTYRedirector* redirector, VirtualUART* uart);
    ~PTYDevice() override;

    // The application opened the pseudo-terminal behind masterFd: serve it
    // and open the UART. True while the device holds the descriptor.
    bool Attach(int masterFd);
    // The master is going away: stop serving it and close the UART's side.
    // False when masterFd is not the attached master.
    bool Detach(int masterFd);
    // Ends the drain thread and waits for it; for the owner's teardown.
    void StopDrain();
    // A fresh pseudo-terminal behind masterFd, not yet published: what its
    // terminal settings are before any application can change them.
    void NoteInitialSettings(int masterFd);

    // VirtualUARTClient: data, and the answer to the open.
    int ReceiveData(const uint8_t* bytes, int length) override;
    int Transmit(int reason) override;
    void OpenComplete(int status) override;
    // Settings reach the UART through FollowApplication, never through
    // these; lines come from the configuration.
    void SetBaudRate(int) override {}
    void SetFraming(int, int, int) override {}
    void PurgeReceive() override {}
    void PurgeTransmit() override {}
    void SetModemControl(unsigned, unsigned) override {}
    void ReportLineErrors(unsigned) override {}
    void SetFlowControl(unsigned) override {}
    bool OpenDevice(VirtualUART*) override { return true; }
    bool CloseDevice(VirtualUART*) override { return true; }
    void Unbind() override {}

    void OnSelect(int fd, int events) override;
    void OnTimer(KtTimerHandle timer, void* argument) override;

    // State, for the owner and tests.
    int GetFd();
    bool IsOpenPending() const { return openPending_.load(); }
    bool IsDraining();
    bool IsFollowing();
    VirtualUARTChannel* GetChannel() const { return channel_.load(); }

  private:
    static void* DrainEntry(void* parameter);
    void RunDrain();
    bool DrainShouldRun();
    // Called with lock_ held.
    void StartDrain();
    void WakeLoop() { GetTimerGroup()->GetEvent().Signal(); }
    // Called with lock_ held: the groups of line settings the application
    // changed since the last look (one ioctl), 0 when not following.
    unsigned LookForNewSettings(TerminalLineSettings* now);
    // Without lock_: hands a change to the UART.
    void FollowSettings();

    PTYRedirector* redirector_;  // non-owning: the owner
    VirtualUART* uart_;          // non-owning: the owner's UART
    std::recursive_mutex lock_;
    int fd_ = -1;
    std::atomic<bool> openPending_{false};
    // Guarded by lock_: the drain loop should run / is still in its loop.
    bool drainRunning_ = false;
    bool drainActive_ = false;
    std::atomic<VirtualUARTChannel*> channel_{nullptr};  // non-owning: the UART's toDevice
    // Touched only by the thread that serves the master.
    uint8_t readBuffer_[kReadBufferSize];
    int buffered_ = 0;
    int cursor_ = 0;
    bool busy_ = false;
    UnixThread drainThread_;
    // Guarded by lock_: the application's line settings, when the port
    // follows them.
    TerminalLineSettings initialSettings_;
    ApplicationSettingsFollower follower_;
    KtTimerHandle followTimer_ = nullptr;
    // The master is in packet mode (only while following).
    bool packetMode_ = false;
};
