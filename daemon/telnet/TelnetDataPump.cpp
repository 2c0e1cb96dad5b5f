/*
 * Carries a modem-style call over a TCP socket through a Telnet engine: it dials or answers
 * connections, switches Telnet framing and negotiation on for them, and moves data between its
 * client and the engine. Socket events arrive through OnConnect, OnReadable, OnWritable and
 * OnClose, and every entry point takes the external recursive mutex the engine was given. Work
 * that must not run inside socket event handling is deferred to zero-delay timers handled in
 * OnTimer; a non-null timer handle means that work is still pending. A connect result travels from
 * connectResultTimer_ through DeliverConnectResult to GoOnline or StartRinging. A disconnect goes
 * through DisconnectedHandling, which also carries out a listen-port change that was deferred
 * while a call was up.
 */
#include "daemon/telnet/TelnetDataPump.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/runtime/LinuxSocket.h"
#include "common/runtime/LinuxSocketFactory.h"
#include "common/runtime/SocketError.h"
#include "daemon/telnet/ConnectFailure.h"
#include "daemon/telnet/DataPumpClient.h"
#include "daemon/telnet/DialString.h"

namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

// The factory used when the constructor is given none; as a function-local static it is made on
// first use and shared by every pump.
TCPDataServerFactory* PlainSockets() {
    static LinuxSocketFactory factory;
    return &factory;
}

}  // namespace

// The engine gets this pump as its upper layer and shares the pump's lock, so socket events and
// client calls are serialised by one mutex.
TelnetDataPump::TelnetDataPump(DataPumpClient* client, std::recursive_mutex* lock,
                               KtTimerGroup* group, SelectManager* manager,
                               TCPDataServerFactory* factory, InboundCallRegistry* registry)
    : DataPump(client, lock, group),
      telnet_(this, factory != nullptr ? factory : PlainSockets(), manager, lock),
      registry_(registry),
      terminalSpeed_(&telnet_),
      terminalType_(&telnet_) {
    // Copies the pump's CR setting into the engine so that a call made before any SetCRMode uses
    // it.
    telnet_.SetCRMode(crMode_);
}

TelnetDataPump::~TelnetDataPump() {
    Hold hold(Mutex());
    // The timers are stopped under the lock so none of them can fire into a pump that is being
    // destroyed.
    StopTimer(&connectResultTimer_);
    StopTimer(&settleTimer_);
    StopTimer(&crPauseTimer_);
    StopTimer(&keptInputTimer_);
    StopTimer(&noMemoryTimer_);
    // The registry keeps a pointer to our socket: it must let go first.
    if (listenPort_ != 0 || listenPending_) {
        RegisterListen(0);
    }
    telnet_.Close();
}

// Null when the factory made a server that is not a LinuxSocket, because dynamic_cast yields null
// for a pointer of another type.
LinuxSocket* TelnetDataPump::Socket() {
    return dynamic_cast<LinuxSocket*>(telnet_.GetTCPDataServer());
}

// Port 0 unregisters. Without a registry or a LinuxSocket, unregistering counts as done (0), while
// listening fails with IPERR_NO_RESOURCES.
int TelnetDataPump::RegisterListen(uint16_t port) {
    LinuxSocket* socket = Socket();
    if (registry_ == nullptr || socket == nullptr) {
        return port == 0 ? 0 : IPERR_NO_RESOURCES;
    }
    return registry_->Register(socket, port);
}

void TelnetDataPump::Trace(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts longer text to 255 characters plus the terminator.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    client_->Trace(text);
}

bool TelnetDataPump::IsSocketConnecting() {
    return telnet_.IsConnecting();
}

// Follows the engine's parser state, so it is false whenever ApplyTelnetMode switched framing off.
bool TelnetDataPump::TelnetApplies() const {
    return telnet_.IsTelnetEnabled();
}

void TelnetDataPump::ArmSocketEvents() {
    telnet_.EnableEvents(1, 1);
}

void TelnetDataPump::GetPeerAddress(uint32_t* address, uint16_t* port) const {
    *address = peerAddress_;
    *port = peerPort_;
}

