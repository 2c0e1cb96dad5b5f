/*
 * Connects a redirected port through a Telnet server and hides that server's login behind the
 * port. GoOnline decides whether a login runs. While it does, ReadNetwork sends every server byte
 * to LoginRead, which feeds the prompt matchers and answers a match with the user name or
 * password. The terminator timer then sends the terminator, and the login-done timer ends the
 * login. The connection is reported as up once both the login and the COM port negotiation are
 * finished, or once the negotiation is not being waited for. The negotiation watch timer hangs up
 * if that has not happened in time.
 */
#include "daemon/redirect/DCEDataPump.h"

#include <cstring>

#include "common/config/PortSettings.h"
#include "common/runtime/ClockSource.h"
#include "common/runtime/SocketError.h"
#include "daemon/ports/PortStatus.h"
#include "daemon/ports/UARTBits.h"
#include "daemon/telnet/DataPumpClient.h"

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

// Copies at most max characters and stops at the first NUL, so text need not be terminated within
// max: Cut("abcdef", 3) gives "abc".
std::string Cut(const char* text, size_t max) {
    size_t n = strnlen(text, max);
    return std::string(text, n);
}

}  // namespace

// The controller works through this pump's Telnet engine, calls back into this pump as its owner
// and reports to the same client.
DCEDataPump::DCEDataPump(DataPumpClient* client, std::recursive_mutex* lock, KtTimerGroup* group,
                         SelectManager* manager, TCPDataServerFactory* factory,
                         InboundCallRegistry* registry)
    : TelnetDataPump(client, lock, group, manager, factory, registry),
      controller_(&telnet_, this, client) {}

// This and StopConnectionTimers together cover all five timers this class arms, stopped under the
// lock.
DCEDataPump::~DCEDataPump() {
    Hold hold(Mutex());
    StopTimer(&negotiationWatchTimer_);
    StopConnectionTimers();
}

// The negotiation watch timer is left out; callers stop it on their own.
void DCEDataPump::StopConnectionTimers() {
    StopTimer(&terminatorTimer_);
    StopTimer(&loginDoneTimer_);
    StopTimer(&keepAliveTimer_);
    StopTimer(&keepAliveWatchTimer_);
}

void DCEDataPump::ResetSettings() {
    Hold hold(Mutex());
    TelnetDataPump::ResetSettings();
    StopTimer(&negotiationWatchTimer_);
    SetCRMode(0);
    PortSettings general = PortSettings::General();
    SetModemFlag(general.Number(ConfigKeys::kUpdateRouteTable) != 0);
    controller_.SetReportCts(general.Number(ConfigKeys::kReportCTS) != 0);
    // A nonzero value lets GoOnline and the login-done timer report the connection without waiting
    // for COM port negotiation.
    ignoreNegotiation_ = general.Number(ConfigKeys::kIgnore2217Negotiation);
    StopConnectionTimers();
    loginCount_ = 0;
    authEnabled_ = false;
    loginActive_ = false;
    passwordExpected_ = false;
    userName_.clear();
    password_.clear();
    terminator_ = "\n";
    lastActivity_ = 0;
    // Negative values read as off rather than as years.
    int interval = general.Number(ConfigKeys::kCPCKeepAliveTimer);
    int watch = general.Number(ConfigKeys::kCPCKeepAliveWatch);
    // For example, -5 or 0 gives 0, and OnComPortNegotiated then never starts the keep-alive
    // timer; a watch of 0 means no watch timer is armed.
    keepAliveInterval_ = interval > 0 ? static_cast<uint32_t>(interval) : 0;
    keepAliveWatch_ = watch > 0 ? static_cast<uint32_t>(watch) : 0;
    loginPrompts_.clear();
    passwordPrompts_.clear();
    comPortNegotiated_ = false;
}

// Matchers are only ever added here; repeated calls accumulate, and only ResetSettings clears
// them.
void DCEDataPump::SetPrompts(const char* loginList, const char* passwordList) {
    Hold hold(Mutex());
    PromptMatcher::AppendList(&loginPrompts_, loginList);
    PromptMatcher::AppendList(&passwordPrompts_, passwordList);
}

void DCEDataPump::SetCredentials(const char* user, const char* password) {
    Hold hold(Mutex());
    userName_.clear();
    password_.clear();
    authEnabled_ = false;
    if (user == nullptr || password == nullptr) {
        return;
    }
    userName_ = Cut(user, kMaxCredential);
    password_ = Cut(password, kMaxCredential);
    // A user name alone is enough to enable authentication; the empty credential is simply never
    // sent.
    authEnabled_ = !userName_.empty() || !password_.empty();
    if (!authEnabled_) {
        Trace("No username and password specified");
    }
}

