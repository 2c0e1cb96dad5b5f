/*
 * Connects a virtual serial port to a network server through its DataPump. Calls from the port
 * side (line settings, modem lines, break, purges, written data) go to the pump, and the pump's
 * reports come back as modem-status changes, line errors and connection status for the
 * application. OpenDevice reads the port's settings, allocates the receive ring and transfer
 * block, and starts the connect timer, whose handler dials or listens. OnConnectionLost either
 * schedules a redial with a growing delay or reports the failure and emulates it on the modem
 * lines. State is kept under the device's recursive lock.
 */
#include "daemon/redirect/DCERedirector.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <new>

#include "common/config/PortSettings.h"
#include "common/runtime/ClockSource.h"
#include "common/runtime/SelectManager.h"
#include "daemon/ports/PortStatus.h"
#include "daemon/ports/UARTBits.h"
#include "daemon/ports/VirtualUART.h"
#include "daemon/ports/VirtualUARTChannel.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// \r, \n and \t become CR, LF and TAB; a backslash before anything else is
// dropped and the character kept; a final lone backslash stays.
std::string ConvertTerminator(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char next = text[++i];
        out += next == 'r' ? '\r' : next == 'n' ? '\n' : next == 't' ? '\t' : next;
    }
    return out;
}

}  // namespace

// The transmit ring uses the object's own storage for its whole life. The receive ring gets
// storage only in AllocateBuffers, and the pump reports back to this object under the device's
// lock.
DCERedirector::DCERedirector(VirtualUART* uart, SelectManager* manager,
                             InboundCallRegistry* registry)
    : VirtualDCEDevice(uart, manager->GetTimerGroup()),
      pump_(this, &GetLock(), manager->GetTimerGroup(), manager, nullptr, registry) {
    TxRing().SetSize(sizeof txStorage_, txStorage_);
    ResetSettings();
}

DCERedirector::~DCERedirector() {
    // closing_ is set first, so a loss reported during teardown returns early in OnConnectionLost
    // and starts no redial.
    Guard guard(GetLock());
    closing_ = true;
    StopAll();
    // The pump is taken down after the buffers: whatever it still reports
    // must find no block to read into.
    ReleaseBuffers();
}

void DCERedirector::StopAll() {
    // Stops every timer this class starts; a null handle has no timer running.
    for (KtTimerHandle* timer : {&connectTimer_, &reconnectTimer_, &latencyTimer_, &dtrTimer_,
                                 &pulseTimer_, &breakTimer_, &lineErrorTimer_}) {
        if (*timer != nullptr) {
            StopTimer(timer);
        }
    }
}

bool DCERedirector::AllocateBuffers() {
    // A second open keeps the block it already has.
    if (buffers_ != nullptr) {
        return true;
    }
    // One block holds the receive ring in its first kRingSize bytes and then the transfer area
    // that ReceiveFromServer reads into. With nothrow, a failed allocation becomes a false return
    // instead of an exception.
    buffers_.reset(new (std::nothrow) uint8_t[kRingSize + kTransferSize]);
    if (buffers_ == nullptr) {
        return false;
    }
    RxRing().SetSize(kRingSize, buffers_.get());
    transfer_ = buffers_.get() + kRingSize;
    return true;
}

void DCERedirector::ReleaseBuffers() {
    // A ring without storage has no room, so nothing is read from the
    // network into it until the next open.
    RxRing().SetSize(0);
    transfer_ = nullptr;
    buffers_.reset();
    // The connection has been hung up by now, so the engine's queues and
    // work blocks go as well; the engine keeps them while one lasts.
    pump_.Engine().ReleaseBuffers();
}

void DCERedirector::TraceF(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 255 characters by vsnprintf.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Trace(text);
}

void DCERedirector::Trace(const char* text) {
    VirtualDCEDevice::Trace(text);
}

const char* DCERedirector::GetPortName() {
    VirtualUART* uart = GetUART();
    // Returns an empty name while no UART is attached.
    return uart != nullptr ? uart->GetName() : "";
}

// ---- settings --------------------------------------------------------------

