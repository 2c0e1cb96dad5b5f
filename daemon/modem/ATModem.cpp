/*
 * Emulates an AT-command modem between a virtual UART, which is the application's serial port, and
 * a TelnetDataPump that carries calls over the network. Bytes the application writes enter through
 * ReceiveData: in command mode they go one at a time to the ATParser, and online they go through
 * WriteOnline to the pump. Modem responses and network data are written into RxRing and pushed to
 * the driver. The pump reports call progress through the On* callbacks, which drive the DCD and
 * DSR lines according to dcdMode_ and dsrMode_ and write result codes. Entry points from the port
 * take the device lock. commandMode_ and a set of one-shot timers, which lower the RI and break
 * pulses or resume network flow, are shared between both sides.
 */
#include "daemon/modem/ATModem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/runtime/SelectManager.h"
#include "daemon/ports/VirtualUART.h"
#include "daemon/ports/VirtualUARTChannel.h"

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// The two flow-control characters that are dropped from the application's data when flowStrip_ is
// 2.
constexpr uint8_t kDC1 = 17;
constexpr uint8_t kDC3 = 19;

// One row of the connect table: the highest rate a row covers, and the result code for it.
struct RateCode {
    int rate;
    int code;
};

// The first entry whose rate reaches the connection's gives the code.
const RateCode kConnectCodes[] = {
    {1200, 5},    {2400, 10},   {4800, 11},   {7200, 24},   {9600, 12},   {12000, 25},
    {14400, 13},  {16800, 59},  {19200, 14},  {21600, 61},  {24000, 62},  {26400, 63},
    {28800, 64},  {32000, 165}, {34000, 166}, {36000, 167}, {38000, 168}, {38400, 28},
    {40000, 169}, {42000, 170}, {44000, 171}, {46000, 172}, {48000, 173}, {50000, 174},
    {52000, 175}, {54000, 176}, {56000, 177}, {57600, 29},  {115200, 30}, {230400, 20},
};

// The index of the first rate that reaches the carrier rate gives code 46 + index. For example,
// 9600 is at index 4, which gives 50.
const int kCarrierRates[] = {1200,  2400,  4800,  7200,  9600,  12000, 14400,
                             16800, 19200, 21600, 24000, 26400, 28800};

bool IsStrippable(uint8_t byte) {
    return byte == kDC1 || byte == kDC3;
}

}  // namespace

// The rings get the object's own fixed storage before anything can write to them. The pump is
// allocated with nothrow, so pump_ may be null; the entry points that test it then do nothing.
// ResetDefaults runs last, so the pump's settings are reset too.
ATModem::ATModem(VirtualUART* uart, KtTimerGroup* group, SelectManager* manager,
                 InboundCallRegistry* registry)
    : VirtualDCEDevice(uart, group), parser_(this, group) {
    Guard guard(GetLock());
    RxRing().SetSize(sizeof rxStorage_, rxStorage_);
    TxRing().SetSize(sizeof txStorage_, txStorage_);
    pump_.reset(new (std::nothrow)
                    TelnetDataPump(this, &GetLock(), group, manager, nullptr, registry));
    ResetDefaults();
}

// Timers are stopped first, so no pulse or resume timer fires into a modem that is being
// destroyed.
ATModem::~ATModem() {
    Guard guard(GetLock());
    StopTimers();
    // The pump may still report while it closes; everything it reaches is
    // alive until the end of this body.
    pump_.reset();
}

// ---- defaults and helpers ------------------------------------------------------

void ATModem::StopTimers() {
    for (KtTimerHandle* timer : {&riPulseTimer_, &breakPulseTimer_, &resumeTimer_, &inputTimer_}) {
        StopTimer(timer);
    }
}

// A zero-delay resume timer: its OnTimer calls OnNetworkData, which moves the waiting data once
// flow is allowed.
void ATModem::EnterOnlineMode() {
    commandMode_ = false;
    // Network data waiting since the call went to command mode moves now.
    StartTimer(&resumeTimer_, 0);
}