void DCEDataPump::SetTerminator(const char* text) {
    Hold hold(Mutex());
    // For example, "\r\n" is kept as given, while a terminator longer than seven characters is cut
    // to seven.
    terminator_ = text != nullptr && text[0] != '\0' ? Cut(text, kMaxTerminator) : "\n";
}

void DCEDataPump::RunInitialNegotiation() {
    TelnetDataPump::RunInitialNegotiation();
    if (!TelnetApplies()) {
        return;
    }
    // IAC doubling inside subnegotiations stays on: a server reads IAC IAC
    // as one data byte and a single IAC before SE as the end of the
    // command, so a 0xFF in a value (a mask, a baud rate) must go doubled.
    telnet_.RequestWill(COMPortCodec::kOption);
    // The COM port option is offered in both directions and only when Telnet applies; the
    // controller reports the outcome through OnComPortNegotiated.
    telnet_.RequestDo(COMPortCodec::kOption);
}

void DCEDataPump::GoOnline() {
    comPortNegotiated_ = false;
    telnet_.SetNoDelay(GetNoDelay());
    RunInitialNegotiation();
    telnet_.SetKeepAlive(1);

    // A credential counts only if it has prompts to match: a user name with no login prompts and
    // no password leaves the login off.
    bool userPrompt = !userName_.empty() && !loginPrompts_.empty();
    bool passwordPrompt = !password_.empty() && !passwordPrompts_.empty();
    loginActive_ = authEnabled_ && (userPrompt || passwordPrompt);
    if (loginActive_) {
        loginCount_ = 0;
        passwordExpected_ = false;
        Trace("Waiting to authenticate to server");
        ResetMatchers();
    }

    SetState(Online);
    client_->OnLineUp(TelnetApplies() ? 21 : 1, baudRate_, baudRate_);
    // When a login or the negotiation must finish first, OnConnected is deferred to
    // ReportConnected and guarded by the 30 s watch.
    if (loginActive_ || (ignoreNegotiation_ == 0 && TelnetApplies())) {
        StartTimer(&negotiationWatchTimer_, kNegotiationWatchMs);
    } else {
        client_->OnConnected();
    }
    ArmSocketEvents();
}

void DCEDataPump::ResetMatchers() {
    for (PromptMatcher& m : loginPrompts_) {
        m.Reset();
    }
    for (PromptMatcher& m : passwordPrompts_) {
        m.Reset();
    }
}

bool DCEDataPump::StepPrompts(std::vector<PromptMatcher>* matchers, char c) {
    bool matched = false;
    for (PromptMatcher& m : *matchers) {
        // Step runs before the ||, so every matcher sees every byte even after one has matched,
        // and none falls out of step with the stream.
        matched = m.Step(c) || matched;
    }
    return matched;
}

// While the login runs, everything the server sends is looked at here and
// nothing reaches the port.
int DCEDataPump::LoginRead(char* buffer, uint16_t size) {
    int n = ReadEngine(buffer, size);
    if (n <= 0) {
        return n;
    }
    bool sent = false;
    bool expectPassword = false;
    // Scanning stops at the first match, and the rest of this buffer is dropped. Password prompts
    // are tested first, so a byte that completes both kinds of prompt sends the password.
    for (int i = 0; i < n && !sent; ++i) {
        char c = buffer[i];
        if (!password_.empty() && StepPrompts(&passwordPrompts_, c)) {
            Trace("Sent password to server");
            telnet_.Write(password_.data(), static_cast<uint16_t>(password_.size()));
            sent = true;
        } else if (!userName_.empty() && StepPrompts(&loginPrompts_, c)) {
            ++loginCount_;
            Trace("Sent username to server");
            telnet_.Write(userName_.data(), static_cast<uint16_t>(userName_.size()));
            expectPassword = !password_.empty() && !passwordPrompts_.empty();
            sent = true;
        }
    }
    if (sent) {
        passwordExpected_ = expectPassword;
        StartTimer(&terminatorTimer_, kTerminatorDelayMs);
        ResetMatchers();
        // The count rises before this test, so the fifth user name sent (5 > 4) ends the session
        // as rejected.
        if (loginCount_ > kMaxLoginAttempts) {
            // A server that keeps asking has refused the credentials: hang
            // up first, so the port does not hold data for a dead session,
            // then report.
            StopTimer(&terminatorTimer_);
            loginActive_ = false;
            Disconnect(UART_STATUS_LOGIN_REJECTED);
        }
    }
    // Zero in every case: nothing read during the login is passed on to the port.
    return 0;
}