bool TelnetDataPump::Dial(const char* dialString) {
    Hold hold(Mutex());
    // While a connect result still waits for delivery, a new dial is ignored but reported as
    // accepted.
    if (connectResultTimer_ != nullptr) {
        return true;
    }
    if (GetState() == Connecting || telnet_.IsConnecting()) {
        Trace("Cancelling existing connection attempt");
        SetState(Idle);
        telnet_.Close();
    }
    std::string host;
    uint16_t port = 0;
    // An empty dial (Nothing) is accepted without connecting. Only a syntax error returns false.
    switch (DialString::Parse(dialString, static_cast<uint16_t>(defaultPort_), &host, &port)) {
        case DialString::Nothing:
            return true;
        case DialString::SyntaxError:
            return false;
        case DialString::Dial:
            break;
    }
    SetState(Connecting);
    if (listenPort_ != 0) {
        RegisterListen(static_cast<uint16_t>(listenPort_));
    }
    Trace("Connecting to server %s[%d]", host.c_str(), port);
    // Cleared so that DeliverConnectResult takes this call straight online instead of ringing.
    answerMode_ = false;
    int result = telnet_.ConnectAsync(host.c_str(), port);
    // A failure reported at once skips the timer path: the client hears of it here.
    // IPERR_ALREADY_OPEN also closes the socket so that the next dial starts from a closed socket.
    if (result < 0) {
        ReportConnectFailure(result);
        client_->OnConnectResult(result, 0, 0);
        if (result == IPERR_ALREADY_OPEN) {
            Trace("Closing socket to reset");
            telnet_.Close();
        }
    }
    return true;
}

void TelnetDataPump::ReportConnectFailure(int code) {
    BeforeDisconnected();
    SetState(Idle);
    // Turns the result code and the socket's last error into the class, severity and text the
    // client is given.
    ConnectFailure failure = ConnectFailure::ForCode(code, telnet_.GetLastError());
    client_->OnError(failure.errorClass, failure.severity, failure.text.c_str());
}

void TelnetDataPump::OnConnect(int result, const IPAddress* remote, uint16_t port) {
    Hold hold(Mutex());
    // On success, framing, CR mode and socket events are set before the client is told anything.
    // On failure the peer is cleared, so the client later hears address and port 0.
    if (result == 0) {
        peerAddress_ = remote != nullptr ? remote->address : 0;
        peerPort_ = port;
        ApplyTelnetMode();
        ArmSocketEvents();
    } else {
        peerAddress_ = 0;
        peerPort_ = 0;
    }
    // The outcome is acted on from the loop's timer dispatch, never from
    // inside the socket's own event handling.
    connectResult_ = result;
    StartTimer(&connectResultTimer_, 0);
    // An answered call is handed over on the listener's thread: the port's
    // loop may be asleep in poll and must be woken for the timer.
    GetTimerGroup()->GetEvent().Signal();
}

void TelnetDataPump::DeliverConnectResult() {
    int result = connectResult_;
    // A failed call also carries out a listen change deferred by SetListenPort, since the attempt
    // that deferred it has ended.
    if (result != 0) {
        ReportConnectFailure(result);
        client_->OnConnectResult(result, peerAddress_, peerPort_);
        CarryOutPendingListen();
        return;
    }
    client_->OnConnectResult(0, peerAddress_, peerPort_);
    // Answered calls ring first and go online when Answer is called; dialled calls go online at
    // once.
    if (answerMode_) {
        StartRinging();
    } else {
        GoOnline();
    }
}

void TelnetDataPump::ApplyTelnetMode() {
    // Mode 1 always frames, mode 0 never, and mode 2 only for peer port 23. For example, mode 2
    // with peer port 2323 disables framing. EnableTelnet(true) also turns on IAC doubling.
    bool on = telnetMode_ == 1 || (telnetMode_ == 2 && peerPort_ == 23);
    if (on) {
        telnet_.EnableTelnet(true);
    } else {
        telnet_.DisableTelnet();
    }
    telnet_.SetCRMode(crMode_);
}

void TelnetDataPump::Answer() {
    Hold hold(Mutex());
    // Outside the Ringing state an Answer has no effect.
    if (GetState() == Ringing) {
        GoOnline();
    }
}

void TelnetDataPump::GoOnline() {
    telnet_.SetNoDelay(noDelay_);
    // The negotiation is queued before the client hears the line is up. The settle timer later
    // reports OnRingEnd(Online).
    RunInitialNegotiation();
    client_->OnLineUp(1, baudRate_, baudRate_);
    client_->OnProtocol(0);
    client_->OnCompression(0);
    SetState(Online);
    client_->OnConnected();
    StartTimer(&settleTimer_, kSettleDelayMs);
    ArmSocketEvents();
}