// Old connection details are cleared so the new call's reports fill them. An answered call always
// goes online once it connects.
void ATModem::AnswerCall() {
    ClearConnection();
    stayInCommandMode_ = false;
    pump_->Answer();
}

void ATModem::ClearConnection() {
    dteRate_ = 0;
    carrierType_ = 0;
    carrierRate_ = 0;
    protocol_ = 0;
    compression_ = 0;
}

// CTS and DSR are raised. DCD is in the mask only when no UART is attached, so with a port
// attached DCD keeps its level.
void ATModem::ResetDefaults() {
    unsigned lines = kCTS | kDSR;
    unsigned mask = kCTS | kDSR;
    if (GetUART() == nullptr) {
        mask |= kDCD;
    }
    SetModemStatus(lines, mask);
    if (pump_ != nullptr) {
        pump_->ResetSettings();
    }
    stayInCommandMode_ = false;
    s0_ = 0;
    s95_ = 0;
    onlineEcho_ = false;
    quietMode_ = 0;
    wMode_ = 0;
    xLevel_ = 4;
    dcdMode_ = 1;
    dtrMode_ = 0;
    dsrMode_ = 0;
    flowStrip_ = 0;
    ClearConnection();
    ringCount_ = 0;
    parser_.FactoryDefaults();
    ResetExtraSettings();
}

bool ATModem::Online() const {
    return pump_ != nullptr && pump_->GetState() == DataPump::Online;
}

bool ATModem::Dialling() const {
    return pump_ != nullptr && pump_->GetState() == DataPump::Connecting;
}

bool ATModem::CallActive() const {
    return Online() || Dialling();
}

// Network data reaches the port only online, in data mode, and once the parser's queued output has
// drained, so result texts come before the call's data.
bool ATModem::FlowAllowed() const {
    return !commandMode_ && Online() && !parser_.HasQueuedOutput();
}

void ATModem::WriteLine(const std::string& text) {
    std::string line = "\r\n" + text + "\r\n";
    parser_.Output(line);
}

// Raises the line; the handle's OnTimer branch lowers it again after kPulseMs.
void ATModem::Pulse(unsigned signal, KtTimerHandle* timer) {
    SetModemStatus(signal, signal);
    StartTimer(timer, kPulseMs);
}

// ---- application side ----------------------------------------------------------

int ATModem::ReceiveData(const uint8_t* bytes, int length) {
    // Returns how many bytes were used. With no pump or no bytes, the whole length counts as used,
    // so the port never blocks on a modem without a pump.
    Guard guard(GetLock());
    if (pump_ == nullptr || length <= 0) {
        return length;
    }
    // While the pump is ringing, each write from the application pushes the next ring back by
    // kRingPostponeMs.
    if (pump_->GetState() == DataPump::Ringing) {
        pump_->RingAgain(kRingPostponeMs);
    }
    int used = 0;
    while (used < length) {
        if (!commandMode_) {
            int n = WriteOnline(bytes + used, length - used);
            // WriteOnline used nothing, because the network or the echo ring is full. The rest
            // stays with the caller to be offered again.
            if (n <= 0) {
                break;
            }
            used += n;
            continue;
        }
        uint8_t byte = bytes[used++];
        if (flowStrip_ == 2 && IsStrippable(byte)) {
            continue;
        }
        // Any byte typed while a dial is in progress cancels the dial and is consumed without
        // reaching the parser.
        if (Dialling()) {
            CancelDial();
            continue;
        }
        parser_.Input(byte);
    }
    return used;
}

