/*
 * Handles the Telnet NEW-ENVIRON option for one engine: it registers as that option's handler,
 * asks for the option at start when someone provides or listens for variables, answers the peer's
 * SEND with values from providers and hands the peer's IS and INFO variables to pattern
 * subscribers. Outgoing messages are built in the one sendBuffer_ through a bounded Message and
 * dropped whole when they overflow. Listeners, providers and patterns sit in three circular lists
 * the dispatcher owns and frees; each walk that calls out takes the next node first, so the callee
 * may remove its own entry.
 */
#include "daemon/telnet/TelnetEnvironmentDispatch.h"

#include <string.h>
#include <strings.h>

namespace {

// Received names and values can be no longer than a subnegotiation.
constexpr int kItemSize = Telnet::kSubnegotiationSize;

// Only VAR and USERVAR start an item; bytes before the first of them, or between items, are
// skipped by the callers.
bool IsType(uint8_t byte) {
    return byte == TelnetEnvironmentDispatch::VAR || byte == TelnetEnvironmentDispatch::USERVAR;
}

// Copies one name or value starting at `at` into `out` (zero-terminated)
// and returns where it ended: at the next type byte, at VALUE when asked to,
// or at the end. ESC takes the byte after it literally.
int ReadItem(const uint8_t* data, int length, int at, bool stopAtValue, char* out) {
    // Characters past kItemSize - 1 are dropped but still consumed, so an overlong item is cut
    // short and the scan still ends at its real end. Example: from the byte after VAR in VAR 'A'
    // ESC VAR 'B' VALUE 'x', with stopAtValue, `out` becomes A, a literal VAR byte, then B, and
    // the returned index points at VALUE.
    int size = 0;
    while (at < length) {
        uint8_t byte = data[at];
        if (IsType(byte) || (stopAtValue && byte == TelnetEnvironmentDispatch::VALUE)) {
            break;
        }
        // An ESC as the last byte has nothing to escape and is copied as itself.
        if (byte == TelnetEnvironmentDispatch::ESC && at + 1 < length) {
            byte = data[++at];
        }
        if (size < kItemSize - 1) {
            out[size++] = static_cast<char>(byte);
        }
        ++at;
    }
    out[size] = 0;
    return at;
}

}  // namespace

// The payload of one outgoing message, after the room for the engine's
// header; it notes when something did not fit instead of writing past it.
class TelnetEnvironmentDispatch::Message {
  public:
    // Three bytes before the payload are left for the engine's header, so Size() counts only the
    // payload.
    explicit Message(uint8_t* buffer) : data_(buffer + 3) {}

    void Byte(uint8_t byte) {
        // Once the limit is hit, later bytes are dropped and the flag stays set until Truncate, so
        // Send refuses the whole message rather than sending it cut short.
        if (size_ < kMaxPayload) {
            data_[size_++] = byte;
        } else {
            overflow_ = true;
        }
    }
    // Bytes that would read as item separators are escaped.
    void Text(const char* text) {
        // A null text writes nothing, which is how a missing value becomes an empty one.
        for (; text != nullptr && *text != 0; ++text) {
            uint8_t byte = static_cast<uint8_t>(*text);
            if (byte <= USERVAR) {
                Byte(ESC);
            }
            Byte(byte);
        }
    }
    int Size() const { return size_; }
    bool Overflow() const { return overflow_; }
    // Drops everything after `size` and clears the overflow, keeping the entries that fitted.
    void Truncate(int size) {
        size_ = size;
        overflow_ = false;
    }
    const uint8_t* Data() const { return data_; }

  private:
    uint8_t* data_;
    int size_ = 0;
    bool overflow_ = false;
};

TelnetEnvironmentDispatch::PatternDispatch::PatternDispatch(
    TelnetEnvironmentVariableListener* listener, const char* name)
    : listener(listener) {
    // A null name stays empty, and an empty name is the wildcard that Matches treats as matching
    // every name.
    this->name[0] = 0;
    if (name != nullptr) {
        // strncat copies at most kMaxName characters and always terminates, so longer names are
        // cut.
        strncat(this->name, name, kMaxName);
    }
}

