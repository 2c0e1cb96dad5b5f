// The TERMINAL-SPEED handler (option 32) of one Telnet engine: agrees or
// refuses by the engine's policy and answers the peer's SEND with the port's
// rate as transmit and receive speed. It registers itself with the engine on
// construction and removes itself on destruction, so it must not outlive
// the engine. Used on the engine's thread.
#pragma once

#include <cstdint>

#include "daemon/telnet/Telnet.h"
#include "daemon/telnet/TelnetHeapObject.h"
#include "daemon/telnet/TelnetOptionClient.h"

class TerminalSpeed : public TelnetOptionClient, public TelnetHeapObject {
  public:
    static constexpr uint8_t IS = 0;
    static constexpr uint8_t SEND = 1;
    static constexpr uint32_t kDefaultSpeed = 9600;

    explicit TerminalSpeed(Telnet* engine);
    ~TerminalSpeed() override;
    TerminalSpeed(const TerminalSpeed&) = delete;
    TerminalSpeed& operator=(const TerminalSpeed&) = delete;

    void SetSpeed(uint32_t speed) { speed_ = speed; }
    uint32_t GetSpeed() const { return speed_; }

    void OnOptionVerb(TelnetOption::Half* half, uint8_t verb) override;
    void OnSubnegotiation(uint8_t code, const uint8_t* data, int length) override;
    void OnTelnetStart() override {}

  private:
    Telnet* engine_;  // non-owning
    uint32_t speed_ = kDefaultSpeed;
};