// Returns the number of bytes used. This can be fewer than length: a pass takes at most
// kWorkBufferSize bytes, and fewer still when the network takes only part of them.
int ATModem::WriteOnline(const uint8_t* bytes, int length) {
    if (!Online()) {
        // The call ended under the application's feet: its data has nowhere
        // to go and must not block the port.
        commandMode_ = true;
        return length;
    }
    uint8_t block[kWorkBufferSize];
    int index[kWorkBufferSize];
    int take = std::min(length, kWorkBufferSize);
    if (onlineEcho_) {
        // With online echo, at most as many bytes are taken as RxRing has room for, so each byte
        // sent can also be echoed.
        take = std::min<int>(take, static_cast<int>(RxRing().Space()));
        if (take == 0) {
            return 0;
        }
    }
    int n = 0;
    // index[] maps each kept byte back to its place in the input. For example, "A", DC1, "B" with
    // flowStrip_ 2 gives block "AB" and index {0, 2}.
    for (int i = 0; i < take; ++i) {
        if (flowStrip_ == 2 && IsStrippable(bytes[i])) {
            continue;
        }
        index[n] = i;
        block[n++] = bytes[i];
    }
    if (n == 0) {
        return take;
    }
    int accepted =
        pump_->WriteNetwork(reinterpret_cast<const char*>(block), static_cast<uint16_t>(n));
    if (accepted <= 0) {
        return 0;
    }
    // accepted is capped at n, the number of bytes offered, before it is used to index block and
    // index.
    accepted = std::min(accepted, n);
    for (int i = 0; i < accepted; ++i) {
        // Only the bytes the network took are passed to the parser, in order.
        parser_.DataByte(block[i]);
    }
    if (onlineEcho_) {
        EchoToPort(block, accepted);
    }
    // Everything up to the last byte the network took, stripped bytes in
    // between included, is used.
    return accepted == n ? take : index[accepted - 1] + 1;
}

void ATModem::EchoToPort(const uint8_t* bytes, int length) {
    RxRing().Write(bytes, static_cast<unsigned>(length));
    VirtualDCEDevice::PushToDriver();
}

// cancelled_ keeps the hang-up and the failure below from writing a result code. Failure here can
// still show the text and trace it.
void ATModem::CancelDial() {
    cancelled_ = true;
    pump_->Hangup();
    // The hang-up's own disconnect report has cleared the flag.
    cancelled_ = true;
    Failure(0, "Client cancelled");
    DropLinesAfterCall();
    commandMode_ = true;
    cancelled_ = false;
}

void ATModem::ReportLineErrors(unsigned) {}

void ATModem::SetFlowControl(unsigned flow) {
    Guard guard(GetLock());
    flow_ = static_cast<int>(flow);
}

// The base stores the rate first. The pump is then told of it, when there is one.
void ATModem::SetBaudRate(int baud) {
    Guard guard(GetLock());
    VirtualDCEDevice::SetBaudRate(baud);
    if (pump_ != nullptr) {
        pump_->SetBaudRate(baud);
    }
}

void ATModem::SetFraming(int dataBits, int parity, int stopBits) {
    Guard guard(GetLock());
    // The base call must come first: SetLineFormat reads the dataBits_, parity_ and stopBits_ that
    // it has just stored.
    VirtualDCEDevice::SetFraming(dataBits, parity, stopBits);
    if (pump_ != nullptr) {
        pump_->SetLineFormat(dataBits_, parity_, stopBits_);
    }
}

bool ATModem::OpenDevice(VirtualUART* uart) {
    Guard guard(GetLock());
    // -1 means DTR is not yet known. SetDTR acts only on a drop from 1, so the first value after
    // opening never counts as a drop.
    dtr_ = -1;
    bool ok = VirtualDCEDevice::OpenDevice(uart);
    // What the port wrote while nobody listened is not a command.
    TxRing().Read(nullptr, TxRing().Count());
    return ok;
}

