// The data pump of one outgoing or answered TCP connection, raw or
// Telnet-framed: it turns a dial string into a connection, negotiates the
// initial Telnet options, carries data between the port side and the
// network, sends breaks, re-negotiates BINARY when the data format changes,
// registers a listening port for answering, and reports every outcome to its
// client with fixed texts. It owns its Telnet engine (and through it the
// socket), the terminal-type and terminal-speed handlers and its timers; the
// client, the lock and the inbound-call registry are the owner's. Everything
// runs on the port thread under the owner's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "common/runtime/TCPDataClient.h"
#include "daemon/telnet/DataPump.h"
#include "daemon/telnet/InboundCallRegistry.h"
#include "daemon/telnet/Telnet.h"
#include "daemon/telnet/TerminalSpeed.h"
#include "daemon/telnet/TerminalType.h"

class LinuxSocket;
class SelectManager;
class TCPDataServerFactory;

class TelnetDataPump : public TCPDataClient, public DataPump {
  public:
    static constexpr uint32_t kSettleDelayMs = 250;

    // Defaults of the settings.
    static constexpr int kDefaultTelnetMode = 2;
    static constexpr int kDefaultEchoFlags = 1;
    static constexpr int kDefaultCRMode = 3;
    static constexpr int kDefaultBreakCommand = 243;
    static constexpr uint16_t kDefaultPort = 23;

    // echoFlags bits.
    static constexpr int ECHO_ASK_SERVER = 1;  // DO ECHO
    static constexpr int ECHO_OFFER = 2;       // WILL ECHO
    static constexpr int ECHO_NEVER = 4;       // never echo received data back

    // factory: makes the socket under the engine (null: plain sockets).
    // registry: where listening ports are registered (null: none possible).
    TelnetDataPump(DataPumpClient* client, std::recursive_mutex* lock, KtTimerGroup* group,
                   SelectManager* manager, TCPDataServerFactory* factory,
                   InboundCallRegistry* registry);
    ~TelnetDataPump() override;

    // Starts a connection; false only for a malformed dial string.
    virtual bool Dial(const char* dialString);
    // Accepts a ringing call.
    virtual void Answer();
    void Hangup() override;
    void ResetSettings() override;
    // Port to network: accepted only while Online.
    virtual int WriteNetwork(const char* data, uint16_t length);
    // Network to port: only while Online.
    virtual int ReadNetwork(char* buffer, uint16_t size);
    virtual void SendBreak(bool on);
    virtual void SetLineFormat(int dataBits, int parity, int stopBits);
    virtual void SetBaudRate(int rate);
    void GetPeerAddress(uint32_t* address, uint16_t* port) const;

    // Setters return false for a value out of range and change nothing.
    bool SetTelnetMode(int mode);
    bool SetBinaryMode(int mode);
    bool SetEchoFlags(int flags);
    bool SetCRMode(int mode);
    bool SetBreakCommand(int command);
    // Also false when the port cannot be listened on.
    bool SetListenPort(int port);
    // Stops answering on the listening port but keeps it set: the next
    // Hangup, Dial or SetListenPort registers it again. Does nothing while
    // the socket is in use (a call being made, ringing or up).
    void StopListening();
    bool SetDefaultPort(int port);
    bool SetNoDelay(int on);
    bool SetCRPauseDelay(int ms);
    void SetModemFlag(bool on) { modemFlag_ = on; }
    void SetTerminalType(const char* text);
    void SetTerminalTypeIndex(uint32_t number);

    int GetTelnetMode() const { return telnetMode_; }
    int GetBinaryMode() const { return binaryMode_; }
    int GetEchoFlags() const { return echoFlags_; }
    int GetCRMode() const { return crMode_; }
    int GetBreakCommand() const { return breakCommand_; }
    int GetListenPort() const { return listenPort_; }
    int GetDefaultPort() const { return defaultPort_; }
    int GetNoDelay() const { return noDelay_; }
    int GetCRPauseDelay() const { return crPauseDelay_; }
    bool GetModemFlag() const { return modemFlag_; }
    // The terminal type offered to the peer: the text when one is set, else
    // the number in decimal.
    std::string GetTerminalType();
    bool IsAnswerMode() const { return answerMode_; }
    bool ConnectResultPending() const { return connectResultTimer_ != nullptr; }
    bool IsSocketConnecting();

