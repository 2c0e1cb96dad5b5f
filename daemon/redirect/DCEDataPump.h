// The data pump of a redirected port: a Telnet data pump that also answers
// the server's login and password prompts, waits for the COM port control
// negotiation, watches a COM port control connection with keep-alive
// queries, and forwards the port's line settings to the server while COM
// port control is in force. It owns its prompt matchers, its COM port
// controller and its timers; the client (the redirector) and the lock are
// the owner's. Everything runs on the port thread under the owner's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/redirect/PromptMatcher.h"
#include "daemon/telnet/COMPortController.h"
#include "daemon/telnet/TelnetDataPump.h"

class DCEDataPump : public TelnetDataPump, public COMPortController::Owner {
  public:
    static constexpr size_t kMaxCredential = 63;
    static constexpr size_t kMaxTerminator = 7;
    static constexpr uint32_t kTerminatorDelayMs = 150;
    static constexpr uint32_t kLoginDoneDelayMs = 350;
    static constexpr uint32_t kNegotiationWatchMs = 30000;
    // The user name sent this many times means the server keeps asking.
    static constexpr int kMaxLoginAttempts = 4;

    DCEDataPump(DataPumpClient* client, std::recursive_mutex* lock, KtTimerGroup* group,
                SelectManager* manager, TCPDataServerFactory* factory,
                InboundCallRegistry* registry);
    ~DCEDataPump() override;

    // Appends matchers from two "|"-separated lists.
    void SetPrompts(const char* loginList, const char* passwordList);
    // Null for either clears both.
    void SetCredentials(const char* user, const char* password);
    // Empty or null: a single LF.
    void SetTerminator(const char* text);

    void ResetSettings() override;
    int WriteNetwork(const char* data, uint16_t length) override;
    int ReadNetwork(char* buffer, uint16_t size) override;
    void SendBreak(bool on) override;
    void SetBaudRate(int rate) override;
    void SetLineFormat(int dataBits, int parity, int stopBits) override;
    void SetFlowControl(unsigned flowBits);
    void SetDtr(bool on);
    void SetRts(bool on);
    void PurgeReceive();
    void PurgeTransmit();

    // COMPortController::Owner.
    void OnComPortNegotiated(bool supported) override;
    void SetFlowSuspended(bool suspended) override;

    COMPortController& Controller() { return controller_; }
    bool LoginActive() const { return loginActive_; }
    int LoginCount() const { return loginCount_; }
    bool ComPortNegotiated() const { return comPortNegotiated_; }

    void OnTimer(KtTimerHandle timer, void* argument) override;

  protected:
    void GoOnline() override;
    void RunInitialNegotiation() override;
    void BeforeDisconnected() override;
    void OnNetworkReadable() override;

  private:
    int LoginRead(char* buffer, uint16_t size);
    bool StepPrompts(std::vector<PromptMatcher>* matchers, char c);
    void ResetMatchers();
    void ReportConnected();
    void Resume();
    void OnKeepAliveTimer();
    void StopConnectionTimers();

    COMPortController controller_;
    std::vector<PromptMatcher> loginPrompts_;
    std::vector<PromptMatcher> passwordPrompts_;
    std::string userName_;
    std::string password_;
    std::string terminator_ = "\n";
    bool authEnabled_ = false;
    bool loginActive_ = false;
    int loginCount_ = 0;
    // After the terminator of a user name: the password prompt comes next.
    bool passwordExpected_ = false;
    bool comPortNegotiated_ = false;
    int ignoreNegotiation_ = 0;
    uint32_t keepAliveInterval_ = 60000;
    uint32_t keepAliveWatch_ = 30000;
    uint32_t lastActivity_ = 0;
    unsigned flowBits_ = 0;
    bool dtr_ = false;
    bool rts_ = false;

    KtTimerHandle terminatorTimer_ = nullptr;
    KtTimerHandle loginDoneTimer_ = nullptr;
    KtTimerHandle negotiationWatchTimer_ = nullptr;
    KtTimerHandle keepAliveTimer_ = nullptr;
    KtTimerHandle keepAliveWatchTimer_ = nullptr;
};
