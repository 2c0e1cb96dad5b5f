#include "daemon/telnet/Telnet.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "common/runtime/SocketError.h"

namespace {

constexpr uint16_t kTelnetPort = 23;
constexpr uint8_t CR = '\r';
constexpr uint8_t LF = '\n';
constexpr uint8_t NUL = 0;

// Ordinary parameter bytes stop here, so that an escaped byte and the
// terminating zero still fit.
constexpr int kOrdinaryLimit = Telnet::kSubnegotiationSize - 3;
constexpr int kEscapedLimit = Telnet::kSubnegotiationSize - 1;

// A read that finds only commands goes on to the next block, but not
// forever: a peer that floods negotiation must not hold the loop. What is
// left is read on the next readiness.
constexpr int kReadBudget = 4 * Telnet::kReadSize;

bool IsPositive(uint8_t verb) {
    return verb == Telnet::WILL || verb == Telnet::DO;
}

// The errors after which writing on is pointless; any other failure counts
// as a short write.
bool IsFatalWriteError(int code) {
    switch (code) {
        case IPERR_REFUSED:
        case IPERR_NOT_OPEN:
        case IPERR_BAD_ADDRESS:
        case IPERR_NETWORK:
        case IPERR_UNSUPPORTED:
        case IPERR_FAILED:
            return true;
        default:
            return false;
    }
}

}  // namespace

Telnet::Telnet(TCPDataClient* upper, TCPDataServerFactory* factory, SelectManager* manager,
               std::recursive_mutex* mutex)
    : TCPDataPipe(upper, factory, manager, mutex) {
    AddOption(this, OPTION_BINARY);
    AddOption(this, OPTION_ECHO);
    AddOption(this, OPTION_SGA);
    Reset();
}

Telnet::~Telnet() = default;

bool Telnet::EnsureBuffers() {
    if (storage_ != nullptr) {
        return true;
    }
    if (allocationFails_) {
        return false;
    }
    storage_.reset(new (std::nothrow)
                       uint8_t[kSubnegotiationSize + kQueueSize + kDataQueueSize + kReadSize]);
    if (storage_ == nullptr) {
        return false;
    }
    sbBuffer_ = storage_.get();
    uint8_t* commandStorage = sbBuffer_ + kSubnegotiationSize;
    dataStorage_ = commandStorage + kQueueSize;
    kept_ = dataStorage_ + kDataQueueSize;
    commandQueue_.SetSize(kQueueSize, commandStorage);
    return true;
}

void Telnet::ReleaseBuffers() {
    // Within a call of the engine (a batch, a read) the blocks may be in
    // use further up the stack; with a connection they soon will be again.
    if (storage_ == nullptr || flushSuppression_ > 0 || inner_->IsOpen() ||
        inner_->IsConnecting()) {
        return;
    }
    // What is queued, kept or half collected belongs to the connection
    // that has gone.
    Reset();
    commandQueue_.SetSize(0);
    sbBuffer_ = nullptr;
    dataStorage_ = nullptr;
    kept_ = nullptr;
    storage_.reset();
}

TelnetOption* Telnet::AddOption(TelnetOptionClient* client, uint8_t code) {
    if (options_[code] != nullptr) {
        return nullptr;
    }
    options_[code] = std::make_unique<TelnetOption>(client, code);
    return options_[code].get();
}

TelnetOption* Telnet::FindOption(TelnetOptionClient* client, uint8_t code) {
    TelnetOption* option = options_[code].get();
    return option != nullptr && option->client == client ? option : nullptr;
}

bool Telnet::RemoveOption(TelnetOptionClient* client, uint8_t code) {
    if (FindOption(client, code) == nullptr) {
        return false;
    }
    options_[code].reset();
    return true;
}

TelnetOption* Telnet::GetOption(uint8_t code) {
    return options_[code].get();
}

void Telnet::EnableTelnet(bool doubleIac) {
    if (parserState_ == Off) {
        parserState_ = Data;
    }
    doubleIacInSubnegotiation_ = doubleIac;
}

void Telnet::DisableTelnet() {
    parserState_ = Off;
}

void Telnet::SetCRMode(int flags) {
    crMode_ = flags & (CR_REMOVE_NUL | CR_SEND_NUL);
}

