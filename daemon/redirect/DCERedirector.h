// The network side of one redirected port: when the application opens the
// port it reads the port's settings, dials the device server (or listens for
// it), reconnects with a growing back-off, carries data both ways in blocks
// with flow control per direction, turns the application's modem control
// into pump commands and presents emulated DSR, DCD and CTS. It owns its
// DCEDataPump (whose client it is and which shares its lock), its rings'
// storage (the receive ring's only while the port is open) and its timers
// on the port's group. OpenDevice and ReopenDevice come from the thread of
// the application's open; everything else runs on the port thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/redirect/DCEDataPump.h"
#include "daemon/redirect/DCERedirHeapObject.h"
#include "daemon/redirect/VirtualDCEDevice.h"
#include "daemon/telnet/DataPumpClient.h"

class DCERedirector : public DCERedirHeapObject, public VirtualDCEDevice, public DataPumpClient {
  public:
    // Emulation types of DSR, DCD and CTS.
    enum Emulation {
        kFollowServer = -1,
        kAlwaysLow = 0,
        kAlwaysHigh = 1,
        kTrackConnection = 2,
    };
    // emulationSelect bits: which emulation type keys are read.
    static constexpr int kSelectDSR = 0x02;
    static constexpr int kSelectDCD = 0x04;
    static constexpr int kSelectCTS = 0x08;

    static constexpr uint32_t kFirstRetryMs = 10;
    static constexpr int kFirstBackOffMs = 1000;
    // A smaller cap would turn retrying into a busy loop.
    static constexpr int kMinMaxReconnectDelayMs = 100;
    static constexpr int kDefaultMaxReconnectDelayMs = 30000;
    static constexpr int kDefaultReconnectLatencyMs = 1000;
    static constexpr uint32_t kPulseMs = 500;
    static constexpr uint32_t kLineErrorMs = 150;
    static constexpr uint32_t kBreakMs = 250;
    static constexpr uint32_t kDtrGuardMs = 4000;
    static constexpr int kMaxWrite = 32768;
    // Network data buffered for the application side, and the block moved
    // per read or write: large enough that bulk data costs few system calls.
    static constexpr int kRingSize = 65536;
    static constexpr int kTransferSize = 16384;
    // Reading from the network resumes once the application side has taken
    // the buffered data down to this.
    static constexpr unsigned kResumeLevel = 127;

    // uart: non-owning, the device attaches at once. registry: where an
    // incoming port is listened on (non-owning, may be null).
    DCERedirector(VirtualUART* uart, SelectManager* manager, InboundCallRegistry* registry);
    ~DCERedirector() override;

    // VirtualUARTClient / VirtualDCEDevice.
    int ReceiveData(const uint8_t* bytes, int length) override;
    bool OpenDevice(VirtualUART* uart) override;
    bool CloseDevice(VirtualUART* uart) override;
    bool ReopenDevice(VirtualUART* uart) override;
    bool WantsDeferredOpen() override;
    bool SupportsCredentials() override { return true; }
    void SetBaudRate(int baud) override;
    void SetFraming(int dataBits, int parity, int stopBits) override;
    void SetFlowControl(unsigned flow) override;
    void ReportLineErrors(unsigned) override {}
    void PurgeReceive() override;
    void PurgeTransmit() override;
    void SetBreak(int on, unsigned mask) override;
    void SetDTR(int on) override;
    void SetRTS(int on) override;
    int PushToDriver() override;
    void ResetSettings();

    // DataPumpClient.
    void SetReady(int on) override;
    const char* GetPortName() override;
    void OnLineUp(int kind, int rate, int rate2) override;
    void OnProtocol(int) override {}
    void OnCompression(int) override {}
    void OnBreakReceived() override;
    void OnLineErrors(unsigned bits) override;
    void OnModemStatus(unsigned values, unsigned mask) override;
    void OnComPortControl(int supported) override;
    void OnRing() override;
    void OnRingEnd(int) override {}
    void OnConnected() override;
    void OnError(int errorClass, int severity, const char* text) override;
    void OnDisconnected(int status) override;
    void OnConnectResult(int result, uint32_t peerAddress, uint16_t peerPort) override;
    void OnNetworkData() override;
    void OnNetworkWritable() override;
    void Trace(const char* text) override;

    void OnTimer(KtTimerHandle timer, void* argument) override;

    DCEDataPump& Pump() { return pump_; }
    // For tests.
    int ReconnectDelay();
    bool ReconnectPending();
    int MaxReconnectDelay();

  protected:
    int ReadNetwork(uint8_t* buffer, int size) override;

  private:
    void TraceF(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ReadSettings(VirtualUART* uart);
    void ApplyEmulation(int type, unsigned line, const char* name);
    void ReadCredentials(const std::string& port);
    void OnConnectionLost(int status, bool errorReport, const char* text);
    void Listen();
    void SetTrackedLines(bool up);
    void StartDtrGuard();
    void OnConnectTimer();
    void OnReconnectTimer();
    void OnDtrTimer();
    void OnPulseTimer();
    // Network to application: buffered data first, then blocks read from
    // the network straight to the channel, the rest into the ring.
    void ReceiveFromServer();
    void ReportStatus(int status);
    bool HasTimer(KtTimerHandle timer) const { return timer != nullptr; }
    void StopAll();
    // With the lock held. The receive ring and the transfer block come with
    // the port's open and go with its close, as do the Telnet engine's
    // queues, which it makes at their first use (a reopen within the close
    // delay keeps them all): an idle port holds no data buffer. False when
    // out of memory.
    bool AllocateBuffers();
    void ReleaseBuffers();

    DCEDataPump pump_;
    std::string serverList_;

    bool dtrEmulation_ = false;
    int emulationSelect_ = 0;
    int dsrEmulation_ = kFollowServer;
    int dcdEmulation_ = kFollowServer;
    int ctsEmulation_ = kFollowServer;
    bool autoReconnect_ = false;
    int maxReconnectDelay_ = kDefaultMaxReconnectDelayMs;
    int reconnectLatency_ = kDefaultReconnectLatencyMs;
    bool forceThrottle_ = false;
    int incomingPort_ = 0;
    bool outbound_ = false;

    int reconnectDelay_ = 0;
    bool reconnectPending_ = false;
    bool connecting_ = false;
    bool closing_ = false;
    bool lineErrorEmulation_ = false;
    bool comPortControl_ = false;
    uint32_t lastSendTime_ = 0;
    int dtrDropState_ = 0;
    int pulseState_ = 0;
    // Reading from the network stopped because the ring was full.
    bool networkStalled_ = false;
    bool receiving_ = false;
    // The current loss of the connection has been acted on.
    bool lossHandled_ = false;
    // DTR as last applied, to see it drop.
    bool dtrLine_ = false;

    KtTimerHandle connectTimer_ = nullptr;
    KtTimerHandle reconnectTimer_ = nullptr;
    KtTimerHandle latencyTimer_ = nullptr;
    KtTimerHandle dtrTimer_ = nullptr;
    KtTimerHandle pulseTimer_ = nullptr;
    KtTimerHandle breakTimer_ = nullptr;
    KtTimerHandle lineErrorTimer_ = nullptr;

    uint8_t txStorage_[512];
    // The receive ring's storage followed by the transfer block, in one
    // allocation; null while the port is not open.
    std::unique_ptr<uint8_t[]> buffers_;
    uint8_t* transfer_ = nullptr;  // within buffers_
};
