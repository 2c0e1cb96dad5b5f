// A Hayes-style modem on a port's network side: command mode and online
// mode, dialling and answering through a Telnet data pump, result codes,
// the modem signals it presents to the application, ringing and the
// standard S-registers. It owns its pump, its AT parser and its timers (all
// on the port's group) and shares its lock with the pump. Runs on the port
// thread, except OpenDevice (the thread of the application's open).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/modem/ATParser.h"
#include "daemon/modem/ATParserClient.h"
#include "daemon/redirect/VirtualDCEDevice.h"
#include "daemon/telnet/DataPumpClient.h"
#include "daemon/telnet/TelnetDataPump.h"

class SelectManager;

class ATModem : public VirtualDCEDevice, public ATParserClient, public DataPumpClient {
  public:
    static constexpr int kRingSize = 4096;
    static constexpr uint32_t kPulseMs = 250;
    static constexpr uint32_t kResumeMs = 1750;
    static constexpr uint32_t kRingPostponeMs = 7000;
    // Modem signals given to the port.
    static constexpr unsigned kBreakSignal = 0x04;
    static constexpr unsigned kCTS = 0x08;
    static constexpr unsigned kDCD = 0x10;
    static constexpr unsigned kDSR = 0x20;
    static constexpr unsigned kRI = 0x40;

    // uart: non-owning (may be null: a modem without a port, for tests);
    // registry: where the pump registers its listening port (may be null).
    ATModem(VirtualUART* uart, KtTimerGroup* group, SelectManager* manager,
            InboundCallRegistry* registry);
    ~ATModem() override;

    // VirtualUARTClient: the application side.
    int ReceiveData(const uint8_t* bytes, int length) override;
    void ReportLineErrors(unsigned bits) override;
    void SetFlowControl(unsigned flow) override;
    void SetBaudRate(int baud) override;
    void SetFraming(int dataBits, int parity, int stopBits) override;
    bool OpenDevice(VirtualUART* uart) override;
    bool CloseDevice(VirtualUART* uart) override;
    void SetBreak(int on, unsigned mask) override;
    void SetDTR(int on) override;
    void SetRTS(int on) override;
    int PushToDriver() override;

    // ATParserClient.
    int SetOnlineEcho(bool on) override;
    int Identify(int n) override;
    int SetW(int n) override;
    int SetX(int n) override;
    int SetQ(int n) override;
    int SetAndI(int n) override;
    int Hook(int n) override;
    int SetK(int n) override;
    int GoOnline(int n) override;
    int ResetProfile(int n) override;
    int SetDcdMode(int n) override;
    int SetDtrMode(int n) override;
    int FactoryDefaults() override;
    int SetDsrMode(int n) override;
    int ShowProfile(int n) override;
    int ListRegisters() override;
    int SetRegister(int number, int value, const char** cursor) override;
    int GetRegister(int number, int* value, const char** cursor) override;
    int Dial(const char* rest) override;
    int Answer() override;
    void WriteToPort(const uint8_t* bytes, int length) override;
    uint32_t OutputPace() override;
    void EscapeDetected() override;
    bool PortOutputEmpty() override;

    // DataPumpClient.
    void SetReady(int on) override;
    const char* GetPortName() override;
    void OnLineUp(int kind, int rate, int rate2) override;
    void OnProtocol(int value) override;
    void OnCompression(int value) override;
    void OnBreakReceived() override;
    void OnLineErrors(unsigned bits) override;
    void OnModemStatus(unsigned values, unsigned mask) override;
    void OnComPortControl(int supported) override;
    void OnRing() override;
    void OnRingEnd(int state) override;
    void OnConnected() override;
    void OnError(int errorClass, int severity, const char* text) override;
    void OnDisconnected(int status) override;
    void OnConnectResult(int result, uint32_t peerAddress, uint16_t peerPort) override;
    void OnNetworkData() override;
    void OnNetworkWritable() override;
    void Trace(const char* text) override;

    void OnTimer(KtTimerHandle timer, void* argument) override;

    bool InCommandMode() const { return commandMode_; }
    ATParser& Parser() { return parser_; }
    TelnetDataPump& Pump() { return *pump_; }

    // The CONNECT and CARRIER result codes for a rate.
    static int ConnectCode(int rate, int carrierType);
    static int CarrierCode(int rate, int carrierType);

  protected:
    int ReadNetwork(uint8_t* buffer, int size) override;
    // Writes "text" framed by line ends, through the paced output.
    void WriteLine(const std::string& text);
    // Registers and report lines the derived modem adds; false for a
    // register it does not know.
    virtual bool SetExtraRegister(int number, int value, const char** cursor, int* result);
    virtual bool GetExtraRegister(int number, int* value, const char** cursor, int* result);
    virtual void ShowExtraProfile() {}
    virtual void ResetExtraSettings() {}
    // Whether failure texts are shown before the result.
    virtual bool ShowFailureText() { return false; }
    virtual uint32_t Pace() { return 0; }

    std::unique_ptr<TelnetDataPump> pump_;
    ATParser parser_;

  private:
    void ResetDefaults();
    void StopTimers();
    // Leaves command mode and resumes the network-to-port flow.
    void EnterOnlineMode();
    // Picks up a ringing call (ATA, or the ring that reaches S0).
    void AnswerCall();
    void ClearConnection();
    void CancelDial();
    void Failure(int severity, const char* text);
    void WriteConnect();
    void WriteCarrier();
    void DropLinesAfterCall();
    int WriteOnline(const uint8_t* bytes, int length);
    void EchoToPort(const uint8_t* bytes, int length);
    void Pulse(unsigned signal, KtTimerHandle* timer);
    bool CallActive() const;
    bool Dialling() const;
    bool Online() const;
    bool FlowAllowed() const;

    int ringCount_ = 0;
    bool commandMode_ = true;
    bool cancelled_ = false;
    bool stayInCommandMode_ = false;
    bool dialling_ = false;  // inside the pump's Dial
    bool dialReported_ = false;
    bool pushing_ = false;
    int dtr_ = -1;
    int s0_ = 0;
    int s95_ = 0;
    bool onlineEcho_ = false;
    int quietMode_ = 0;
    int wMode_ = 0;
    int xLevel_ = 4;
    int dcdMode_ = 1;
    int dtrMode_ = 0;
    int dsrMode_ = 0;
    int flowStrip_ = 0;
    int dteRate_ = 0;
    int carrierType_ = 0;
    int carrierRate_ = 0;
    int protocol_ = 0;
    int compression_ = 0;

    KtTimerHandle riPulseTimer_ = nullptr;
    KtTimerHandle breakPulseTimer_ = nullptr;
    KtTimerHandle resumeTimer_ = nullptr;
    KtTimerHandle inputTimer_ = nullptr;

    uint8_t rxStorage_[kRingSize];
    uint8_t txStorage_[256];
};