void Telnet::Reset() {
    parserState_ = Data;
    savedState_ = Data;
    commandCount_ = 0;
    sbLength_ = 0;
    sbOption_ = 0;
    doubleIacInSubnegotiation_ = true;
    commandQueue_.Read(nullptr, commandQueue_.Count());
    dataStart_ = 0;
    dataEnd_ = 0;
    keptStart_ = 0;
    keptCount_ = 0;
    for (auto& option : options_) {
        if (option != nullptr) {
            option->him.Reset();
            option->us.Reset();
        }
    }
}

// ---------------------------------------------------------------- requests

int Telnet::RequestChange(TelnetOption::Half TelnetOption::*side, uint8_t code, bool on,
                          uint8_t verb) {
    TelnetOption* option = options_[code].get();
    if (parserState_ == Off || option == nullptr) {
        return 0;
    }
    TelnetOption::Half& half = option->*side;
    if (half.pending || half.enabled == on) {
        if (!half.pending) {
            half.desired = on;
        }
        return 1;
    }
    half.desired = on;
    half.replyCount = 0;
    // A request the queue had no room for is not awaited: the next request
    // must be able to try again.
    half.pending = SendVerb(verb, code) != 0;
    return 1;
}

int Telnet::RequestDo(uint8_t code) {
    return RequestChange(&TelnetOption::him, code, true, DO);
}

int Telnet::RequestDont(uint8_t code) {
    return RequestChange(&TelnetOption::him, code, false, DONT);
}

int Telnet::RequestWill(uint8_t code) {
    return RequestChange(&TelnetOption::us, code, true, WILL);
}

int Telnet::RequestWont(uint8_t code) {
    return RequestChange(&TelnetOption::us, code, false, WONT);
}

int Telnet::SendVerb(uint8_t verb, uint8_t code) {
    if (parserState_ == Off) {
        return 0;
    }
    const uint8_t chunk[3] = {IAC, verb, code};
    return QueueCommand(chunk, sizeof chunk);
}

int Telnet::SendCommand(uint8_t command) {
    if (parserState_ == Off) {
        return 0;
    }
    const uint8_t chunk[2] = {IAC, command};
    return QueueCommand(chunk, sizeof chunk);
}

int Telnet::SendSubnegotiation(uint8_t code, const uint8_t* data, int length) {
    if (parserState_ == Off || length < 0 || (data == nullptr && length > 0) || !EnsureBuffers()) {
        return 0;
    }
    unsigned size = 5 + static_cast<unsigned>(length);
    if (doubleIacInSubnegotiation_) {
        size += static_cast<unsigned>(std::count(data, data + length, IAC));
    }
    // A subnegotiation cut short would swallow whatever follows it on the
    // wire, so it is queued whole or not at all.
    if (size > commandQueue_.Space()) {
        return 0;
    }
    const uint8_t header[3] = {IAC, SB, code};
    const uint8_t trailer[2] = {IAC, SE};
    commandQueue_.Write(header, sizeof header);
    if (doubleIacInSubnegotiation_) {
        int at = 0;
        while (at < length) {
            const uint8_t* iac = static_cast<const uint8_t*>(memchr(data + at, IAC, length - at));
            int end = iac != nullptr ? static_cast<int>(iac - data) + 1 : length;
            commandQueue_.Write(data + at, static_cast<unsigned>(end - at));
            if (iac != nullptr) {
                commandQueue_.Write(&IAC, 1);
            }
            at = end;
        }
    } else if (length > 0) {
        commandQueue_.Write(data, static_cast<unsigned>(length));
    }
    commandQueue_.Write(trailer, sizeof trailer);
    Flush();
    return 1;
}

int Telnet::QueueCommand(const uint8_t* chunk, unsigned length) {
    if (!EnsureBuffers() || length > commandQueue_.Space()) {
        return 0;
    }
    commandQueue_.Write(chunk, length);
    Flush();
    return 1;
}

// ---------------------------------------------------------------- output

int Telnet::ReleaseFlush() {
    if (flushSuppression_ > 0) {
        --flushSuppression_;
    }
    return Flush();
}