// Hangs up, lowers any pulse still in progress, and returns to command mode with no queued
// responses.
bool ATModem::CloseDevice(VirtualUART* uart) {
    Guard guard(GetLock());
    if (pump_ != nullptr) {
        pump_->Hangup();
        // The call is down, so the Telnet engine's queues and work blocks
        // go until the next call needs them; an idle modem port keeps
        // only its objects.
        pump_->Engine().ReleaseBuffers();
    }
    // A non-null pulse handle means RI is still raised. Its timer is stopped just below, so the
    // line is lowered here instead.
    if (riPulseTimer_ != nullptr) {
        SetModemStatus(0, kRI);
    }
    if (breakPulseTimer_ != nullptr) {
        SetModemStatus(0, kBreakSignal);
    }
    StopTimers();
    parser_.DiscardOutput();
    commandMode_ = true;
    VirtualDCEDevice::Trace("Port close");
    return VirtualDCEDevice::CloseDevice(uart);
}

void ATModem::SetBreak(int on, unsigned) {
    Guard guard(GetLock());
    // A break is passed to the network only in data mode; in command mode it is ignored.
    if (pump_ != nullptr && !commandMode_) {
        pump_->SendBreak(on != 0);
    }
}

void ATModem::SetDTR(int on) {
    Guard guard(GetLock());
    int before = dtr_;
    dtr_ = on;
    // Only a drop from 1 to 0 during a call being dialled or up counts. dtrMode_ 1 returns to
    // command mode with OK, 2 and 3 hang up, and any other value ignores the drop.
    if (before != 1 || on != 0 || pump_ == nullptr || !CallActive()) {
        return;
    }
    switch (dtrMode_) {
        case 1:
            if (!commandMode_) {
                commandMode_ = true;
                parser_.WriteResult(ATParser::kCodeOk);
            }
            break;
        case 2:
        case 3:
            pump_->Hangup();
            break;
        default:
            break;
    }
}

void ATModem::SetRTS(int) {}

// pushing_ keeps a nested call from starting a second network pull while one is under way.
int ATModem::PushToDriver() {
    Guard guard(GetLock());
    int moved = VirtualDCEDevice::PushToDriver();
    if (!pushing_ && FlowAllowed()) {
        pushing_ = true;
        moved += ReceiveFromNetwork();
        pushing_ = false;
    }
    return moved;
}

int ATModem::ReadNetwork(uint8_t* buffer, int size) {
    if (pump_ == nullptr) {
        return 0;
    }
    // The pump takes a 16-bit length, so the size is capped at 0xFFFF. A negative result is
    // returned as 0.
    int n = pump_->ReadNetwork(reinterpret_cast<char*>(buffer),
                               static_cast<uint16_t>(std::min(size, 0xFFFF)));
    return std::max(n, 0);
}

// ---- commands ----------------------------------------------------------------

int ATModem::SetOnlineEcho(bool on) {
    onlineEcho_ = on;
    return ATParser::kOk;
}

// Only 0 to 3 are valid. The empty text for 2 still prints a blank line framed by CR LF.
int ATModem::Identify(int n) {
    static const char* const kTexts[] = {"Generic AT Modem", "100", "", "V1.00"};
    if (n < 0 || n > 3) {
        return ATParser::kError;
    }
    WriteLine(kTexts[n]);
    return ATParser::kOk;
}

int ATModem::SetW(int n) {
    wMode_ = n;
    return ATParser::kOk;
}

int ATModem::SetX(int n) {
    xLevel_ = n;
    return ATParser::kOk;
}

int ATModem::SetQ(int n) {
    quietMode_ = n;
    return ATParser::kOk;
}

// A value of 2 makes both the command path and the online path drop DC1 and DC3.
int ATModem::SetAndI(int n) {
    flowStrip_ = n;
    return ATParser::kOk;
}

// Always answers OK, even for a value other than 0 or 1.
int ATModem::Hook(int n) {
    // H0 is ignored while the pump is ringing.
    if (n == 0 && pump_->GetState() != DataPump::Ringing) {
        // Hangs up a call being made or up, and otherwise registers the
        // listening port again.
        pump_->Hangup();
    } else if (n == 1 && !CallActive()) {
        // Off hook: no caller is answered until the line is hung up again
        // (or the port reopened); the listening port stays set.
        pump_->StopListening();
    }
    return ATParser::kOk;
}