void DCERedirector::ResetSettings() {
    {
        // Everything the port's settings can change goes back to its default here, including the
        // three emulation types, which ReadSettings overrides only for the lines it selects.
        Guard guard(GetLock());
        lastSendTime_ = TickCountMs();
        dtrDropState_ = 0;
        pulseState_ = 0;
        reconnectDelay_ = 0;
        reconnectPending_ = false;
        connecting_ = false;
        lineErrorEmulation_ = false;
        closing_ = false;
        outbound_ = false;
        incomingPort_ = 0;
        forceThrottle_ = false;
        dtrEmulation_ = false;
        emulationSelect_ = 0;
        autoReconnect_ = false;
        comPortControl_ = false;
        networkStalled_ = false;
        lossHandled_ = false;
        reconnectLatency_ = kDefaultReconnectLatencyMs;
        maxReconnectDelay_ = kDefaultMaxReconnectDelayMs;
        dsrEmulation_ = dcdEmulation_ = ctsEmulation_ = kFollowServer;
        StopAll();
    }
    // The lock is released for the UART throttle and the modem-status call, and taken again for
    // the pump's defaults.
    if (VirtualUART* uart = GetUART()) {
        uart->ToDevice().EnableThrottle(false);
    }
    // Before any connection, the application sees CTS and DSR high.
    SetModemStatus(LINE_CTS | LINE_DSR, LINE_CTS | LINE_DSR);
    Guard guard(GetLock());
    pump_.ResetSettings();
    // Raw mode, no binary mode and no CR padding stay in force until ReadSettings finds the port's
    // own values.
    pump_.SetTelnetMode(0);
    pump_.SetBinaryMode(0);
    pump_.SetCRMode(0);
}

void DCERedirector::ApplyEmulation(int type, unsigned line, const char* name) {
    // kFollowServer and any unknown type leave the line for OnModemStatus to set from the server.
    // A tracked line starts low; SetTrackedLines raises it on connect and lowers it on an error.
    switch (type) {
        case kAlwaysHigh:
            TraceF("Emulate %s as high", name);
            SetModemStatus(line, line);
            break;
        case kAlwaysLow:
            TraceF("Emulate %s as low", name);
            SetModemStatus(0, line);
            break;
        case kTrackConnection:
            TraceF("Track %s to network connection", name);
            SetModemStatus(0, line);
            break;
        default:
            break;
    }
}

void DCERedirector::ReadCredentials(const std::string& port) {
    PortSettings settings(port);
    // Each prompt list joins two settings and is cut to 4095 characters before it reaches the
    // pump.
    std::string logins =
        settings.Text(ConfigKeys::kLoginPrompts1) + settings.Text(ConfigKeys::kLoginPrompts2);
    std::string passwords =
        settings.Text(ConfigKeys::kPasswordPrompts1) + settings.Text(ConfigKeys::kPasswordPrompts2);
    pump_.SetPrompts(logins.substr(0, 4095).c_str(), passwords.substr(0, 4095).c_str());

    // An absent source setting counts as 3, so by default the credentials come from the port's own
    // login and password.
    int source = 3;
    bool present = settings.FindNumber(ConfigKeys::kAuthSource, &source);
    switch (source) {
        case 1:
            Trace("Warning: prompted credentials not supported");
            break;
        case 2:
            Trace("Warning: Windows credentials not supported");
            break;
        case 3: {
            std::string login = settings.Text(ConfigKeys::kLogin);
            std::string password = settings.Password();
            // Credentials are used when the source is set explicitly or either value is non-empty;
            // otherwise authentication is turned off. Sources 1, 2 and 4 only trace a warning and
            // leave the pump's credentials as they were.
            if (present || !login.empty() || !password.empty()) {
                Trace("Using username/password specified by user");
                pump_.SetCredentials(login.c_str(), password.c_str());
            } else {
                Trace("Disable User Authentication");
                pump_.SetCredentials(nullptr, nullptr);
            }
            break;
        }
        case 4:
            Trace("Warning: prompt-at-port-open credentials not supported");
            break;
        default:
            Trace("Disable User Authentication");
            pump_.SetCredentials(nullptr, nullptr);
            break;
    }

    std::string terminator = settings.Text(ConfigKeys::kAuthTerminator);
    // An empty terminator leaves the pump's own in place; any other is passed through
    // ConvertTerminator first.
    if (!terminator.empty()) {
        TraceF("Using terminator: %s", terminator.c_str());
        pump_.SetTerminator(ConvertTerminator(terminator).c_str());
    }
}

void DCERedirector::ReadSettings(VirtualUART* uart) {
    PortSettings port(uart->GetName());
    PortSettings general = PortSettings::General();
    int value = 0;
    // The Telnet setting switches binary mode and Telnet mode together; without it the raw
    // defaults from ResetSettings stay.
    if (port.FindNumber(ConfigKeys::kTelnetMode, &value)) {
        pump_.SetBinaryMode(value != 0 ? 1 : 0);
        pump_.SetTelnetMode(value != 0 ? 1 : 0);
    }
    if (port.FindNumber(ConfigKeys::kTelnetCRMode, &value)) {
        // Any non-zero CR setting becomes pump CR mode 3.
        pump_.SetCRMode(value != 0 ? 3 : 0);
    }
    dtrEmulation_ = port.Number(ConfigKeys::kDTREmulation) != 0;
    // emulationSelect_ is a bit set that chooses which of DCD, DSR and CTS read their type from
    // the port settings; lines not selected keep kFollowServer.
    emulationSelect_ = port.Number(ConfigKeys::kDCDDSREmulation);
    if (emulationSelect_ & kSelectDCD) {
        dcdEmulation_ = port.Number(ConfigKeys::kDCDEmulationType);
    }
    if (emulationSelect_ & kSelectDSR) {
        dsrEmulation_ = port.Number(ConfigKeys::kDSREmulationType);
    }
    if (emulationSelect_ & kSelectCTS) {
        ctsEmulation_ = port.Number(ConfigKeys::kCTSEmulationType);
    }
    (void)general;
}