bool TelnetEnvironmentDispatch::PatternDispatch::Matches(const char* other) const {
    // Names compare without regard to case.
    return name[0] == 0 || strcasecmp(name, other) == 0;
}

TelnetEnvironmentDispatch::TelnetEnvironmentDispatch(Telnet* engine) {
    Attach(engine);
}

TelnetEnvironmentDispatch::~TelnetEnvironmentDispatch() {
    // Detaching first stops the engine calling into this object before its lists are freed.
    Attach(nullptr);
    ClearList(&listeners_);
    ClearList(&patterns_);
    ClearList(&providers_);
}

void TelnetEnvironmentDispatch::ClearList(CircularListNode* list) {
    // Each delete must unlink its node from the list, or this loop never ends.
    while (!list->IsAlone()) {
        delete list->Next();
    }
}

bool TelnetEnvironmentDispatch::Attach(Telnet* engine) {
    // Asking for the engine already set reports whether it is attached: true when detached, else
    // true only if the option was registered.
    if (engine == engine_) {
        return engine == nullptr || option_ != nullptr;
    }
    if (engine_ != nullptr) {
        engine_->RemoveOption(this, Telnet::OPTION_NEW_ENVIRON);
    }
    // Cleared before adding, so a failed AddOption leaves the dispatcher detached rather than half
    // attached.
    engine_ = nullptr;
    option_ = nullptr;
    if (engine == nullptr) {
        return true;
    }
    option_ = engine->AddOption(this, Telnet::OPTION_NEW_ENVIRON);
    if (option_ == nullptr) {
        return false;
    }
    engine_ = engine;
    return true;
}

// ---------------------------------------------------------------- lists

void TelnetEnvironmentDispatch::AddListener(TelnetEnvironmentListener* listener) {
    // A listener already in the list is not added twice; new ones go to the end, so calls follow
    // registration order.
    for (CircularListNode* n = listeners_.Next(); n != &listeners_; n = n->Next()) {
        if (static_cast<ListenerEntry*>(n)->listener == listener) {
            return;
        }
    }
    (new ListenerEntry(listener))->InsertBefore(&listeners_);
}

void TelnetEnvironmentDispatch::RemoveListener(TelnetEnvironmentListener* listener) {
    // Every entry for the listener is removed; the next node is taken before the delete.
    for (CircularListNode* n = listeners_.Next(); n != &listeners_;) {
        CircularListNode* next = n->Next();
        if (static_cast<ListenerEntry*>(n)->listener == listener) {
            delete n;
        }
        n = next;
    }
}

void TelnetEnvironmentDispatch::AddProvider(TelnetEnvironmentVariableListener* listener,
                                            const char* name) {
    // Only a wildcard provider is checked for duplicates: the loop runs only when the name is
    // empty and skips the add if this listener already has a wildcard entry. Named providers are
    // always appended.
    bool everyName = name == nullptr || name[0] == 0;
    for (CircularListNode* n = providers_.Next(); n != &providers_ && everyName; n = n->Next()) {
        auto* entry = static_cast<PatternDispatch*>(n);
        if (entry->listener == listener && entry->name[0] == 0) {
            return;
        }
    }
    (new PatternDispatch(listener, name))->InsertBefore(&providers_);
}

void TelnetEnvironmentDispatch::RemoveProvider(TelnetEnvironmentVariableListener* listener) {
    // Removes all entries of the listener, named and wildcard alike.
    for (CircularListNode* n = providers_.Next(); n != &providers_;) {
        CircularListNode* next = n->Next();
        if (static_cast<PatternDispatch*>(n)->listener == listener) {
            delete n;
        }
        n = next;
    }
}

