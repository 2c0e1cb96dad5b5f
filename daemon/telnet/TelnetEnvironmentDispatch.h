// NEW-ENVIRON (option 39) for one Telnet engine: a dispatcher between the
// wire and any number of option listeners, receive patterns (a variable
// listener and the name it wants) and value providers (a variable listener
// for one name, or for every name). It owns its list entries; listeners and
// the engine are non-owning, and the dispatcher must be detached from the
// engine (Attach(nullptr), or destruction) before the engine goes. Used on
// the engine's thread, or under the owner's lock that guards the engine.
#pragma once

#include <cstdint>

#include "common/runtime/CircularListNode.h"
#include "daemon/telnet/Telnet.h"
#include "daemon/telnet/TelnetEnvironmentListener.h"
#include "daemon/telnet/TelnetEnvironmentVariableListener.h"
#include "daemon/telnet/TelnetHeapObject.h"
#include "daemon/telnet/TelnetOptionClient.h"

class TelnetEnvironmentDispatch : public TelnetOptionClient, public TelnetHeapObject {
  public:
    // Message kinds.
    static constexpr uint8_t IS = 0;
    static constexpr uint8_t SEND = 1;
    static constexpr uint8_t INFO = 2;
    // Item types.
    static constexpr uint8_t VAR = 0;
    static constexpr uint8_t VALUE = 1;
    static constexpr uint8_t ESC = 2;
    static constexpr uint8_t USERVAR = 3;

    static constexpr int kMaxName = 127;
    // One outgoing message, the engine's IAC SB 39 header and IAC SE
    // trailer included; a variable that does not fit is refused.
    static constexpr int kSendBufferSize = 1024;
    static constexpr int kMaxPayload = kSendBufferSize - 5;

    class ListenerEntry : public CircularListNode {
      public:
        explicit ListenerEntry(TelnetEnvironmentListener* listener) : listener(listener) {}
        TelnetEnvironmentListener* listener;  // non-owning
    };

    class PatternDispatch : public CircularListNode {
      public:
        // A null or empty name: a provider for every name.
        PatternDispatch(TelnetEnvironmentVariableListener* listener, const char* name);
        bool Matches(const char* other) const;
        TelnetEnvironmentVariableListener* listener;  // non-owning
        char name[kMaxName + 1];
    };

    explicit TelnetEnvironmentDispatch(Telnet* engine = nullptr);
    ~TelnetEnvironmentDispatch() override;
    TelnetEnvironmentDispatch(const TelnetEnvironmentDispatch&) = delete;
    TelnetEnvironmentDispatch& operator=(const TelnetEnvironmentDispatch&) = delete;

    // Registers option 39 with `engine` (leaving any earlier engine); null
    // detaches. False when the engine's option 39 belongs to someone else.
    bool Attach(Telnet* engine);
    Telnet* GetEngine() const { return engine_; }

    void AddListener(TelnetEnvironmentListener* listener);
    void RemoveListener(TelnetEnvironmentListener* listener);
    void AddProvider(TelnetEnvironmentVariableListener* listener, const char* name = nullptr);
    void RemoveProvider(TelnetEnvironmentVariableListener* listener);
    void AddPattern(TelnetEnvironmentVariableListener* listener, const char* name);
    void RemovePattern(TelnetEnvironmentVariableListener* listener, const char* name);

    // type VAR or USERVAR, kind IS or INFO. False when nothing was sent: no
    // engine, framing off, no room, or a variable too long for one message.
    bool SendVariable(const char* name, const char* value, uint8_t type, uint8_t kind);
    // The value goes as two upper-case hexadecimal digits per byte.
    bool SendBinaryVariable(const char* name, const uint8_t* bytes, int length, uint8_t type,
                            uint8_t kind);
    bool RequestVariable(uint8_t type, const char* name);

    void OnOptionVerb(TelnetOption::Half* half, uint8_t verb) override;
    void OnSubnegotiation(uint8_t code, const uint8_t* data, int length) override;
    void OnTelnetStart() override;

  private:
    // Builds one outgoing message in sendBuffer_.
    class Message;

    bool IsEnabled() const;
    bool Send(const Message& message);
    void AnswerSend(const uint8_t* data, int length);
    void DispatchVariables(uint8_t kind, const uint8_t* data, int length);
    const char* Provide(uint8_t type, const char* name);
    static void ClearList(CircularListNode* list);

    CircularListNode listeners_;      // of ListenerEntry
    CircularListNode patterns_;       // of PatternDispatch
    CircularListNode providers_;      // of PatternDispatch
    Telnet* engine_ = nullptr;        // non-owning
    TelnetOption* option_ = nullptr;  // owned by the engine
    uint8_t sendBuffer_[kSendBufferSize];
};