// Mode 1 always wants binary, mode 0 never, and mode 2 only with 8 data bits; for example, mode 2
// with 7 bits gives false.
bool TelnetDataPump::WantsBinary(int mode, int dataBits) const {
    return mode == 1 || (mode == 2 && dataBits == 8);
}

void TelnetDataPump::RunInitialNegotiation() {
    if (!TelnetApplies()) {
        return;
    }
    // All the requests below are batched between SuppressFlush and ReleaseFlush, so they leave in
    // one write. A request for an unregistered option returns 0 and queues nothing.
    telnet_.SuppressFlush();
    telnet_.RequestWill(Telnet::OPTION_TERMINAL_TYPE);
    telnet_.RequestWill(Telnet::OPTION_TERMINAL_SPEED);
    telnet_.RequestDo(Telnet::OPTION_SGA);
    telnet_.RequestWill(Telnet::OPTION_SGA);
    if (echoFlags_ & ECHO_ASK_SERVER) {
        telnet_.RequestDo(Telnet::OPTION_ECHO);
    } else {
        telnet_.RequestDont(Telnet::OPTION_ECHO);
    }
    if (echoFlags_ & ECHO_OFFER) {
        telnet_.RequestWill(Telnet::OPTION_ECHO);
    } else {
        telnet_.RequestWont(Telnet::OPTION_ECHO);
    }
    NegotiateBinary(WantsBinary(binaryMode_, dataBits_));
    telnet_.ReleaseFlush();
}

// Both directions are requested together, so binary is either asked for both ways or refused both
// ways.
void TelnetDataPump::NegotiateBinary(bool on) {
    if (on) {
        telnet_.RequestDo(Telnet::OPTION_BINARY);
        telnet_.RequestWill(Telnet::OPTION_BINARY);
    } else {
        telnet_.RequestDont(Telnet::OPTION_BINARY);
        telnet_.RequestWont(Telnet::OPTION_BINARY);
    }
}

void TelnetDataPump::Hangup() {
    Hold hold(Mutex());
    DataPump::Hangup();
    if (telnet_.IsOpen() || telnet_.IsConnecting()) {
        telnet_.Close();
        // If the connect result was not delivered yet, the client never heard of the connection,
        // so it gets no disconnect notice; the state just returns to Idle.
        if (connectResultTimer_ != nullptr) {
            StopTimer(&connectResultTimer_);
            BeforeDisconnected();
            SetState(Idle);
        } else {
            DisconnectedHandling(0);
        }
    } else if (listenPort_ != 0) {
        // With no socket open, the listen port is registered again, so an idle pump keeps
        // accepting calls.
        RegisterListen(static_cast<uint16_t>(listenPort_));
    }
}

void TelnetDataPump::Disconnect(int reason) {
    telnet_.Close();
    // Stops a pending connect result so that it cannot be delivered after the close.
    StopTimer(&connectResultTimer_);
    DisconnectedHandling(reason);
}

void TelnetDataPump::DisconnectedHandling(int reason) {
    BeforeDisconnected();
    SetState(Idle);
    // The client hears the error before the disconnect. The peer is cleared afterwards, so OnClose
    // for the same socket finds nothing left to report.
    client_->OnError(reason, 0, "");
    client_->OnDisconnected(reason);
    StopTimer(&settleTimer_);
    StopTimer(&crPauseTimer_);
    peerAddress_ = 0;
    peerPort_ = 0;
    CarryOutPendingListen();
    // While a listen port is set, the next accepted connection rings instead of going online.
    if (listenPort_ != 0) {
        answerMode_ = true;
    }
}

void TelnetDataPump::CarryOutPendingListen() {
    if (!listenPending_) {
        return;
    }
    listenPending_ = false;
    // The new port is already in listenPort_, set by SetListenPort; a failure here is only traced.
    if (RegisterListen(static_cast<uint16_t>(pendingListenPort_)) != 0) {
        Trace("Unable to listen on TCP port %d", pendingListenPort_);
    }
}

void TelnetDataPump::ResetSettings() {
    Hold hold(Mutex());
    DataPump::ResetSettings();
    telnetMode_ = kDefaultTelnetMode;
    binaryMode_ = 0;
    echoFlags_ = kDefaultEchoFlags;
    crMode_ = kDefaultCRMode;
    telnet_.SetCRMode(crMode_);
    breakCommand_ = kDefaultBreakCommand;
    defaultPort_ = kDefaultPort;
    noDelay_ = 1;
    crPauseDelay_ = 0;
    modemFlag_ = false;
    terminalType_.SetNumber(0);
    answerMode_ = false;
    listenPending_ = false;
    // The registration is dropped while listenPort_ still holds the port, and only then is the
    // port cleared.
    if (listenPort_ != 0) {
        RegisterListen(0);
    }
    listenPort_ = 0;
}