    // The TLS requests of the modem. No connection has a TLS layer, so the
    // answers are fixed: a query gives one of these forms, a set is
    // accepted (true, nothing changes) or refused.
    struct TLSAnswer {
        enum Form {
            Text,        // `text` as the value
            EmptyLine,   // only a line end
            EmptyValue,  // an empty value
            Silent,      // nothing written
        };
        Form form;
        const char* text;
    };
    static TLSAnswer QueryTLS(const std::string& setting);
    static bool SetTLS(const std::string& setting, const std::string& value);

    Telnet& Engine() { return telnet_; }
    // True when Telnet framing applies to the current connection.
    bool TelnetApplies() const;

    // TCPDataClient: events from the engine.
    void OnWritable() override;
    void OnReadable() override;
    void OnError(const char* text) override;
    void OnClose(int reason) override;
    void OnConnect(int result, const IPAddress* remote, uint16_t port) override;

    void OnTimer(KtTimerHandle timer, void* argument) override;

  protected:
    // Going Online once the connection (dialled or answered) is up.
    virtual void GoOnline();
    // The options requested when a Telnet connection comes up, in one write.
    virtual void RunInitialNegotiation();
    // Called before the disconnected handling, so a derived pump can stop
    // what belongs to the connection.
    virtual void BeforeDisconnected() {}
    // A readable event arrived (before the client hears of it).
    virtual void OnNetworkReadable() {}
    // Closes the connection and runs the disconnected handling with
    // `reason`: the client hears OnError(reason, 0, "") and
    // OnDisconnected(reason).
    void Disconnect(int reason);
    void DisconnectedHandling(int reason);
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ArmSocketEvents();
    bool IsOnline() const { return GetState() == Online; }
    // Every read of received data from the engine goes through here. Input
    // the engine keeps behind a command is not reported by the socket
    // again, so a reader that stops while some is kept is called back on
    // the next pass of the loop (as for a readable socket).
    int ReadEngine(char* buffer, uint16_t size);
    // The engine could not get its blocks (out of memory): the socket's
    // data can be neither taken nor sent, and a loop that is told again and
    // again that it is there would spin, so the connection is dropped at
    // the next pass and the client's usual handling of a lost connection
    // (its back-off) takes over. Returns 0, what the reader or writer
    // takes as "nothing now".
    int DropForLackOfMemory();

    Telnet telnet_;

  private:
    void ApplyTelnetMode();
    void NegotiateBinary(bool on);
    bool WantsBinary(int mode, int dataBits) const;
    void DeliverConnectResult();
    void ReportConnectFailure(int code);
    void CarryOutPendingListen();
    int RegisterListen(uint16_t port);
    LinuxSocket* Socket();

    InboundCallRegistry* registry_;  // non-owning; may be null
    TerminalSpeed terminalSpeed_;
    TerminalType terminalType_;

    int telnetMode_ = kDefaultTelnetMode;
    int binaryMode_ = 0;
    int echoFlags_ = kDefaultEchoFlags;
    int crMode_ = kDefaultCRMode;
    int breakCommand_ = kDefaultBreakCommand;
    int listenPort_ = 0;
    int defaultPort_ = kDefaultPort;
    int noDelay_ = 1;
    int crPauseDelay_ = 0;
    bool modemFlag_ = false;

    bool answerMode_ = false;
    bool listenPending_ = false;
    int pendingListenPort_ = 0;
    uint32_t peerAddress_ = 0;
    uint16_t peerPort_ = 0;
    int connectResult_ = 0;
    KtTimerHandle connectResultTimer_ = nullptr;
    KtTimerHandle settleTimer_ = nullptr;
    KtTimerHandle crPauseTimer_ = nullptr;
    KtTimerHandle keptInputTimer_ = nullptr;
    KtTimerHandle noMemoryTimer_ = nullptr;
};