int ATModem::SetK(int) {
    return ATParser::kOk;
}

int ATModem::GoOnline(int) {
    if (!CallActive()) {
        return ATParser::kError;
    }
    EnterOnlineMode();
    return ATParser::kOk;
}

int ATModem::ResetProfile(int) {
    ResetDefaults();
    return ATParser::kOk;
}

int ATModem::FactoryDefaults() {
    ResetDefaults();
    return ATParser::kOk;
}

// On a change, any mode other than 1 raises DCD at once; mode 1 shows DCD only while a call is
// online.
int ATModem::SetDcdMode(int n) {
    if (n != dcdMode_) {
        dcdMode_ = n;
        bool on = n != 1 || Online();
        SetModemStatus(on ? kDCD : 0, kDCD);
    }
    return ATParser::kOk;
}

int ATModem::SetDtrMode(int n) {
    dtrMode_ = n;
    return ATParser::kOk;
}

// Mode 0 keeps DSR raised; any other mode raises it only while a call is online.
int ATModem::SetDsrMode(int n) {
    if (n != dsrMode_) {
        dsrMode_ = n;
        bool on = n == 0 || Online();
        SetModemStatus(on ? kDSR : 0, kDSR);
    }
    return ATParser::kOk;
}

int ATModem::ShowProfile(int) {
    char line[160];
    std::string report = "ACTIVE PROFILE:\r\n";
    // F is printed as 0 when online echo is on, the inverse of onlineEcho_.
    snprintf(line, sizeof line, "E%d F%d W%d &C%d &D%d &S%d\r\n", parser_.Echo(),
             onlineEcho_ ? 0 : 1, wMode_, dcdMode_, dtrMode_, dsrMode_);
    report += line;
    snprintf(line, sizeof line,
             "S00:%03d S02:%03u S03:%03u S04:%03u S05:%03u S12:%03u S95:%03d\r\n", s0_,
             parser_.EscapeChar(), parser_.CrChar(), parser_.LfChar(), parser_.BsChar(),
             parser_.GuardTime(), s95_);
    report += line;
    parser_.Output(report);
    ShowExtraProfile();
    return ATParser::kOk;
}

int ATModem::ListRegisters() {
    return ATParser::kOk;
}

bool ATModem::SetExtraRegister(int, int, const char**, int*) {
    return false;
}

bool ATModem::GetExtraRegister(int, int*, const char**, int*) {
    return false;
}

// S0 and S95 take 0 to 255. S7, S8 and S11 are accepted and ignored. Any other register goes to
// SetExtraRegister, which in this class refuses it, so the answer is ERROR.
int ATModem::SetRegister(int number, int value, const char** cursor) {
    switch (number) {
        case 0:
        case 95:
            if (value < 0 || value > 255) {
                return ATParser::kError;
            }
            (number == 0 ? s0_ : s95_) = value;
            return ATParser::kOk;
        case 7:
        case 8:
        case 11:
            return ATParser::kOk;
        default: {
            int result = ATParser::kError;
            return SetExtraRegister(number, value, cursor, &result) ? result : ATParser::kError;
        }
    }
}

int ATModem::GetRegister(int number, int* value, const char** cursor) {
    switch (number) {
        case 0:
            *value = s0_;
            return ATParser::kOk;
        case 95:
            *value = s95_;
            return ATParser::kOk;
        // The accepted but ignored registers always read as 0.
        case 7:
        case 8:
        case 11:
            *value = 0;
            return ATParser::kOk;
        default: {
            int result = ATParser::kError;
            return GetExtraRegister(number, value, cursor, &result) ? result : ATParser::kError;
        }
    }
}