int TelnetDataPump::WriteNetwork(const char* data, uint16_t length) {
    Hold hold(Mutex());
    if (!IsOnline()) {
        return 0;
    }
    int n = telnet_.Write(data, length);
    // An engine out of memory reads as 0 bytes written and schedules a disconnect through
    // noMemoryTimer_.
    return n == IPERR_NO_RESOURCES ? DropForLackOfMemory() : n;
}

int TelnetDataPump::ReadNetwork(char* buffer, uint16_t size) {
    Hold hold(Mutex());
    // No data is handed out during a CR pause; the pause timer tells the client when reading may
    // resume.
    if (!IsOnline() || crPauseTimer_ != nullptr) {
        return 0;
    }
    TelnetOption* echo = telnet_.GetOption(Telnet::OPTION_ECHO);
    // Echo back only when our side of ECHO is enabled and ECHO_NEVER is not set. Without echo or a
    // CR pause, the engine is read directly.
    bool echoBack = (echoFlags_ & ECHO_NEVER) == 0 && echo != nullptr && echo->us.enabled;
    if (!echoBack && crPauseDelay_ == 0) {
        return ReadEngine(buffer, size);
    }
    // Peek leaves the bytes in place, so if the echo write below fails nothing is consumed and the
    // bytes stay for the next read.
    int raw = telnet_.Peek(buffer, size);
    if (raw <= 0) {
        return raw;
    }
    if (crPauseDelay_ != 0) {
        const void* cr = memchr(buffer, '\r', static_cast<size_t>(raw));
        if (cr != nullptr) {
            // Cuts the read just after the first CR and starts the pause. For example, peeked
            // "ab\rcd" with raw 5 becomes raw 3, and "cd" waits for the timer.
            raw = static_cast<int>(static_cast<const char*>(cr) - buffer) + 1;
            StartTimer(&crPauseTimer_, static_cast<uint32_t>(crPauseDelay_));
        }
    }
    if (echoBack) {
        int written = telnet_.Write(buffer, static_cast<uint16_t>(raw));
        if (written <= 0) {
            return written;
        }
    }
    return ReadEngine(buffer, static_cast<uint16_t>(raw));
}

int TelnetDataPump::ReadEngine(char* buffer, uint16_t size) {
    int n = telnet_.Read(buffer, size);
    if (n == IPERR_NO_RESOURCES) {
        return DropForLackOfMemory();
    }
    // Kept input is no longer reported by the socket, so a zero-delay timer returns for it through
    // OnReadable.
    if (telnet_.KeptInput() > 0 && keptInputTimer_ == nullptr) {
        StartTimer(&keptInputTimer_, 0);
    }
    return n;
}

int TelnetDataPump::DropForLackOfMemory() {
    // At most one timer is pending; when it fires, OnTimer disconnects with IPERR_NO_RESOURCES if
    // the socket is still open.
    if (noMemoryTimer_ == nullptr) {
        StartTimer(&noMemoryTimer_, 0);
    }
    return 0;
}

void TelnetDataPump::SendBreak(bool on) {
    Hold hold(Mutex());
    // Only the start of a break sends anything; it sends the configured command, and only while
    // the socket is open and framing is on.
    if (on && breakCommand_ != 0 && telnet_.IsOpen() && TelnetApplies()) {
        telnet_.SendCommand(static_cast<uint8_t>(breakCommand_));
    }
}

void TelnetDataPump::SetLineFormat(int dataBits, int parity, int stopBits) {
    Hold hold(Mutex());
    int old = dataBits_;
    dataBits_ = dataBits;
    parity_ = parity;
    stopBits_ = stopBits;
    // Renegotiates only in binary mode 2 when the data bits change; for example, going from 7 to 8
    // bits requests DO and WILL BINARY.
    if (telnet_.IsOpen() && TelnetApplies() && binaryMode_ == 2 && old != dataBits) {
        NegotiateBinary(dataBits >= 8);
    }
}

void TelnetDataPump::SetBaudRate(int rate) {
    Hold hold(Mutex());
    // The terminal speed option is updated only when the rate actually changes.
    if (rate != baudRate_) {
        baudRate_ = rate;
        terminalSpeed_.SetSpeed(static_cast<uint32_t>(rate));
    }
}