// ---- open, reopen, close ---------------------------------------------------

bool DCERedirector::OpenDevice(VirtualUART* uart) {
    if (uart == nullptr) {
        return false;
    }
    Trace("Port open");
    {
        Guard guard(GetLock());
        // Buffers are allocated before any setting changes, so a failed allocation leaves the
        // settings untouched.
        if (!AllocateBuffers()) {
            Trace("Out of memory");
            return false;
        }
    }
    // Settings are reset and both directions purged before the port's settings are read, so each
    // open starts from the defaults.
    ResetSettings();
    VirtualDCEDevice::PurgeTransmit();
    VirtualDCEDevice::PurgeReceive();
    ReadSettings(uart);
    // Emulated line levels are set before the base class opens the device.
    ApplyEmulation(dsrEmulation_, LINE_DSR, "DSR");
    ApplyEmulation(dcdEmulation_, LINE_CD, "DCD");
    ApplyEmulation(ctsEmulation_, LINE_CTS, "CTS");
    if (!VirtualDCEDevice::OpenDevice(uart)) {
        return false;
    }

    PortSettings port(uart->GetName());
    PortSettings general = PortSettings::General();
    int value = 0;
    if (port.FindNumber(ConfigKeys::kAutoReconnect, &value)) {
        autoReconnect_ = value != 0;
    }
    // The reconnect limits come from the general settings only while auto-reconnect is on, and a
    // negative latency is treated as 0.
    if (autoReconnect_) {
        maxReconnectDelay_ = general.Number(ConfigKeys::kMaxReconnectDelay);
        reconnectLatency_ = general.Number(ConfigKeys::kReconnectLatencyValue);
        if (reconnectLatency_ < 0) {
            reconnectLatency_ = 0;
        }
    }
    if (general.FindNumber(ConfigKeys::kTCPNODELAY, &value)) {
        pump_.SetNoDelay(value != 0 ? 1 : 0);
        Trace(value != 0 ? "Disable Nagle" : "Enable Nagle");
    }
    int force = 0;
    if (general.FindNumber(ConfigKeys::kForceBaudRateThrottle, &force)) {
        Trace(force != 0 ? "Enable Baud Throttling" : "Enable 2217 Baud Throttling");
    }
    // An absent setting means no forced throttling; OnComPortControl can still turn throttling on
    // later.
    forceThrottle_ = force != 0;
    if (forceThrottle_) {
        uart->ToDevice().EnableThrottle(true);
    }

    Trace(pump_.GetTelnetMode() != 0 ? "Enable Telnet" : "Disable Telnet");
    Trace(pump_.GetCRMode() != 0 ? "Enable Telnet CR-padding" : "Disable Telnet CR-padding");
    Trace(dtrEmulation_ ? "Enable DTR emulation (Unimodem)" : "Disable DTR emulation (Unimodem)");
    Trace(autoReconnect_ ? "Enable autoreconnect" : "Disable auto-reconnect");
    if (autoReconnect_ && maxReconnectDelay_ != kDefaultMaxReconnectDelayMs) {
        TraceF("Maximum reconnect delay: %d ms", maxReconnectDelay_);
    }
    // A smaller cap would redial at full speed.
    maxReconnectDelay_ = std::max(maxReconnectDelay_, kMinMaxReconnectDelayMs);

    ReadCredentials(uart->GetName());

    {
        Guard guard(GetLock());
        // serverList_ starts with a comma, and the address is appended only for outbound use. The
        // incoming port counts only when inbound use is enabled.
        serverList_ = ",";
        incomingPort_ = 0;
        if (port.Number(ConfigKeys::kInboundEnabled) != 0) {
            incomingPort_ = port.Number(ConfigKeys::kIncomingPort);
        }
        std::string server = port.Text(ConfigKeys::kServerAddress);
        // Outbound use needs both the setting and a non-empty address.
        outbound_ = port.Number(ConfigKeys::kOutboundEnabled) != 0 && !server.empty();
        if (outbound_) {
            serverList_ += server;
        }
    }
    // With neither direction configured, the open still succeeds, and the application gets the
    // bad-hostname status.
    if (!outbound_ && incomingPort_ == 0) {
        Trace("No server specified");
        OnConnectionLost(UART_STATUS_BAD_HOSTNAME, false, "");
        return true;
    }
    {
        Guard guard(GetLock());
        // With zero delay, the dial or listen runs from OnConnectTimer on the timer path, not
        // inside this call.
        StartTimer(&connectTimer_, 0);
    }
    Signal();
    return true;
}

