// The daemon's one name resolver: a DNSConnection on the main loop with the
// socket factory it opens its queries with. Its hosts and resolver
// configuration files follow PORTVANE_ROOT, so that tests can hand the
// daemon names of their own, and so may the port its name servers are
// asked on. Start and Stop run on the main thread, in their places of the
// daemon's start and stop order.
#pragma once

#include <cstdint>

#include "common/runtime/DNSConnection.h"

class DaemonResolver {
  public:
    // Reads UseGethostbyname and starts the process-wide resolver; from
    // then on sockets given a host name hand it to this resolver.
    static void Start();
    static void Stop();
    static DNSConnection& Instance();

    // The port the name servers are asked on: 53, unless PORTVANE_ROOT is
    // set and this variable holds a port number (1 to 65535), so that a
    // test can run its own name server on a free port of 127.0.0.1. A
    // daemon without a scratch root always asks port 53.
    static constexpr const char* kServerPortVariable = "PORTVANE_NAMESERVER_PORT";
    static uint16_t ServerPort();
};