bool TelnetDataPump::SetTelnetMode(int mode) {
    if (mode < 0 || mode > 2) {
        return false;
    }
    Hold hold(Mutex());
    telnetMode_ = mode;
    // A new mode applies at once to an open connection and otherwise at the next connect.
    if (telnet_.IsOpen()) {
        ApplyTelnetMode();
    }
    return true;
}

bool TelnetDataPump::SetBinaryMode(int mode) {
    if (mode < 0 || mode > 2) {
        return false;
    }
    Hold hold(Mutex());
    // Negotiates only when the wanted state flips. For example, with 7 data bits, going from mode
    // 2 to mode 1 turns false into true and sends DO and WILL BINARY.
    bool before = WantsBinary(binaryMode_, dataBits_);
    binaryMode_ = mode;
    bool after = WantsBinary(binaryMode_, dataBits_);
    if (telnet_.IsOpen() && TelnetApplies() && before != after) {
        NegotiateBinary(after);
    }
    return true;
}

bool TelnetDataPump::SetEchoFlags(int flags) {
    if (flags < 0 || flags > 7) {
        return false;
    }
    Hold hold(Mutex());
    // The XOR marks the bits that changed, so only those are renegotiated. ECHO_NEVER sends
    // nothing here; it only affects ReadNetwork.
    int changed = echoFlags_ ^ flags;
    echoFlags_ = flags;
    if (!telnet_.IsOpen() || !TelnetApplies()) {
        return true;
    }
    if (changed & ECHO_ASK_SERVER) {
        if (flags & ECHO_ASK_SERVER) {
            telnet_.RequestDo(Telnet::OPTION_ECHO);
        } else {
            telnet_.RequestDont(Telnet::OPTION_ECHO);
        }
    }
    if (changed & ECHO_OFFER) {
        if (flags & ECHO_OFFER) {
            telnet_.RequestWill(Telnet::OPTION_ECHO);
        } else {
            telnet_.RequestWont(Telnet::OPTION_ECHO);
        }
    }
    return true;
}

bool TelnetDataPump::SetCRMode(int mode) {
    // 0 to 3 covers every combination of CR_REMOVE_NUL and CR_SEND_NUL.
    if (mode < 0 || mode > 3) {
        return false;
    }
    Hold hold(Mutex());
    crMode_ = mode;
    telnet_.SetCRMode(mode);
    return true;
}

bool TelnetDataPump::SetBreakCommand(int command) {
    // 0 disables breaks; any other value must be a command from BRK through EL.
    if (command != 0 && (command < Telnet::BRK || command > Telnet::EL)) {
        return false;
    }
    Hold hold(Mutex());
    breakCommand_ = command;
    return true;
}

bool TelnetDataPump::SetListenPort(int port) {
    if (port < 0 || port > 65534) {
        return false;
    }
    Hold hold(Mutex());
    // While a call is being made or is up, the change is recorded and carried out by
    // CarryOutPendingListen when the call ends.
    if (telnet_.IsOpen() || telnet_.IsConnecting() || GetState() == Connecting) {
        // Not while a call is made or up: carried out when it ends.
        listenPending_ = true;
        pendingListenPort_ = port;
        listenPort_ = port;
        return true;
    }
    // If registering fails, the current settings are left unchanged.
    if (RegisterListen(static_cast<uint16_t>(port)) != 0) {
        return false;
    }
    listenPending_ = false;
    listenPort_ = port;
    answerMode_ = port != 0;
    return true;
}

void TelnetDataPump::StopListening() {
    Hold hold(Mutex());
    // Does nothing while a call is being made or is up, or while a change is pending. listenPort_
    // is kept, so a later Hangup with no socket registers it again.
    if (telnet_.IsOpen() || telnet_.IsConnecting() || GetState() != Idle || listenPending_) {
        return;
    }
    if (listenPort_ != 0) {
        RegisterListen(0);
    }
}

bool TelnetDataPump::SetDefaultPort(int port) {
    if (port < 1 || port > 65534) {
        return false;
    }
    Hold hold(Mutex());
    // Passed to DialString::Parse with each dial string.
    defaultPort_ = port;
    return true;
}

bool TelnetDataPump::SetNoDelay(int on) {
    if (on != 0 && on != 1) {
        return false;
    }
    Hold hold(Mutex());
    noDelay_ = on;
    return true;
}