bool DCERedirector::ReopenDevice(VirtualUART* uart) {
    {
        Guard guard(GetLock());
        // A connection that is up, dialling, or awaiting its result survives a reopen; only the
        // throttle is turned back on if it was in use.
        if (pump_.IsBusy() || pump_.ConnectResultPending() || pump_.IsSocketConnecting()) {
            if (uart != nullptr && (forceThrottle_ || comPortControl_)) {
                uart->ToDevice().EnableThrottle(true);
            }
            return true;
        }
        // Otherwise any pending redial is cancelled and the port is opened afresh.
        StopTimer(&reconnectTimer_);
    }
    return OpenDevice(uart);
}

bool DCERedirector::CloseDevice(VirtualUART* uart) {
    {
        Guard guard(GetLock());
        // closing_ makes the loss caused by this hangup return early in OnConnectionLost, so it
        // starts no redial and reports no status.
        closing_ = true;
        // The device server's port must be free for the next user: the
        // connection ends with the port's use.
        pump_.Hangup();
        pump_.Disable();
        lineErrorEmulation_ = false;
        reconnectPending_ = false;
        connecting_ = false;
        reconnectDelay_ = 0;
        comPortControl_ = false;
        // The listener is closed only on a port that had an incoming port.
        if (incomingPort_ != 0) {
            pump_.SetListenPort(0);
        }
        StopAll();
        ReleaseBuffers();
    }
    Trace("Port close");
    return VirtualDCEDevice::CloseDevice(uart);
}

bool DCERedirector::WantsDeferredOpen() {
    // A port that is not open reads the auto-reconnect and incoming-port settings fresh, because
    // OpenDevice has not set them yet.
    if (!IsOpen()) {
        VirtualUART* uart = GetUART();
        if (uart != nullptr) {
            PortSettings port(uart->GetName());
            Guard guard(GetLock());
            autoReconnect_ = port.Number(ConfigKeys::kAutoReconnect) != 0;
            incomingPort_ = port.Number(ConfigKeys::kInboundEnabled) != 0
                                ? port.Number(ConfigKeys::kIncomingPort)
                                : 0;
        }
    }
    Guard guard(GetLock());
    // A port with an incoming port is never deferred; any other port is deferred only when
    // auto-reconnect is off.
    if (incomingPort_ != 0) {
        return false;
    }
    return !autoReconnect_;
}

// ---- line settings and modem control ---------------------------------------

void DCERedirector::SetBaudRate(int baud) {
    Guard guard(GetLock());
    VirtualDCEDevice::SetBaudRate(baud);
    pump_.SetBaudRate(baud);
}

void DCERedirector::SetFraming(int dataBits, int parity, int stopBits) {
    Guard guard(GetLock());
    VirtualDCEDevice::SetFraming(dataBits, parity, stopBits);
    int p = 0;
    int d = 0;
    int s = 0;
    // The framing is read back after the base class applied it, so the pump gets the values the
    // base class kept. GetFraming yields parity, data, stop, while SetLineFormat takes data,
    // parity, stop.
    GetFraming(&p, &d, &s);
    pump_.SetLineFormat(d, p, s);
}

void DCERedirector::SetFlowControl(unsigned flow) {
    Guard guard(GetLock());
    flow_ = static_cast<int>(flow);
    pump_.SetFlowControl(flow);
}

void DCERedirector::PurgeReceive() {
    VirtualDCEDevice::PurgeReceive();
    Guard guard(GetLock());
    pump_.PurgeReceive();
}

void DCERedirector::PurgeTransmit() {
    VirtualDCEDevice::PurgeTransmit();
    Guard guard(GetLock());
    pump_.PurgeTransmit();
    // A DTR drop in progress restarts its guard wait, which StartDtrGuard measures again from
    // lastSendTime_.
    if (dtrDropState_ != 0) {
        StopTimer(&dtrTimer_);
        StartDtrGuard();
    }
}

void DCERedirector::SetBreak(int on, unsigned) {
    Guard guard(GetLock());
    pump_.SendBreak(on != 0);
}

void DCERedirector::SetRTS(int on) {
    Guard guard(GetLock());
    pump_.SetRts(on != 0);
}

void DCERedirector::SetDTR(int on) {
    Guard guard(GetLock());
    bool wasOn = dtrLine_;
    dtrLine_ = on != 0;
    pump_.SetDtr(on != 0);
    // Under COM port control the server gets DTR itself, so no local drop emulation is started.
    if (comPortControl_) {
        return;
    }
    // Emulation starts only on a change from high to low while online. State 1 waits out the guard
    // time; OnDtrTimer then sends the escape.
    if (wasOn && on == 0 && dtrEmulation_ && pump_.GetState() == DataPump::Online) {
        dtrDropState_ = 1;
        StartDtrGuard();
    }
}