int Telnet::FlushQueue(RingBuffer& queue) {
    while (queue.Count() > 0) {
        // Sent from where the bytes lie in the queue: at most two writes
        // when they wrap, and no copy.
        const uint8_t* front = nullptr;
        unsigned n = std::min(queue.Front(&front), 65535u);
        int written = inner_->Write(reinterpret_cast<const char*>(front), static_cast<uint16_t>(n));
        if (written < 0) {
            return IsFatalWriteError(written) ? written : 0;
        }
        queue.Read(nullptr, static_cast<unsigned>(written));
        if (static_cast<unsigned>(written) < n) {
            break;
        }
    }
    queue.Rewind();
    return 0;
}

int Telnet::FlushData() {
    while (dataEnd_ > dataStart_) {
        int written = inner_->Write(reinterpret_cast<const char*>(dataStorage_ + dataStart_),
                                    static_cast<uint16_t>(dataEnd_ - dataStart_));
        if (written < 0) {
            return IsFatalWriteError(written) ? written : 0;
        }
        if (written == 0) {
            break;
        }
        dataStart_ += static_cast<unsigned>(written);
    }
    if (dataStart_ == dataEnd_) {
        dataStart_ = 0;
        dataEnd_ = 0;
    }
    return 0;
}

int Telnet::Flush() {
    if (flushSuppression_ > 0) {
        return static_cast<int>(QueuedBytes());
    }
    int result = FlushData();
    if (result < 0) {
        return result;
    }
    // Negotiation waits behind the data written before it.
    if (dataEnd_ == dataStart_) {
        result = FlushQueue(commandQueue_);
        if (result < 0) {
            return result;
        }
    }
    return static_cast<int>(QueuedBytes());
}

unsigned Telnet::QueueEscaped(const uint8_t* data, unsigned length) {
    // Escaped in one pass into the free end of the queue, which is a plain
    // array: the bytes lie in one piece for the socket.
    uint8_t* out = dataStorage_ + dataEnd_;
    uint8_t* const limit = dataStorage_ + kDataQueueSize;
    unsigned at = 0;
    while (at < length) {
        // A run of bytes to escape (a run of 0xFF) needs no search.
        unsigned plain = data[at] == IAC ? 0 : PlainRun(data + at, length - at);
        unsigned run = std::min(plain, static_cast<unsigned>(limit - out));
        memcpy(out, data + at, run);
        out += run;
        at += run;
        // 0xFF doubled, or a lone CR followed by NUL: both or neither.
        if (at == length || limit - out < 2) {
            break;
        }
        out[0] = data[at];
        out[1] = data[at] == IAC ? IAC : NUL;
        out += 2;
        ++at;
    }
    dataEnd_ = static_cast<unsigned>(out - dataStorage_);
    return at;
}

unsigned Telnet::PlainRun(const uint8_t* data, unsigned length) const {
    if ((crMode_ & CR_SEND_NUL) == 0) {
        const void* iac = memchr(data, IAC, length);
        return iac != nullptr ? static_cast<unsigned>(static_cast<const uint8_t*>(iac) - data)
                              : length;
    }
    // Only a CR without its LF needs the NUL.
    for (unsigned i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (b == IAC || (b == CR && (i + 1 == length || data[i + 1] != LF))) {
            return i;
        }
    }
    return length;
}

