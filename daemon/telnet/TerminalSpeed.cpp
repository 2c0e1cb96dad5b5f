/*
 * Answers the peer's TERMINAL-SPEED SEND with an IS reply carrying speed_ as both speeds, and
 * hands option verbs to the engine's own handling.
 */
#include "daemon/telnet/TerminalSpeed.h"

#include <stdio.h>

TerminalSpeed::TerminalSpeed(Telnet* engine) : engine_(engine) {
    engine_->AddOption(this, Telnet::OPTION_TERMINAL_SPEED);
}

TerminalSpeed::~TerminalSpeed() {
    engine_->RemoveOption(this, Telnet::OPTION_TERMINAL_SPEED);
}

void TerminalSpeed::OnOptionVerb(TelnetOption::Half* half, uint8_t verb) {
    engine_->OnOptionVerb(half, verb);
}

void TerminalSpeed::OnSubnegotiation(uint8_t code, const uint8_t* data, int length) {
    if (code != Telnet::OPTION_TERMINAL_SPEED || length < 1 || data[0] != SEND) {
        return;
    }
    // Built in a buffer of its own, not in the engine's received block.
    char reply[1 + 2 * 20 + 2];
    reply[0] = static_cast<char>(IS);
    long speed = static_cast<long>(speed_);
    // speed_ is a uint32_t, so each number has at most 10 digits and fits after the IS byte; size
    // excludes the NUL, which is not sent.
    int size = snprintf(reply + 1, sizeof reply - 1, "%ld,%ld", speed, speed);
    engine_->SendSubnegotiation(Telnet::OPTION_TERMINAL_SPEED, reply, 1 + size);
}