void TelnetEnvironmentDispatch::AddPattern(TelnetEnvironmentVariableListener* listener,
                                           const char* name) {
    // Built first so the name is already cut and null made empty before comparing; an equal name
    // from the same listener, in any case, is a duplicate.
    PatternDispatch* entry = new PatternDispatch(listener, name);
    for (CircularListNode* n = patterns_.Next(); n != &patterns_; n = n->Next()) {
        auto* other = static_cast<PatternDispatch*>(n);
        if (other->listener == listener && strcasecmp(other->name, entry->name) == 0) {
            delete entry;  // one report per variable is enough
            return;
        }
    }
    entry->InsertBefore(&patterns_);
}

void TelnetEnvironmentDispatch::RemovePattern(TelnetEnvironmentVariableListener* listener,
                                              const char* name) {
    for (CircularListNode* n = patterns_.Next(); n != &patterns_;) {
        CircularListNode* next = n->Next();
        auto* entry = static_cast<PatternDispatch*>(n);
        // A null name removes the listener's wildcard entries; the comparison ignores case.
        if (entry->listener == listener && strcasecmp(entry->name, name ? name : "") == 0) {
            delete n;
        }
        n = next;
    }
}

// ---------------------------------------------------------------- sending

bool TelnetEnvironmentDispatch::Send(const Message& message) {
    // Nothing is sent while detached or when the message did not fit; otherwise the result is the
    // engine's, nonzero meaning sent.
    if (engine_ == nullptr || message.Overflow()) {
        return false;
    }
    return engine_->SendSubnegotiation(Telnet::OPTION_NEW_ENVIRON, message.Data(),
                                       message.Size()) != 0;
}

bool TelnetEnvironmentDispatch::SendVariable(const char* name, const char* value, uint8_t type,
                                             uint8_t kind) {
    // Layout: kind, type, escaped name, VALUE, escaped value.
    Message message(sendBuffer_);
    message.Byte(kind);
    message.Byte(type);
    message.Text(name);
    message.Byte(VALUE);
    message.Text(value);
    return Send(message);
}

bool TelnetEnvironmentDispatch::SendBinaryVariable(const char* name, const uint8_t* bytes,
                                                   int length, uint8_t type, uint8_t kind) {
    static const char kDigits[] = "0123456789ABCDEF";
    Message message(sendBuffer_);
    message.Byte(kind);
    message.Byte(type);
    message.Text(name);
    message.Byte(VALUE);
    // Each byte becomes two upper-case hex digits (0x3A gives '3' 'A'); the loop stops early once
    // the message overflows, and Send then refuses it.
    for (int i = 0; i < length && !message.Overflow(); ++i) {
        message.Byte(static_cast<uint8_t>(kDigits[bytes[i] >> 4]));
        message.Byte(static_cast<uint8_t>(kDigits[bytes[i] & 0x0F]));
    }
    return Send(message);
}

bool TelnetEnvironmentDispatch::RequestVariable(uint8_t type, const char* name) {
    Message message(sendBuffer_);
    message.Byte(SEND);
    message.Byte(type);
    // A null name gives SEND with the type byte alone.
    message.Text(name);
    return Send(message);
}

// ---------------------------------------------------------------- receiving

bool TelnetEnvironmentDispatch::IsEnabled() const {
    // True when the option is on in either direction.
    return option_ != nullptr && (option_->him.enabled || option_->us.enabled);
}

void TelnetEnvironmentDispatch::OnTelnetStart() {
    // Listeners hear of the start even when no engine is attached; only the requests below need
    // one.
    for (CircularListNode* n = listeners_.Next(); n != &listeners_;) {
        CircularListNode* next = n->Next();
        static_cast<ListenerEntry*>(n)->listener->OnEnvironmentStart();
        n = next;
    }
    if (engine_ == nullptr) {
        return;
    }
    // We offer to send values when someone can provide them, and ask the
    // peer for its values when someone listens for them.
    if (!providers_.IsAlone()) {
        engine_->RequestWill(Telnet::OPTION_NEW_ENVIRON);
    }
    if (!listeners_.IsAlone()) {
        engine_->RequestDo(Telnet::OPTION_NEW_ENVIRON);
    }
}