int Telnet::Write(const char* data, uint16_t length) {
    int pending = Flush();
    if (pending < 0) {
        return pending;
    }
    if (pending > 0) {
        return 0;
    }
    if (parserState_ == Off) {
        return inner_->Write(data, length);
    }
    if (data == nullptr) {
        return 0;
    }
    // Out of memory nothing can be escaped: the block is refused.
    if (!EnsureBuffers()) {
        return IPERR_NO_RESOURCES;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    unsigned taken = 0;
    while (taken < length) {
        unsigned left = length - taken;
        unsigned plain = PlainRun(bytes + taken, left);
        if (dataEnd_ == dataStart_ && (plain == left || plain >= kDirectSize)) {
            // Nothing to escape for a good while: straight from the
            // writer's block, and only what the socket does not take is
            // queued.
            int written = inner_->Write(data + taken, static_cast<uint16_t>(plain));
            if (written < 0) {
                if (IsFatalWriteError(written)) {
                    return written;
                }
                written = 0;
            }
            taken += static_cast<unsigned>(written);
            if (static_cast<unsigned>(written) < plain) {
                taken += QueueEscaped(bytes + taken, length - taken);
                break;
            }
            continue;
        }
        // Escapes close together: the block goes through the queue, which
        // is sent whole or as far as the socket takes it.
        taken += QueueEscaped(bytes + taken, left);
        int result = Flush();
        if (result < 0) {
            return result;
        }
        if (result > 0) {
            break;
        }
    }
    return static_cast<int>(taken);
}

// ---------------------------------------------------------------- input

void Telnet::Keep(const uint8_t* data, int length) {
    if (length <= 0) {
        return;
    }
    memcpy(kept_, data, static_cast<size_t>(length));
    keptStart_ = 0;
    keptCount_ = length;
}

int Telnet::Read(char* buffer, uint16_t length) {
    if (buffer == nullptr || length == 0 || (parserState_ == Off && keptCount_ == 0)) {
        return inner_->Read(buffer, length);
    }
    // Nothing is taken from the socket that could not be kept.
    if (!EnsureBuffers()) {
        return IPERR_NO_RESOURCES;
    }
    SuppressFlush();
    int result = IPERR_FAILED;
    uint16_t want = std::min<uint16_t>(length, kReadSize);
    for (int budget = kReadBudget; budget > 0;) {
        // One receive straight into the reader's buffer, parsed there; kept
        // input goes first.
        int n;
        bool fromKept = keptCount_ > 0;
        if (fromKept) {
            n = std::min<int>(keptCount_, want);
            memcpy(buffer, kept_ + keptStart_, static_cast<size_t>(n));
            keptStart_ += n;
            keptCount_ -= n;
        } else {
            n = inner_->Read(buffer, want);
            if (n <= 0) {
                result = n;
                break;
            }
        }
        if (parserState_ == Off) {
            result = n;
            break;
        }
        int examined = 0;
        int data = Parse(reinterpret_cast<uint8_t*>(buffer), n, &examined);
        if (examined < n) {
            if (fromKept) {
                // The bytes are still in kept_, just before its start.
                keptStart_ -= n - examined;
                keptCount_ += n - examined;
            } else {
                Keep(reinterpret_cast<uint8_t*>(buffer) + examined, n - examined);
            }
        }
        if (data > 0) {
            result = data;
            break;
        }
        budget -= examined;
    }
    ReleaseFlush();
    return result;
}

int Telnet::ReadBuffer(void** out, uint16_t length) {
    if (parserState_ == Off && keptCount_ == 0) {
        return inner_->ReadBuffer(out, length);
    }
    if (!EnsureBuffers()) {
        return IPERR_NO_RESOURCES;
    }
    SuppressFlush();
    int n;
    uint16_t want = std::min<uint16_t>(length, kReadSize);
    bool fromKept = keptCount_ > 0;
    if (fromKept) {
        // Parsed where it is kept.
        *out = kept_ + keptStart_;
        n = std::min<int>(keptCount_, want);
        keptStart_ += n;
        keptCount_ -= n;
    } else {
        n = inner_->ReadBuffer(out, want);
    }
    int result = n;
    if (n > 0 && parserState_ != Off) {
        int examined = 0;
        uint8_t* block = static_cast<uint8_t*>(*out);
        result = Parse(block, n, &examined);
        if (examined < n) {
            if (fromKept) {
                keptStart_ -= n - examined;
                keptCount_ += n - examined;
            } else {
                Keep(block + examined, n - examined);
            }
        }
    }
    ReleaseFlush();
    return result;
}

int Telnet::Peek(char* buffer, uint16_t length) {
    if (keptCount_ == 0 || buffer == nullptr || length == 0) {
        return inner_->Peek(buffer, length);
    }
    int n = std::min<int>(keptCount_, length);
    memcpy(buffer, kept_ + keptStart_, static_cast<size_t>(n));
    return n;
}

int Telnet::PeekBuffered(void** out, uint16_t length) {
    if (keptCount_ == 0) {
        return inner_->PeekBuffered(out, length);
    }
    *out = kept_ + keptStart_;
    return std::min<int>(keptCount_, length);
}

int Telnet::BytesAvailable() {
    int n = inner_->BytesAvailable();
    return n < 0 ? n : n + keptCount_;
}

void Telnet::StoreSubnegotiationByte(uint8_t byte, bool escaped) {
    int limit = escaped ? kEscapedLimit : kOrdinaryLimit;
    if (sbLength_ < limit) {
        sbBuffer_[sbLength_++] = byte;
    } else {
        sbBuffer_[sbLength_ - 1] = byte;
    }
}

void Telnet::EndSubnegotiation() {
    parserState_ = Data;
    uint8_t code = sbOption_;
    int length = sbLength_;
    sbBuffer_[length] = 0;
    ++commandCount_;
    TelnetOption* option = options_[code].get();
    if (option != nullptr && option->client != nullptr) {
        option->client->OnSubnegotiation(code, sbBuffer_, length);
    }
    sbLength_ = 0;
    sbOption_ = 0;
}

void Telnet::HandleVerb(uint8_t verb, uint8_t code) {
    ++commandCount_;
    TelnetOption* option = options_[code].get();
    if (option != nullptr && option->client != nullptr) {
        bool peerSide = verb == WILL || verb == WONT;
        option->client->OnOptionVerb(peerSide ? &option->him : &option->us, verb);
        return;
    }
    // An option nobody handles is refused. A WONT or DONT for it already
    // states what we want; answering it again would let two such ends
    // bounce refusals forever.
    if (verb == DO) {
        SendVerb(WONT, code);
    } else if (verb == WILL) {
        SendVerb(DONT, code);
    }
}

int Telnet::Parse(uint8_t* buffer, int length, int* examined) {
    if (parserState_ != Off && !EnsureBuffers()) {
        // No block to collect a subnegotiation in: the bytes are dropped
        // rather than offered again and again.
        *examined = length;
        return 0;
    }
    int out = 0;
    int at = 0;
    while (at < length) {
        uint8_t byte = buffer[at];
        switch (parserState_) {
            case Off:
                buffer[out++] = byte;
                ++at;
                break;

            case Data:
            case AfterCr: {
                if (parserState_ == AfterCr) {
                    parserState_ = Data;
                    if (byte == NUL && (crMode_ & CR_REMOVE_NUL)) {
                        ++at;
                        break;
                    }
                }
                if (byte == IAC) {
                    // A doubled IAC is data and stays in the block; a
                    // command waits until the data before it has been
                    // delivered, so that it acts in order.
                    if (at + 1 < length && buffer[at + 1] == IAC) {
                        buffer[out++] = IAC;
                        at += 2;
                        break;
                    }
                    if (out > 0) {
                        *examined = at;
                        return out;
                    }
                    savedState_ = Data;
                    parserState_ = Iac;
                    ++at;
                    break;
                }
                // A run of plain data moves in one piece.
                int end = at;
                if ((crMode_ & CR_REMOVE_NUL) == 0) {
                    uint8_t* iac = static_cast<uint8_t*>(
                        memchr(buffer + at, IAC, static_cast<size_t>(length - at)));
                    end = iac != nullptr ? static_cast<int>(iac - buffer) : length;
                } else {
                    while (end < length && buffer[end] != IAC && buffer[end] != CR) {
                        ++end;
                    }
                }
                if (end == at) {  // a CR under the NUL rule
                    buffer[out++] = byte;
                    parserState_ = AfterCr;
                    ++at;
                    break;
                }
                if (out != at) {
                    memmove(buffer + out, buffer + at, static_cast<size_t>(end - at));
                }
                out += end - at;
                at = end;
                break;
            }

            case Iac:
                ++at;
                if (savedState_ == SbData && !doubleIacInSubnegotiation_ && byte != SE) {
                    // The peer sends 0xFF single inside a subnegotiation:
                    // the IAC was a parameter byte, and this byte is looked
                    // at afresh.
                    StoreSubnegotiationByte(IAC, true);
                    parserState_ = SbData;
                    --at;
                    break;
                }
                switch (byte) {
                    case SB:
                        parserState_ = SbOption;
                        sbLength_ = 0;
                        break;
                    case SE:
                        if (savedState_ == SbData) {
                            EndSubnegotiation();
                        } else {
                            parserState_ = Data;
                        }
                        break;
                    case DO:
                        parserState_ = Do;
                        break;
                    case DONT:
                        parserState_ = Dont;
                        break;
                    case WILL:
                        parserState_ = Will;
                        break;
                    case WONT:
                        parserState_ = Wont;
                        break;
                    case IAC:
                    case NUL:
                        if (savedState_ == SbData) {
                            StoreSubnegotiationByte(byte, true);
                            parserState_ = SbData;
                        } else if (savedState_ == SbOption) {
                            sbOption_ = byte;
                            sbLength_ = 0;
                            parserState_ = SbData;
                        } else {
                            buffer[out++] = byte;
                            parserState_ = savedState_;
                        }
                        break;
                    default:
                        // NOP, DM, GA and the like carry nothing for us; an
                        // unfinished subnegotiation is abandoned.
                        parserState_ = Data;
                        sbLength_ = 0;
                        break;
                }
                break;

            case Do:
            case Dont:
            case Will:
            case Wont: {
                static const uint8_t kVerbs[] = {DO, DONT, WILL, WONT};
                uint8_t verb = kVerbs[parserState_ - Do];
                parserState_ = Data;
                ++at;
                HandleVerb(verb, byte);
                break;
            }

            case SbOption:
                ++at;
                if (byte == IAC) {
                    savedState_ = SbOption;
                    parserState_ = Iac;
                } else {
                    sbOption_ = byte;
                    sbLength_ = 0;
                    parserState_ = SbData;
                }
                break;

            case SbData: {
                const uint8_t* iac =
                    static_cast<const uint8_t*>(memchr(buffer + at, IAC, length - at));
                int end = iac != nullptr ? static_cast<int>(iac - buffer) : length;
                for (; at < end; ++at) {
                    StoreSubnegotiationByte(buffer[at], false);
                }
                if (at < length) {
                    savedState_ = SbData;
                    parserState_ = Iac;
                    ++at;
                }
                break;
            }
        }
    }
    *examined = length;
    return out;
}

// ---------------------------------------------------------------- policy

void Telnet::OnOptionVerb(TelnetOption::Half* half, uint8_t verb) {
    bool positive = IsPositive(verb);
    if (half->pending) {
        // The answer to our own request.
        half->pending = false;
        half->enabled = positive;
        return;
    }
    if (positive == half->desired) {
        // Agreement, confirmed again a bounded number of times.
        if (++half->replyCount > 4) {
            return;
        }
        half->enabled = positive;
        SendVerb(verb == WILL ? DO : verb == WONT ? DONT : verb == DO ? WILL : WONT, half->code);
        return;
    }
    if (!positive) {
        // The peer switches off what we want on. A request to disable must
        // be honoured: the side goes off and the change is acknowledged
        // once; a repeat finds it off already and gets no answer.
        if (half->enabled) {
            half->enabled = false;
            SendVerb(verb == WONT ? DONT : WONT, half->code);
        }
        return;
    }
    if (half->replyCount > 4) {
        return;
    }
    SendVerb(verb == WILL ? DONT : WONT, half->code);
}

void Telnet::OnSubnegotiation(uint8_t /*code*/, const uint8_t* /*data*/, int /*length*/) {}

void Telnet::OnTelnetStart() {}

// ---------------------------------------------------------------- connection

void Telnet::StartOptions() {
    for (int code = 0; code < 256; ++code) {
        TelnetOption* option = options_[code].get();
        if (option != nullptr && option->client != nullptr) {
            option->client->OnTelnetStart();
        }
    }
}

void Telnet::ApplyPortDefault(uint16_t port) {
    if (port == kTelnetPort) {
        EnableTelnet(true);
    } else {
        DisableTelnet();
    }
}

int Telnet::Connect(const char* host, uint16_t port, IPAddress* resolved) {
    SuppressFlush();
    int result = inner_->Connect(host, port, resolved);
    Reset();
    if (result == 0) {
        ApplyPortDefault(port);
        StartOptions();
    }
    ReleaseFlush();
    return result;
}

int Telnet::ConnectAsync(const char* host, uint16_t port) {
    Reset();
    return inner_->ConnectAsync(host, port);
}

int Telnet::Close() {
    int result = inner_->Close();
    Reset();
    return result;
}

void Telnet::OnConnect(int result, const IPAddress* remote, uint16_t port) {
    SuppressFlush();
    if (result == 0) {
        Reset();
        ApplyPortDefault(port);
    }
    TCPDataPipe::OnConnect(result, remote, port);
    if (result == 0) {
        StartOptions();
    }
    ReleaseFlush();
}

void Telnet::OnWritable() {
    if (QueuedBytes() > 0) {
        Flush();
        if (QueuedBytes() > 0) {
            return;
        }
    }
    TCPDataPipe::OnWritable();
}

void Telnet::OnClose(int reason) {
    TCPDataPipe::OnClose(reason);
    Reset();
}
