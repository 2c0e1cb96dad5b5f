// A resolved host as the system's hostent describes it (h_name, aliases,
// AF_INET, length 4, the address list), with storage of its own: the
// hostent's pointers point into this object, so it is neither copied nor
// moved. Built on one thread and then only read; the hostent stays valid as
// long as the object does.
#pragma once

#include <netdb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/runtime/DNSHeapObject.h"

class DNSMessage;

class DNSHostInfo : public DNSHeapObject {
  public:
    DNSHostInfo() = default;
    DNSHostInfo(const DNSHostInfo&) = delete;
    DNSHostInfo& operator=(const DNSHostInfo&) = delete;

    // Replaces the contents; addresses in host byte order.
    void Set(const std::string& name, const std::vector<std::string>& aliases,
             const std::vector<uint32_t>& addresses);
    // The contents of a system hostent (IPv4 entries only; false otherwise).
    bool SetFrom(const hostent* host);
    // From the answer section of `message` to a query for `asked`: only the
    // class IN address records whose owner is `asked` or a name that a
    // chain of class IN aliases leads to from it, in answer order; the
    // aliases are the chain's names. Records about other names are what a
    // forger would add, and are left out. h_name is `hostName`.
    void SetFromAnswer(const DNSMessage& message, const std::string& asked,
                       const std::string& hostName);

    const hostent* Get() const { return &host_; }
    const std::vector<uint32_t>& Addresses() const { return addresses_; }
    const std::vector<std::string>& Aliases() const { return aliases_; }
    const std::string& Name() const { return name_; }

  private:
    void Link();

    std::string name_;
    std::vector<std::string> aliases_;
    std::vector<uint32_t> addresses_;  // host order
    std::vector<uint32_t> networkOrder_;
    std::vector<char*> aliasPointers_;
    std::vector<char*> addressPointers_;
    hostent host_{};
};
