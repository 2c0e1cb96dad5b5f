// The TERMINAL-TYPE handler (option 24) of one Telnet engine: agrees or
// refuses by the engine's policy and answers the peer's SEND with our
// terminal type, a text or else a number in decimal. It registers itself
// with the engine on construction and removes itself on destruction, so it
// must not outlive the engine. Used on the engine's thread.
#pragma once

#include <cstdint>

#include "daemon/telnet/Telnet.h"
#include "daemon/telnet/TelnetHeapObject.h"
#include "daemon/telnet/TelnetOptionClient.h"

class TerminalType : public TelnetOptionClient, public TelnetHeapObject {
  public:
    static constexpr int kMaxText = 80;
    static constexpr uint8_t IS = 0;
    static constexpr uint8_t SEND = 1;

    explicit TerminalType(Telnet* engine);
    ~TerminalType() override;
    TerminalType(const TerminalType&) = delete;
    TerminalType& operator=(const TerminalType&) = delete;

    // The text is cut to kMaxText characters; setting one clears the other.
    void SetText(const char* text);
    void SetNumber(uint32_t number);
    // What goes on the wire: the text when set, else the number.
    const char* GetType();

    void OnOptionVerb(TelnetOption::Half* half, uint8_t verb) override;
    void OnSubnegotiation(uint8_t code, const uint8_t* data, int length) override;
    void OnTelnetStart() override {}

  private:
    Telnet* engine_;  // non-owning
    uint32_t typeNumber_ = 0;
    char typeText_[kMaxText + 1] = {};
    char numberText_[12] = {};
};