int DCEDataPump::ReadNetwork(char* buffer, uint16_t size) {
    Hold hold(Mutex());
    if (loginActive_ && IsOnline()) {
        return LoginRead(buffer, size);
    }
    // While a purge confirmation is awaited, server data is read and discarded.
    if (controller_.PurgePending() && IsOnline()) {
        // Within one read the engine handles commands before the data it
        // returns, so data read in the same pass as the confirmation was
        // sent after the server purged: it is kept.
        int n = ReadEngine(buffer, size);
        if (n > 0 && !controller_.PurgePending()) {
            lastActivity_ = TickCountMs();
            return n;
        }
        return 0;
    }
    int n = TelnetDataPump::ReadNetwork(buffer, size);
    if (n > 0) {
        lastActivity_ = TickCountMs();
    }
    return n;
}

int DCEDataPump::WriteNetwork(const char* data, uint16_t length) {
    Hold hold(Mutex());
    // Refused writes return 0 and still flush the engine; Resume later calls OnNetworkWritable so
    // the client retries.
    if (loginActive_ || controller_.FlowSuspended()) {
        telnet_.Flush();
        return 0;
    }
    int n = TelnetDataPump::WriteNetwork(data, length);
    if (n > 0) {
        lastActivity_ = TickCountMs();
    }
    return n;
}

void DCEDataPump::SendBreak(bool on) {
    Hold hold(Mutex());
    // With COM port control in force, the break goes to the server as a control command instead of
    // through the base class.
    if (controller_.IsActive()) {
        controller_.SendBreakState(on);
    } else {
        TelnetDataPump::SendBreak(on);
    }
}

void DCEDataPump::SetBaudRate(int rate) {
    Hold hold(Mutex());
    // The comparison is made before the base class applies the rate, and only a real change is
    // sent; values set while control is inactive go out in OnComPortNegotiated.
    bool changed = rate != baudRate_;
    TelnetDataPump::SetBaudRate(rate);
    if (changed && controller_.IsActive()) {
        controller_.SendBaudRate(static_cast<uint32_t>(rate));
    }
}

void DCEDataPump::SetLineFormat(int dataBits, int parity, int stopBits) {
    Hold hold(Mutex());
    bool changed = dataBits != dataBits_ || parity != parity_ || stopBits != stopBits_;
    TelnetDataPump::SetLineFormat(dataBits, parity, stopBits);
    if (changed && controller_.IsActive()) {
        // The controller takes parity first, unlike this method's own order.
        controller_.SendLineFormat(parity, dataBits, stopBits);
    }
}

void DCEDataPump::SetFlowControl(unsigned flowBits) {
    Hold hold(Mutex());
    bool changed = flowBits != flowBits_;
    // Stored even while control is inactive, so OnComPortNegotiated can send it later.
    flowBits_ = flowBits;
    if (changed && controller_.IsActive()) {
        controller_.SendFlowControl(flowBits);
    }
}

void DCEDataPump::SetDtr(bool on) {
    Hold hold(Mutex());
    dtr_ = on;
    // Sent without the change or IsActive check that the baud rate and line format use.
    controller_.SendDtr(on);
}

void DCEDataPump::SetRts(bool on) {
    Hold hold(Mutex());
    rts_ = on;
    controller_.SendRts(on);
}

void DCEDataPump::PurgeReceive() {
    Hold hold(Mutex());
    controller_.PurgeReceive();
}

void DCEDataPump::PurgeTransmit() {
    Hold hold(Mutex());
    controller_.PurgeTransmit();
}

void DCEDataPump::OnComPortNegotiated(bool supported) {
    comPortNegotiated_ = true;
    if (supported) {
        // A short send queue keeps the server's flow control prompt on a
        // paced line; unpaced connections keep the system's, which bulk
        // data needs to move at the machine's speed.
        telnet_.SetSendBufferSize(1024);
        lastActivity_ = 0;
        if (keepAliveInterval_ != 0) {
            StartTimer(&keepAliveTimer_, keepAliveInterval_);
        }
        // Called from inside a read: all of this leaves in one write with
        // the engine's replies.
        controller_.SendBaudRate(static_cast<uint32_t>(baudRate_));
        controller_.SendLineFormat(parity_, dataBits_, stopBits_);
        controller_.SendFlowControl(flowBits_);
        controller_.SendDtr(dtr_);
        // RTS is left out while RTS input flow control is set.
        if (!(flowBits_ & FLOW_IN_RTS)) {
            controller_.SendRts(rts_);
        }
    }
    client_->OnComPortControl(supported ? 1 : 0);
    // During a login, the login-done timer reports the connection instead.
    if (loginActive_) {
        return;
    }
    ReportConnected();
}

