// One lookup the resolver is working on, or a local answer waiting to be
// delivered: the name and type asked, the clients waiting for it, and the
// state of the current message (ID, the servers it went to, sends, search
// index, times). It owns the UDP socket of its current message, so that
// every new message leaves from a fresh port, and it is that socket's
// client. Owned by the DNSConnection and guarded by the resolver's mutex;
// its socket's callbacks arrive on the resolver's loop thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime/CircularListNode.h"
#include "common/runtime/DNSClient.h"
#include "common/runtime/DNSHeapObject.h"
#include "common/runtime/DNSHostInfo.h"
#include "common/runtime/IPAddress.h"
#include "common/runtime/IPDataClient.h"
#include "common/runtime/UDPDataServer.h"

class DNSConnection;

class DNSQueryEntry : public CircularListNode, public IPDataClient, public DNSHeapObject {
  public:
    struct DNSClientEntry {
        DNSClient* client;  // non-owning
        int cookie;
    };

    DNSQueryEntry(DNSConnection* owner, std::string name, int type)
        : name(std::move(name)), type(type), owner_(owner) {}

    void OnReadable() override;
    void OnWritable() override {}
    void OnError(const char* /*text*/) override {}

    // True when `from` is one of the servers the current message went to.
    bool WasQueried(const IPAddress& from) const;

    std::string name;
    int type;
    std::vector<DNSClientEntry> clients;  // in the order they asked
    std::string candidate;                // the name the current message asks
    uint16_t id = 0;
    uint32_t startTime = 0;
    uint32_t lastSend = 0;
    int sends = 0;  // with the current candidate
    int searchIndex = 0;
    std::vector<IPAddress> queried;   // where the current message went
    std::vector<uint32_t> refusedBy;  // servers that refused the candidate
    std::unique_ptr<UDPDataServer> socket;
    std::unique_ptr<DNSHostInfo> host;  // a local answer, ready to deliver
    bool dropped = false;               // no client left; deleted on the loop

  private:
    DNSConnection* owner_;  // non-owning
};
