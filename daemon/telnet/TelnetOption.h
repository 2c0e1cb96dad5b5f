// One registered Telnet option of an engine: the handler that owns it and the
// negotiation state of both sides. The engine owns the object (its option
// table); the handler is non-owning. Read and changed only on the engine's
// thread, by the engine and by the option's handler.
#pragma once

#include <cstdint>

#include "daemon/telnet/TelnetHeapObject.h"

class TelnetOptionClient;

class TelnetOption : public TelnetHeapObject {
  public:
    // The negotiation state of one side of the option.
    struct Half {
        bool enabled = false;  // in force on this side
        bool desired = false;  // the state this end last asked for
        bool pending = false;  // a request was sent, its answer is awaited
        uint8_t code = 0;      // the option code
        // Answers given to requests the peer started, since our last request
        // or the last reset; bounds how often an agreement is repeated.
        uint32_t replyCount = 0;

        // Forgets the connection's state; `desired` outlives connections.
        void Reset() {
            enabled = false;
            pending = false;
            replyCount = 0;
        }
    };

    TelnetOption(TelnetOptionClient* client, uint8_t code) : client(client) {
        him.code = code;
        us.code = code;
    }

    uint8_t Code() const { return us.code; }
    TelnetOptionClient* Client() const { return client; }

    TelnetOptionClient* client;  // non-owning: the handler
    // The peer's side: moved by WILL/WONT received and DO/DONT sent.
    Half him;
    // Our side: moved by DO/DONT received and WILL/WONT sent.
    Half us;
};