bool TelnetDataPump::SetCRPauseDelay(int ms) {
    if (ms < 0) {
        return false;
    }
    Hold hold(Mutex());
    // 0 turns the CR pause off and lets ReadNetwork take its direct path.
    crPauseDelay_ = ms;
    return true;
}

void TelnetDataPump::SetTerminalType(const char* text) {
    Hold hold(Mutex());
    terminalType_.SetText(text);
}

void TelnetDataPump::SetTerminalTypeIndex(uint32_t number) {
    Hold hold(Mutex());
    terminalType_.SetNumber(number);
}

std::string TelnetDataPump::GetTerminalType() {
    Hold hold(Mutex());
    return terminalType_.GetType();
}

TelnetDataPump::TLSAnswer TelnetDataPump::QueryTLS(const std::string& setting) {
    // Fixed answers; any unknown setting gets Silent.
    if (setting == "PROTO") {
        return {TLSAnswer::Text, "TCP"};
    }
    if (setting == "NP") {
        return {TLSAnswer::Text, "ANY"};
    }
    if (setting == "CR") {
        return {TLSAnswer::Text, "0"};
    }
    if (setting == "CS") {
        return {TLSAnswer::Text, "0,0"};
    }
    if (setting == "CPW") {
        return {TLSAnswer::Text, "NONE"};
    }
    if (setting == "NS" || setting == "CP") {
        return {TLSAnswer::EmptyLine, ""};
    }
    if (setting == "CK") {
        return {TLSAnswer::EmptyValue, ""};
    }
    return {TLSAnswer::Silent, ""};
}

bool TelnetDataPump::SetTLS(const std::string& setting, const std::string& /*value*/) {
    // Only these names are accepted; their values are not stored.
    static const char* const kAccepted[] = {"PROTO", "NP",  "CR",   "CAC",  "CAS",
                                            "CAL",   "CAO", "CAOU", "CACN", "CAEM"};
    for (const char* name : kAccepted) {
        if (setting == name) {
            return true;
        }
    }
    return false;
}

void TelnetDataPump::OnWritable() {
    Hold hold(Mutex());
    client_->OnNetworkWritable();
}

void TelnetDataPump::OnReadable() {
    Hold hold(Mutex());
    // The client is not told of new data during a CR pause; the pause timer tells it later.
    OnNetworkReadable();
    if (crPauseTimer_ == nullptr) {
        client_->OnNetworkData();
    }
}

void TelnetDataPump::OnError(const char* text) {
    Hold hold(Mutex());
    client_->Trace(text);
}

void TelnetDataPump::OnClose(int reason) {
    Hold hold(Mutex());
    if (connectResultTimer_ != nullptr) {
        // The connect result goes first, so the client hears of the
        // connection before it hears of its end.
        StopTimer(&connectResultTimer_);
        DeliverConnectResult();
    }
    // Already idle with no peer means Hangup or Disconnect has already reported this end, so it is
    // not reported twice.
    if (GetState() != Idle || peerPort_ != 0) {
        DisconnectedHandling(reason);
    }
}

void TelnetDataPump::OnTimer(KtTimerHandle timer, void* argument) {
    Hold hold(Mutex());
    if (timer == connectResultTimer_) {
        // Each handle is cleared before its action runs, so the action may start that timer again.
        connectResultTimer_ = nullptr;
        DeliverConnectResult();
    } else if (timer == settleTimer_) {
        settleTimer_ = nullptr;
        client_->OnRingEnd(Online);
    } else if (timer == crPauseTimer_) {
        crPauseTimer_ = nullptr;
        client_->OnNetworkData();
    } else if (timer == noMemoryTimer_) {
        noMemoryTimer_ = nullptr;
        if (telnet_.IsOpen()) {
            Trace("Out of memory");
            Disconnect(IPERR_NO_RESOURCES);
        }
    } else if (timer == keptInputTimer_) {
        keptInputTimer_ = nullptr;
        // Each read takes at least one kept byte, so this ends; a reader
        // that does not read (its buffer is full) resumes by itself.
        if (IsOnline() && telnet_.KeptInput() > 0) {
            OnReadable();
        }
    } else {
        DataPump::OnTimer(timer, argument);
        // A call that rang out leaves its socket behind; a dial under way
        // must not lose its connect.
        if (GetState() == Idle && telnet_.IsOpen()) {
            telnet_.Close();
        }
    }
}
