/*
 * Keeps our terminal type as either a capped text or a number, and answers the peer's
 * TERMINAL-TYPE SEND with IS followed by that type, without a trailing NUL.
 */
#include "daemon/telnet/TerminalType.h"

#include <stdio.h>
#include <string.h>

TerminalType::TerminalType(Telnet* engine) : engine_(engine) {
    engine_->AddOption(this, Telnet::OPTION_TERMINAL_TYPE);
}

TerminalType::~TerminalType() {
    engine_->RemoveOption(this, Telnet::OPTION_TERMINAL_TYPE);
}

void TerminalType::SetText(const char* text) {
    typeNumber_ = 0;
    // Emptying the text first makes strncat copy from the start; a null text leaves it empty, so
    // GetType falls back to the number 0.
    typeText_[0] = 0;
    if (text != nullptr) {
        strncat(typeText_, text, kMaxText);
    }
}

void TerminalType::SetNumber(uint32_t number) {
    typeNumber_ = number;
    typeText_[0] = 0;
}

const char* TerminalType::GetType() {
    if (typeText_[0] != 0) {
        return typeText_;
    }
    // numberText_ holds 10 digits plus NUL and is overwritten on each call, so an earlier returned
    // pointer changes.
    snprintf(numberText_, sizeof numberText_, "%u", static_cast<unsigned>(typeNumber_));
    return numberText_;
}

void TerminalType::OnOptionVerb(TelnetOption::Half* half, uint8_t verb) {
    engine_->OnOptionVerb(half, verb);
}

void TerminalType::OnSubnegotiation(uint8_t code, const uint8_t* data, int length) {
    if (code != Telnet::OPTION_TERMINAL_TYPE || length < 1 || data[0] != SEND) {
        return;
    }
    // The reply has a buffer of its own: the received block belongs to the
    // engine, which is still parsing.
    uint8_t reply[1 + kMaxText];
    // The type is at most kMaxText text characters or 10 digits, so it always fits after the IS
    // byte.
    const char* type = GetType();
    size_t size = strlen(type);
    reply[0] = IS;
    memcpy(reply + 1, type, size);
    engine_->SendSubnegotiation(Telnet::OPTION_TERMINAL_TYPE, reply, static_cast<int>(1 + size));
}