void TelnetEnvironmentDispatch::OnOptionVerb(TelnetOption::Half* half, uint8_t verb) {
    // Sampling before and after the engine's own handling tells listeners whether this verb
    // changed the option's state.
    bool was = IsEnabled();
    if (engine_ != nullptr) {
        engine_->OnOptionVerb(half, verb);
    }
    bool now = IsEnabled();
    for (CircularListNode* n = listeners_.Next(); n != &listeners_;) {
        CircularListNode* next = n->Next();
        static_cast<ListenerEntry*>(n)->listener->OnEnvironmentOption(was != now, now, verb);
        n = next;
    }
}

void TelnetEnvironmentDispatch::OnSubnegotiation(uint8_t code, const uint8_t* data, int length) {
    // Other options, empty payloads and an option off in both directions are ignored; a first byte
    // other than SEND, IS or INFO is ignored below.
    if (code != Telnet::OPTION_NEW_ENVIRON || length < 1 || !IsEnabled()) {
        return;
    }
    if (data[0] == SEND) {
        AnswerSend(data + 1, length - 1);
    } else if (data[0] == IS || data[0] == INFO) {
        DispatchVariables(data[0], data + 1, length - 1);
    }
}

const char* TelnetEnvironmentDispatch::Provide(uint8_t type, const char* name) {
    // Providers are asked in registration order; the first matching one that returns a non-null
    // value wins, and null means no provider had it.
    for (CircularListNode* n = providers_.Next(); n != &providers_; n = n->Next()) {
        auto* entry = static_cast<PatternDispatch*>(n);
        if (entry->Matches(name)) {
            const char* value = entry->listener->ProvideVariable(type, name);
            if (value != nullptr) {
                return value;
            }
        }
    }
    return nullptr;
}

void TelnetEnvironmentDispatch::AnswerSend(const uint8_t* data, int length) {
    Message message(sendBuffer_);
    message.Byte(IS);
    // An empty request is answered with IS followed by the two type bytes only, with no variables.
    if (length == 0) {
        message.Byte(VAR);
        message.Byte(USERVAR);
        Send(message);
        return;
    }
    char name[kItemSize];
    int at = 0;
    while (at < length) {
        if (!IsType(data[at])) {
            ++at;
            continue;
        }
        uint8_t type = data[at];
        at = ReadItem(data, length, at + 1, false, name);
        // The message size before this entry is kept so an entry that overflows can be removed
        // whole.
        int mark = message.Size();
        message.Byte(type);
        // A type with no name is echoed as the type byte alone; a named one gets VALUE and the
        // provided value, empty when no provider has it.
        if (name[0] != 0) {
            message.Text(name);
            message.Byte(VALUE);
            message.Text(Provide(type, name));
        }
        if (message.Overflow()) {
            // What does not fit is left out whole.
            message.Truncate(mark);
            // Stops at the first entry that does not fit; the entries before it are still sent.
            break;
        }
    }
    Send(message);
}

void TelnetEnvironmentDispatch::DispatchVariables(uint8_t kind, const uint8_t* data, int length) {
    char name[kItemSize];
    char value[kItemSize];
    int at = 0;
    while (at < length) {
        if (!IsType(data[at])) {
            ++at;
            continue;
        }
        // The name stops at VALUE so the value can be read separately; an item with no VALUE is
        // reported with an empty value.
        at = ReadItem(data, length, at + 1, true, name);
        value[0] = 0;
        if (at < length && data[at] == VALUE) {
            at = ReadItem(data, length, at + 1, false, value);
        }
        // Every matching pattern is told, wildcards included; the next node is taken first so a
        // listener may remove its own pattern during OnVariable.
        for (CircularListNode* n = patterns_.Next(); n != &patterns_;) {
            CircularListNode* next = n->Next();
            auto* entry = static_cast<PatternDispatch*>(n);
            if (entry->Matches(name)) {
                entry->listener->OnVariable(kind, name, value);
            }
            n = next;
        }
    }
}