// The "+++" of a modem's escape needs a guard time without data on both
// sides of it.
void DCERedirector::StartDtrGuard() {
    // Does nothing when no drop is in progress or the timer is already running.
    if (dtrDropState_ == 0 || dtrTimer_ != nullptr) {
        return;
    }
    // Waits for the rest of the guard time since the last complete write. With since equal to
    // kDtrGuardMs the delay is 0; with any more, it is 10 ms.
    uint32_t since = TickCountMs() - lastSendTime_;
    StartTimer(&dtrTimer_,
               since < kDtrGuardMs + 1 ? kDtrGuardMs - std::min(since, kDtrGuardMs) : 10);
    Signal();
}

void DCERedirector::OnDtrTimer() {
    // If the connection ended meanwhile, the drop is abandoned and held data is released.
    if (pump_.GetState() != DataPump::Online) {
        dtrDropState_ = 0;
        SchedulePull(0);
        SchedulePush(0);
        return;
    }
    // State 1 sends the escape and waits a second guard time. State 2 ends the drop and
    // reschedules the transfers that ReceiveData held back while dtrDropState_ was non-zero.
    if (dtrDropState_ == 1) {
        pump_.WriteNetwork("+++", 3);
        dtrDropState_ = 2;
        StartTimer(&dtrTimer_, kDtrGuardMs);
    } else if (dtrDropState_ == 2) {
        dtrDropState_ = 0;
        SetModemStatus(GetStatus() & LINE_CD, LINE_CD);
        SchedulePull(0);
        SchedulePush(0);
    }
}

// ---- data ------------------------------------------------------------------

int DCERedirector::ReceiveData(const uint8_t* bytes, int length) {
    // The result is the count taken from the application: 0 holds the data for a later pull, and
    // the full length drops it.
    if (bytes == nullptr || length <= 0) {
        return 0;
    }
    Guard guard(GetLock());
    // While a redial is pending, written data is discarded.
    if (reconnectPending_) {
        return length;
    }
    VirtualUART* uart = GetUART();
    DataPump::State state = pump_.GetState();
    bool busy = pump_.IsBusy();
    // While a dial is still negotiating (login, COM port control), the line
    // settings have not gone out yet: bytes written after a setting must not
    // reach the server before it. OnConnected pulls them.
    if ((dtrEmulation_ && dtrDropState_ != 0) || pump_.Controller().FlowSuspended() ||
        (busy && state != DataPump::Online) || connectTimer_ != nullptr || connecting_ ||
        (uart != nullptr && uart->IsReopenPending())) {
        return 0;
    }
    // With no connection and no dial result awaited, the data is discarded.
    if (!busy && !pump_.ConnectResultPending()) {
        return length;
    }
    // At most kMaxWrite bytes are offered per call, and the remainder is not taken.
    int n = std::min(length, kMaxWrite);
    int written =
        pump_.WriteNetwork(reinterpret_cast<const char*>(bytes), static_cast<uint16_t>(n));
    // A negative pump result discards the whole offer.
    if (written < 0) {
        return length;
    }
    // lastSendTime_, which the DTR guard time is measured from, moves only when the whole offer
    // went out.
    if (written >= length) {
        lastSendTime_ = TickCountMs();
    }
    return std::min(written, n);
}

int DCERedirector::ReadNetwork(uint8_t* buffer, int size) {
    // The size is clamped to 65535 to fit the pump's uint16_t length.
    return pump_.ReadNetwork(reinterpret_cast<char*>(buffer),
                             static_cast<uint16_t>(std::min(size, 65535)));
}

void DCERedirector::ReceiveFromServer() {
    Guard guard(GetLock());
    // receiving_ blocks re-entry, because PushToDriver calls back here when it ends a stall.
    if (receiving_) {
        return;
    }
    // The transfer block is null while the port is closed (see ReleaseBuffers).
    if (transfer_ == nullptr) {
        return;
    }
    receiving_ = true;
    RingBuffer& ring = RxRing();
    // Queued data goes to the channel first, so newer data cannot overtake it.
    if (ring.Count() > 0) {
        PushToDriver();
    }
    VirtualUARTChannel* channel = GetChannel();
    for (;;) {
        // Each read is bounded by both the transfer block and the ring's free space, so whatever
        // the channel refuses always fits in the ring.
        int room = static_cast<int>(std::min<unsigned>(kTransferSize, ring.Space()));
        if (room == 0) {
            // The socket's read interest lapses; a push that drains the
            // ring reads again.
            networkStalled_ = true;
            break;
        }
        int got = ReadNetwork(transfer_, room);
        if (got <= 0) {
            break;
        }
        got = std::min(got, room);
        int accepted = 0;
        // The channel is written directly only while the ring is empty, again to keep the order.
        // Its result is clamped to 0..got, so a negative or oversized count cannot index outside
        // the block.
        if (ring.Count() == 0 && channel != nullptr) {
            accepted = std::clamp(channel->Write(transfer_, got), 0, got);
        }
        if (accepted < got) {
            ring.Write(transfer_ + accepted, static_cast<unsigned>(got - accepted));
        }
    }
    receiving_ = false;
}