// The DCD and DSR levels before the dial are saved so they can be restored when no call starts.
int ATModem::Dial(const char* rest) {
    DataPump::State state = pump_->GetState();
    if (state == DataPump::Online || state == DataPump::Ringing) {
        // A call is up or ringing on the pump's socket: dialling would
        // close it under the caller, so the call and what is known of it
        // stay as they are.
        return ATParser::kOk;
    }
    stayInCommandMode_ = false;
    cancelled_ = false;
    ClearConnection();
    unsigned before = GetStatus() & (kDCD | kDSR);
    if (dsrMode_ == 0 || dsrMode_ == 1) {
        SetModemStatus(kDSR, kDSR);
    }
    if (dcdMode_ == 2) {
        SetModemStatus(0, kDCD);
    }
    const char* end = rest + strlen(rest);
    // Trailing whitespace is trimmed so that a final ';' can be found. For example, "5551234; "
    // leaves the modem in command mode after CONNECT.
    while (end > rest && strchr(" \t\r\n", end[-1]) != nullptr) {
        --end;
    }
    stayInCommandMode_ = end > rest && end[-1] == ';';
    // dialling_ lets OnError mark a failure that the pump reports while Dial is still running.
    // Such a report, or a pump now connecting, means the result is written later, so kNoResult is
    // returned.
    dialling_ = true;
    dialReported_ = false;
    bool wellFormed = pump_->Dial(rest);
    dialling_ = false;
    if (wellFormed && (dialReported_ || pump_->GetState() == DataPump::Connecting)) {
        return ATParser::kNoResult;
    }
    // No call is under way, so the lines go back to their levels before the dial.
    SetModemStatus(before, kDCD | kDSR);
    return wellFormed ? ATParser::kOk : ATParser::kError;
}

// A ringing call is answered, and a call already up returns to data mode; with neither, the answer
// is ERROR.
int ATModem::Answer() {
    DataPump::State state = pump_->GetState();
    if (state == DataPump::Ringing) {
        AnswerCall();
        return ATParser::kNoResult;
    }
    if (state == DataPump::Online) {
        EnterOnlineMode();
        return ATParser::kNoResult;
    }
    return ATParser::kError;
}

void ATModem::WriteToPort(const uint8_t* bytes, int length) {
    Guard guard(GetLock());
    // Modem output beyond the ring's room is dropped rather than blocking
    // the port thread.
    RxRing().Write(bytes, static_cast<unsigned>(length));
    VirtualDCEDevice::PushToDriver();
    if (!commandMode_) {
        StartTimer(&resumeTimer_, kResumeMs);
    }
}

uint32_t ATModem::OutputPace() {
    return Pace();
}

void ATModem::EscapeDetected() {
    commandMode_ = true;
    parser_.WriteResult(ATParser::kCodeOk);
}

bool ATModem::PortOutputEmpty() {
    return RxRing().Count() == 0;
}

// ---- results -------------------------------------------------------------------

int ATModem::ConnectCode(int rate, int carrierType) {
    if (carrierType == 8) {
        return 22;
    }
    if (carrierType == 9) {
        return 23;
    }
    if (rate <= 300) {
        return 1;
    }
    for (const RateCode& entry : kConnectCodes) {
        if (entry.rate >= rate) {
            return entry.code;
        }
    }
    return 30;
}

// The table covers rates up to 28800. After that, steps of 2000 starting at 32000 give 150 to 162:
// 31200 gives 150 and 33600 gives 151. Any rate above 56000 also gives 162.
int ATModem::CarrierCode(int rate, int carrierType) {
    if (carrierType == 8) {
        return 44;
    }
    if (carrierType == 9) {
        return 45;
    }
    if (rate <= 300) {
        return 40;
    }
    for (size_t i = 0; i < sizeof kCarrierRates / sizeof kCarrierRates[0]; ++i) {
        if (kCarrierRates[i] >= rate) {
            return 46 + static_cast<int>(i);
        }
    }
    for (int i = 0; i < 13; ++i) {
        if (32000 + 2000 * i >= rate) {
            return 150 + i;
        }
    }
    return 162;
}

