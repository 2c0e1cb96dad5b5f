// The receiving side of a name lookup: told once, on the resolver's loop
// thread, how a query it started through DNSConnection::Query ended. The
// resolver holds clients as non-owning pointers; a client that goes away
// first withdraws itself with DNSConnection::Cancel.
#pragma once

#include <netdb.h>

class DNSMessage;

class DNSClient {
  public:
    // status 0: resolved, `host` holds the result (it may carry no address
    // when the name exists without one); 2: the name does not exist; 3: no
    // usable answer in time or every server refused; negative: a socket
    // code (SocketError) of a follow-up query that could not be sent.
    // `message` is the answer that decided, null for local answers. Both
    // pointers are valid only during the call.
    virtual void OnResolved(int status, const DNSMessage* message, const hostent* host,
                            int cookie) = 0;

  protected:
    ~DNSClient() = default;
};