int DCERedirector::PushToDriver() {
    Guard guard(GetLock());
    VirtualUARTChannel* channel = GetChannel();
    if (channel == nullptr || transfer_ == nullptr) {
        return 0;
    }
    RingBuffer& ring = RxRing();
    int total = 0;
    for (;;) {
        // Straight from the ring's storage: no copy on the way out.
        const uint8_t* front = nullptr;
        // Front gives the contiguous run at the ring's head. Each pass writes at most
        // kTransferSize bytes, and a null Read then drops what the channel accepted.
        unsigned n = std::min<unsigned>(ring.Front(&front), kTransferSize);
        if (n == 0) {
            break;
        }
        int accepted = channel->Write(front, static_cast<int>(n));
        // Stops as soon as the channel takes nothing.
        if (accepted <= 0) {
            break;
        }
        ring.Read(nullptr, static_cast<unsigned>(std::min<int>(accepted, static_cast<int>(n))));
        total += accepted;
    }
    // A stalled network read resumes only once the ring has drained to kResumeLevel, and never
    // from inside ReceiveFromServer.
    if (networkStalled_ && !receiving_ && ring.Count() <= kResumeLevel) {
        networkStalled_ = false;
        ReceiveFromServer();
    }
    return total;
}

void DCERedirector::OnNetworkData() {
    ReceiveFromServer();
}

void DCERedirector::OnNetworkWritable() {
    Guard guard(GetLock());
    // Application data waits here only after the network side took less
    // than it was offered, which leaves the channel blocked. Otherwise the
    // pseudo-terminal's own readiness brings the next block, and a pull
    // would only cost a read that finds nothing.
    VirtualUART* uart = GetUART();
    if (uart != nullptr && !uart->ToDevice().IsBlocked()) {
        return;
    }
    if (pulling_) {
        SchedulePull(0);
        return;
    }
    // Straight from the socket's event: the application's data follows
    // without a pass through the loop.
    PullAll();
}

// ---- pump reports ----------------------------------------------------------

void DCERedirector::SetReady(int on) {
    SetModemStatus(on != 0 ? kStatusReady : 0, kStatusReady);
}

void DCERedirector::OnLineUp(int, int, int) {
    Guard guard(GetLock());
    // A new line clears the loss flag so the next loss is acted on, and ends the failure emulation
    // and any pending redial.
    lossHandled_ = false;
    lineErrorEmulation_ = false;
    StopTimer(&reconnectTimer_);
    StopTimer(&lineErrorTimer_);
}

