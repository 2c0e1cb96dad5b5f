// Where a data pump registers its socket to answer incoming calls on a TCP
// port: the registry listens on the port and hands each incoming connection
// to the first registered socket that is idle. Implemented outside the
// Telnet layer (by the modem listener) and handed in by the daemon core.
// Safe from any thread.
#pragma once

#include <cstdint>

class LinuxSocket;

class InboundCallRegistry {
  public:
    // Registers `socket` for calls to `port`, moving it from any other port;
    // port 0 unregisters it. 0 on success, IPERR_NO_RESOURCES (-4) when the
    // port cannot be listened on, or the socket's own refusal code.
    virtual int Register(LinuxSocket* socket, uint16_t port) = 0;

  protected:
    ~InboundCallRegistry() = default;
};