void DCEDataPump::ReportConnected() {
    // Stopping the watch first keeps it from hanging up a session that has just been reported as
    // up.
    StopTimer(&negotiationWatchTimer_);
    client_->OnConnected();
    Resume();
}

void DCEDataPump::Resume() {
    if (!loginActive_ && !controller_.FlowSuspended()) {
        client_->OnNetworkWritable();
    } else {
        telnet_.Flush();
    }
}

void DCEDataPump::SetFlowSuspended(bool suspended) {
    if (suspended) {
        // Suspension is reported to the client as a full transmit buffer; writes are then refused
        // by WriteNetwork.
        client_->OnLineErrors(CE_TXFULL);
        Trace("DCE Flow OFF");
    } else {
        Resume();
        Trace("DCE Flow ON");
    }
}

void DCEDataPump::BeforeDisconnected() {
    // Clearing loginActive_ returns ReadNetwork and WriteNetwork to plain data handling.
    loginActive_ = false;
    StopTimer(&negotiationWatchTimer_);
    StopConnectionTimers();
    lastActivity_ = 0;
}

void DCEDataPump::OnNetworkReadable() {
    // Any data from the server counts as the answer to the last keep-alive query.
    StopTimer(&keepAliveWatchTimer_);
}

void DCEDataPump::OnKeepAliveTimer() {
    uint32_t now = TickCountMs();
    // Unsigned subtraction survives tick wrap. For example, with an interval of 60000, activity at
    // 10000 and now at 75000, 65000 > 60000 and a query is sent; more recent traffic skips it.
    if (now - lastActivity_ > keepAliveInterval_) {
        controller_.SendKeepAlive();
        lastActivity_ = now;
        // The watch is armed only if not already running, so repeated queries do not push its
        // deadline back.
        if (keepAliveWatch_ != 0 && keepAliveWatchTimer_ == nullptr) {
            StartTimer(&keepAliveWatchTimer_, keepAliveWatch_);
        }
    }
    // The timer is always rearmed, whether or not a query went out.
    StartTimer(&keepAliveTimer_, keepAliveInterval_);
}

void DCEDataPump::OnTimer(KtTimerHandle timer, void* argument) {
    Hold hold(Mutex());
    if (timer == terminatorTimer_) {
        // Each handle is cleared before it is acted on, so the branch can rearm it and a stale
        // handle never matches.
        terminatorTimer_ = nullptr;
        telnet_.Write(terminator_.data(), static_cast<uint16_t>(terminator_.size()));
        if (!passwordExpected_) {
            StartTimer(&loginDoneTimer_, kLoginDoneDelayMs);
        }
    } else if (timer == loginDoneTimer_) {
        loginDoneTimer_ = nullptr;
        loginActive_ = false;
        // If the negotiation is still pending, OnComPortNegotiated reports the connection later,
        // now that loginActive_ is false.
        if (comPortNegotiated_ || ignoreNegotiation_ != 0 || !TelnetApplies()) {
            ReportConnected();
        }
    } else if (timer == negotiationWatchTimer_) {
        negotiationWatchTimer_ = nullptr;
        int status = UART_STATUS_NO_TELNET;
        if (loginActive_) {
            // With no user name ever sent, the server showed no recognisable login prompt;
            // otherwise it kept asking.
            status = loginCount_ == 0 ? UART_STATUS_NO_LOGIN_PROMPT : UART_STATUS_LOGIN_REJECTED;
        }
        // Hang up first, then report: a connection left open would hold
        // the port's data for a session that never came up.
        Disconnect(status);
    } else if (timer == keepAliveTimer_) {
        keepAliveTimer_ = nullptr;
        OnKeepAliveTimer();
    } else if (timer == keepAliveWatchTimer_) {
        keepAliveWatchTimer_ = nullptr;
        Trace("Keep-Alive Watch Timeout Expired, connection to server assumed to have failed");
        // No data arrived within the watch period after a keep-alive query.
        Disconnect(IPERR_NETWORK);
    } else {
        // Timers this class does not own go to the base class.
        TelnetDataPump::OnTimer(timer, argument);
    }
}