void DCERedirector::OnConnectResult(int result, uint32_t address, uint16_t port) {
    // Failed results are left to the error and disconnect reports.
    if (result != 0) {
        return;
    }
    // The address is in host order with its highest byte first, so 0xC0A80001 prints as
    // 192.168.0.1.
    TraceF(pump_.IsAnswerMode() ? "Incoming connection from %d.%d.%d.%d:%d"
                                : "Connected to %d.%d.%d.%d:%d",
           (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF,
           port);
}

void DCERedirector::OnRing() {
    Guard guard(GetLock());
    // A redirected port with an incoming port set takes every call at once.
    if (incomingPort_ != 0 && !closing_) {
        pump_.Answer();
    }
}

void DCERedirector::SetTrackedLines(bool up) {
    unsigned mask = 0;
    if (dsrEmulation_ == kTrackConnection) {
        mask |= LINE_DSR;
    }
    if (dcdEmulation_ == kTrackConnection) {
        mask |= LINE_CD;
    }
    if (ctsEmulation_ == kTrackConnection) {
        mask |= LINE_CTS;
    }
    if (mask != 0) {
        SetModemStatus(up ? mask : 0, mask);
    }
}

void DCERedirector::ReportStatus(int status) {
    VirtualUART* uart = GetUART();
    VirtualUARTChannel* channel = GetChannel();
    // The status is dropped unless both the UART and its channel are present.
    if (uart != nullptr && channel != nullptr) {
        uart->ReportConnectionStatus(channel, status);
    }
}

void DCERedirector::OnConnected() {
    Guard guard(GetLock());
    SetTrackedLines(true);
    ReportStatus(UART_STATUS_SUCCESS);
    connecting_ = false;
    // Data the application writes from now on goes out; the back-off only
    // resets once the connection has lasted.
    reconnectPending_ = false;
    // Once it expires, the latency timer clears reconnectDelay_, so a connection that drops sooner
    // keeps its back-off.
    StartTimer(&latencyTimer_, static_cast<uint32_t>(reconnectLatency_));
    pump_.Engine().EnableEvents(1, 1);
    // Pulls the application data that ReceiveData held back during the dial.
    SchedulePull(0);
}

void DCERedirector::OnComPortControl(int supported) {
    Guard guard(GetLock());
    // Throttling is turned on when the server supports COM port control; a refusal leaves it as it
    // was.
    comPortControl_ = supported != 0;
    if (comPortControl_) {
        if (VirtualUART* uart = GetUART()) {
            uart->ToDevice().EnableThrottle(true);
        }
    }
}

void DCERedirector::OnBreakReceived() {
    // The break line is raised at once and cleared by OnTimer after kBreakMs.
    SetModemStatus(LINE_BREAK, LINE_BREAK);
    Guard guard(GetLock());
    StartTimer(&breakTimer_, kBreakMs);
}

void DCERedirector::OnLineErrors(unsigned bits) {
    if (VirtualUARTChannel* channel = GetChannel()) {
        channel->ReportLineErrors(bits);
    }
}

void DCERedirector::OnModemStatus(unsigned values, unsigned mask) {
    VirtualUART* uart = GetUART();
    if (uart == nullptr) {
        return;
    }
    Guard guard(GetLock());
    // Lines under emulation are removed from the mask, so the server cannot change them. Of the
    // remaining lines, only bits that differ from the UART's current lines are set.
    if (dsrEmulation_ != kFollowServer) {
        mask &= ~static_cast<unsigned>(LINE_DSR);
    }
    if (dcdEmulation_ != kFollowServer) {
        mask &= ~static_cast<unsigned>(LINE_CD);
    }
    if (ctsEmulation_ != kFollowServer) {
        mask &= ~static_cast<unsigned>(LINE_CTS);
    }
    unsigned changed = (values ^ uart->GetLines()) & mask;
    if (changed != 0) {
        SetModemStatus(values, changed);
    }
}

void DCERedirector::OnError(int errorClass, int, const char* text) {
    OnConnectionLost(errorClass, true, text);
}

void DCERedirector::OnDisconnected(int status) {
    OnConnectionLost(status, false, "");
}

void DCERedirector::OnConnectionLost(int status, bool errorReport, const char* text) {
    Guard guard(GetLock());
    // Only an error report traces and lowers the tracked lines; a plain disconnect does neither.
    if (errorReport) {
        if (text != nullptr && text[0] != '\0') {
            Trace(text);
        } else if (incomingPort_ != 0) {
            Trace("Connection closed by remote server");
        }
        SetTrackedLines(false);
    }
    comPortControl_ = false;
    // Application data waiting to go out is purged on every loss, even while closing.
    VirtualDCEDevice::PurgeTransmit();
    if (closing_) {
        connecting_ = false;
        return;
    }
    // A lost connection is reported twice (error, then disconnected): the
    // first report is acted on.
    if (lossHandled_) {
        return;
    }
    lossHandled_ = true;
    // A status of class 0, or one PortStatus does not know, becomes connect-failed during a dial
    // and dropped otherwise.
    if (PortStatus::Class(status) == 0 || PortStatus::Find(status) == nullptr) {
        status = connecting_ ? UART_STATUS_CONNECT_FAILED : UART_STATUS_DROPPED;
    }
    VirtualUART* uart = GetUART();
    // With no UART, or with a deferred open, the loss is only reported: no redial, no pulse and no
    // line errors follow.
    if (uart == nullptr || uart->IsDeferredOpen()) {
        ReportStatus(connecting_ ? status : UART_STATUS_DROPPED);
        connecting_ = false;
        return;
    }
    if (autoReconnect_) {
        if (reconnectTimer_ == nullptr) {
            // The back-off goes on until a connection has lasted (the
            // latency timer resets it), not merely until one was made: a
            // server that accepts and hangs up at once is not redialled
            // every 10 ms.
            int delay = reconnectDelay_ != 0 ? reconnectDelay_ : static_cast<int>(kFirstRetryMs);
            delay = std::min(delay, maxReconnectDelay_);
            StartTimer(&reconnectTimer_, static_cast<uint32_t>(delay));
            TraceF("Connect failed, will retry in %d ms", delay);
            // reconnectPending_ makes ReceiveData discard written data until the next connection.
            // The latency timer is stopped so a short-lived connection cannot reset the back-off.
            reconnectPending_ = true;
            StopTimer(&latencyTimer_);
            Signal();
        }
    } else {
        ReportStatus(connecting_ ? status : UART_STATUS_DROPPED);
        if (incomingPort_ == 0) {
            // The application sees DSR and carrier for a moment, then
            // loses them: a modem's way of saying the call failed.
            pulseState_ = 1;
            StartTimer(&pulseTimer_, kPulseMs);
        }
    }
    // A port without an incoming port reports framing errors every kLineErrorMs until a line comes
    // up again. A listening port reopens its listener if it has none.
    if (incomingPort_ == 0) {
        lineErrorEmulation_ = true;
        if (lineErrorTimer_ == nullptr) {
            StartTimer(&lineErrorTimer_, kLineErrorMs);
        }
    } else if (pump_.GetListenPort() == 0) {
        Listen();
    }
    connecting_ = false;
    // Pulls held application data so that ReceiveData handles it under the lost-connection rules.
    PullAll();
}

void DCERedirector::Listen() {
    if (pump_.SetListenPort(incomingPort_)) {
        TraceF("Listening on TCP port %d", incomingPort_);
    } else {
        TraceF("Unable to listen on TCP port %d", incomingPort_);
    }
}

// ---- timers ----------------------------------------------------------------

void DCERedirector::OnConnectTimer() {
    // Without an incoming port, any listener is closed before the dial.
    if (incomingPort_ == 0) {
        pump_.SetListenPort(0);
    }
    if (outbound_) {
        // lossHandled_ is cleared so that a failure of this dial is acted on.
        connecting_ = true;
        lossHandled_ = false;
        pump_.Dial(serverList_.c_str());
    } else {
        Listen();
    }
}

void DCERedirector::OnReconnectTimer() {
    VirtualUART* uart = GetUART();
    // The server address is read again from the settings on every redial. An empty one ends in a
    // bad-hostname loss, with lossHandled_ cleared first so that loss is acted on.
    std::string server =
        uart != nullptr ? PortSettings(uart->GetName()).Text(ConfigKeys::kServerAddress) : "";
    if (server.empty()) {
        Trace("No server specified");
        lossHandled_ = false;
        OnConnectionLost(UART_STATUS_BAD_HOSTNAME, false, "");
        return;
    }
    serverList_ = "," + server;
    // The first redial stores kFirstBackOffMs. Each later one doubles the delay and, from 10 ms
    // up, subtracts a random part below an eighth: 80 becomes 160 minus 0 to 19, so 141 to 160.
    // delay / 8 is at least 1 there, so the modulo never divides by zero.
    if (reconnectDelay_ == 0) {
        reconnectDelay_ = kFirstBackOffMs;
    } else {
        reconnectDelay_ *= 2;
        if (reconnectDelay_ > 9) {
            reconnectDelay_ -= rand() % (reconnectDelay_ / 8);
        }
    }
    reconnectDelay_ = std::min(reconnectDelay_, maxReconnectDelay_);
    connecting_ = true;
    lossHandled_ = false;
    pump_.Dial(serverList_.c_str());
}

void DCERedirector::OnPulseTimer() {
    // State 1 raises DSR and carrier for kPulseMs, state 2 lowers them again, and any other state
    // just resets.
    if (pulseState_ == 1) {
        SetModemStatus(LINE_DSR | LINE_CD, LINE_DSR | LINE_CD);
        StartTimer(&pulseTimer_, kPulseMs);
        pulseState_ = 2;
    } else if (pulseState_ == 2) {
        SetModemStatus(0, LINE_DSR | LINE_CD);
        pulseState_ = 0;
    } else {
        pulseState_ = 0;
    }
}

void DCERedirector::OnTimer(KtTimerHandle timer, void* argument) {
    Guard guard(GetLock());
    // Each handle is cleared before its handler runs, so the handler can start it again and
    // StopAll never stops a timer that has already fired.
    if (timer == connectTimer_) {
        connectTimer_ = nullptr;
        OnConnectTimer();
    } else if (timer == reconnectTimer_) {
        reconnectTimer_ = nullptr;
        OnReconnectTimer();
    } else if (timer == latencyTimer_) {
        latencyTimer_ = nullptr;
        // The connection has lasted reconnectLatency_, so the back-off starts over and written
        // data flows again.
        reconnectDelay_ = 0;
        reconnectPending_ = false;
    } else if (timer == dtrTimer_) {
        dtrTimer_ = nullptr;
        OnDtrTimer();
    } else if (timer == pulseTimer_) {
        pulseTimer_ = nullptr;
        OnPulseTimer();
    } else if (timer == breakTimer_) {
        breakTimer_ = nullptr;
        SetModemStatus(0, LINE_BREAK);
    } else if (timer == lineErrorTimer_) {
        lineErrorTimer_ = nullptr;
        // The framing-error report repeats every kLineErrorMs for as long as the emulation is on.
        if (lineErrorEmulation_) {
            OnLineErrors(CE_FRAME);
            StartTimer(&lineErrorTimer_, kLineErrorMs);
        }
    } else {
        // Timers this class does not own go to the base class.
        VirtualDCEDevice::OnTimer(timer, argument);
    }
}

// ---- for tests -------------------------------------------------------------

int DCERedirector::ReconnectDelay() {
    // The test accessors take the lock, like every other reader of this state.
    Guard guard(GetLock());
    return reconnectDelay_;
}

bool DCERedirector::ReconnectPending() {
    Guard guard(GetLock());
    return reconnectPending_;
}

int DCERedirector::MaxReconnectDelay() {
    Guard guard(GetLock());
    return maxReconnectDelay_;
}
