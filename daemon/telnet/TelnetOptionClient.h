// The handler of one or more Telnet options of an engine: told of every verb
// and every complete subnegotiation for its options, and of each new
// connection. Calls arrive on the engine's thread, from inside the engine's
// read or connect handling, so a handler may send from them (the engine
// batches what it sends into one write). The engine never deletes a handler.
#pragma once

#include <cstdint>

#include "daemon/telnet/TelnetOption.h"

class TelnetOptionClient {
  public:
    // A WILL/WONT/DO/DONT for one of our options arrived; `half` is the half
    // it concerns (him for WILL/WONT, us for DO/DONT). Handlers that do not
    // decide for themselves pass it to the engine's OnOptionVerb.
    virtual void OnOptionVerb(TelnetOption::Half* half, uint8_t verb) = 0;
    // A complete IAC SB code ... IAC SE arrived. `data` holds the parameter
    // bytes (escapes removed) followed by a zero byte that `length` excludes;
    // it is valid only during the call.
    virtual void OnSubnegotiation(uint8_t code, const uint8_t* data, int length) = 0;
    // A connection was established; handlers start their own negotiation.
    virtual void OnTelnetStart() = 0;

  protected:
    ~TelnetOptionClient() = default;
};