void ATModem::WriteCarrier() {
    int code = CarrierCode(carrierRate_, carrierType_);
    char text[64];
    // Codes beyond the table carry their rate in their own text, so that a
    // good connection never reads as ERROR.
    if (code >= 150) {
        snprintf(text, sizeof text, "CARRIER %d", carrierRate_);
        parser_.WriteResult(code, text);
    } else {
        parser_.WriteResult(code);
    }
}

void ATModem::WriteConnect() {
    // With X0 only code 1 is written, with no rate.
    if (xLevel_ == 0) {
        parser_.WriteResult(1);
        return;
    }
    // S95 bit 0 or X2 selects the carrier rate and the table text. Otherwise the DTE rate is used
    // with "CONNECT <rate>"; for example, X4, S95=0 and 115200 give code 30 with "CONNECT 115200".
    // S95 bit 1 appends /ARQ when a protocol was reported.
    bool tableText = (s95_ & 1) != 0 || xLevel_ == 2;
    int rate = tableText ? carrierRate_ : dteRate_;
    int code = ConnectCode(rate, carrierType_);
    const char* arq = (s95_ & 2) != 0 && protocol_ != 0 ? "/ARQ" : "";
    char text[1024];
    const std::vector<const char*>& table = ATParser::StandardResultTexts();
    if (tableText && code < static_cast<int>(table.size()) && table[code][0] != '\0') {
        snprintf(text, sizeof text, "%s%s", table[code], arq);
    } else {
        // Also the codes 165 to 177, which have no table text.
        snprintf(text, sizeof text, "CONNECT %d%s", rate, arq);
    }
    parser_.WriteResult(code, text);
}

// Severity 1, 2 and 3 give codes 8, 7 and 6; any other severity gives 3. The text is shown to the
// port only when ShowFailureText allows it, and no code is written during a cancel. A non-empty
// text is always traced.
void ATModem::Failure(int severity, const char* text) {
    int code = 3;
    switch (severity) {
        case 1:
            code = 8;
            break;
        case 2:
            code = 7;
            break;
        case 3:
            code = 6;
            break;
        default:
            break;
    }
    if (ShowFailureText() && text != nullptr) {
        WriteLine(text);
    }
    if (!cancelled_) {
        parser_.WriteResult(code);
    }
    if (text != nullptr && text[0] != '\0') {
        VirtualDCEDevice::Trace(text);
    }
}

// ---- pump reports --------------------------------------------------------------

void ATModem::SetReady(int on) {
    SetModemStatus(on ? kStatusReady : 0, kStatusReady);
}

// The attached UART's name, or "modem" when none is attached.
const char* ATModem::GetPortName() {
    VirtualUART* uart = GetUART();
    return uart != nullptr ? uart->GetName() : "modem";
}

// The carrier is recorded always, but reported only with S95 bit 2 or W1, and never with X0.
void ATModem::OnLineUp(int kind, int rate, int) {
    carrierType_ = kind;
    carrierRate_ = rate;
    if (((s95_ & 4) != 0 || wMode_ == 1) && xLevel_ != 0) {
        WriteCarrier();
    }
}

void ATModem::OnProtocol(int value) {
    protocol_ = value;
    if (((s95_ & 8) != 0 || wMode_ == 1) && xLevel_ != 0) {
        // Protocols 1 to 4 give 77, 5 gives 80, and any other value gives 70.
        parser_.WriteResult(value >= 1 && value <= 4 ? 77 : value == 5 ? 80 : 70);
    }
}

void ATModem::OnCompression(int value) {
    compression_ = value;
    if ((s95_ & 32) != 0 && xLevel_ != 0) {
        // Reported only with S95 bit 5: 1 gives 66, 2 gives 67, and any other value gives 69.
        parser_.WriteResult(value == 1 ? 66 : value == 2 ? 67 : 69);
    }
}

void ATModem::OnBreakReceived() {
    Pulse(kBreakSignal, &breakPulseTimer_);
}

