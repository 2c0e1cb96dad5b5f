// The daemon's one name resolver: a DNSConnection on the main loop with the
// socket factory it opens its queries with. Its hosts and resolver
// configuration files follow PORTVANE_ROOT, so that tests can hand the
// daemon names of their own. Start and Stop run on the main thread, in
// their places of the daemon's start and stop order.
#pragma once

#include "common/runtime/DNSConnection.h"

class DaemonResolver {
  public:
    // Reads UseGethostbyname and starts the process-wide resolver; from
    // then on sockets given a host name hand it to this resolver.
    static void Start();
    static void Stop();
    static DNSConnection& Instance();
};