void ATModem::OnLineErrors(unsigned bits) {
    VirtualUARTChannel* channel = GetChannel();
    if (channel != nullptr) {
        channel->ReportLineErrors(bits);
    }
}

void ATModem::OnModemStatus(unsigned, unsigned) {}

void ATModem::OnComPortControl(int) {}

void ATModem::OnRing() {
    ++ringCount_;
    Pulse(kRI, &riPulseTimer_);
    parser_.WriteResult(2);
    // Auto-answer follows the ring that reaches S0, so S0=2 shows two
    // RINGs before CONNECT, as callers' scripts expect.
    if (s0_ != 0 && ringCount_ >= s0_) {
        AnswerCall();
    }
}

// The ring count restarts, so the next call again needs S0 rings before it is answered.
void ATModem::OnRingEnd(int) {
    ringCount_ = 0;
}

void ATModem::OnConnected() {
    // The DTE rate is the port's baud at connect time.
    dteRate_ = GetBaud();
    if (dsrMode_ == 2) {
        SetModemStatus(kDSR, kDSR);
    }
    if (dcdMode_ == 1 || dcdMode_ == 2) {
        SetModemStatus(kDCD, kDCD);
    }
    // CONNECT is queued before data mode starts. FlowAllowed waits for queued output, so it
    // reaches the port ahead of the call's data.
    WriteConnect();
    if (stayInCommandMode_) {
        commandMode_ = true;
    } else {
        EnterOnlineMode();
    }
}

void ATModem::OnError(int, int severity, const char* text) {
    if (dialling_) {
        dialReported_ = true;
    }
    // During a cancel, CancelDial writes its own failure and drops the lines itself.
    if (cancelled_) {
        return;
    }
    Failure(severity, text);
    if (severity != 0) {
        // A dial that failed never comes up: the lines go back as after a
        // call.
        DropLinesAfterCall();
    }
}

// DCD drops only in mode 1, and DSR only in modes 1 and 2; other modes keep their levels after a
// call.
void ATModem::DropLinesAfterCall() {
    if (dcdMode_ == 1) {
        SetModemStatus(0, kDCD);
    }
    if (dsrMode_ == 1 || dsrMode_ == 2) {
        SetModemStatus(0, kDSR);
    }
}

// The call is over, so the modem returns to command mode. Clearing cancelled_ here is why
// CancelDial sets it again after its hang-up.
void ATModem::OnDisconnected(int) {
    commandMode_ = true;
    cancelled_ = false;
    DropLinesAfterCall();
}

void ATModem::OnConnectResult(int, uint32_t, uint16_t) {}

void ATModem::OnNetworkData() {
    if (FlowAllowed()) {
        PushToDriver();
    } else if (!commandMode_ && parser_.HasQueuedOutput()) {
        // In data mode but with the parser's output still queued, the push is retried after at
        // least 1 ms, since Pace may return 0.
        StartTimer(&resumeTimer_, std::max<uint32_t>(Pace(), 1));
    }
}

void ATModem::OnNetworkWritable() {
    SchedulePull(0);
}

void ATModem::Trace(const char* text) {
    VirtualDCEDevice::Trace(text);
}

void ATModem::OnTimer(KtTimerHandle timer, void* argument) {
    Guard guard(GetLock());
    // Each handle is cleared before it is acted on. CloseDevice treats a non-null pulse handle as
    // a line still raised, and Pulse or StartTimer can arm the timer again.
    if (timer == riPulseTimer_) {
        riPulseTimer_ = nullptr;
        SetModemStatus(0, kRI);
    } else if (timer == breakPulseTimer_) {
        breakPulseTimer_ = nullptr;
        SetModemStatus(0, kBreakSignal);
    } else if (timer == resumeTimer_) {
        resumeTimer_ = nullptr;
        OnNetworkData();
    } else if (timer == inputTimer_) {
        inputTimer_ = nullptr;
    } else {
        VirtualDCEDevice::OnTimer(timer, argument);
    }
}
