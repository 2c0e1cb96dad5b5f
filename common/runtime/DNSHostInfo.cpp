/*
 * Fills a DNSHostInfo from explicit values, a system hostent or a parsed DNS answer, and rebuilds
 * a hostent that points into the object's own storage. Every path ends in Set, which copies the
 * values and calls Link. Link has to run after any change to name_, aliases_ or addresses_,
 * because the hostent's pointers address those strings and vectors directly. SetFromAnswer first
 * follows alias records from the asked name to collect owner names, then keeps the address records
 * owned by any of them.
 */
#include "common/runtime/DNSHostInfo.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

#include "common/runtime/DNSMessage.h"
#include "common/runtime/DNSRecordCNAME.h"
#include "common/runtime/DNSResourceIN_A.h"

namespace {

bool SameName(const std::string& a, const std::string& b) {
    // Comparing sizes first lets strncasecmp over that length compare whole names
    // case-insensitively.
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool Owns(const std::vector<std::string>& names, const std::string& owner) {
    for (const std::string& n : names) {
        if (SameName(n, owner)) {
            return true;
        }
    }
    return false;
}

// A query name may end in a dot while names read from the wire do not: "server.example." becomes
// "server.example".
std::string WithoutFinalDot(const std::string& name) {
    if (!name.empty() && name.back() == '.') {
        return name.substr(0, name.size() - 1);
    }
    return name;
}

}  // namespace

void DNSHostInfo::Set(const std::string& name, const std::vector<std::string>& aliases,
                      const std::vector<uint32_t>& addresses) {
    name_ = name;
    aliases_ = aliases;
    addresses_ = addresses;
    Link();
}

bool DNSHostInfo::SetFrom(const hostent* host) {
    // Anything but a 4-byte IPv4 entry returns false and leaves the current contents as they were.
    if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != 4) {
        return false;
    }
    std::vector<std::string> aliases;
    for (char** a = host->h_aliases; a != nullptr && *a != nullptr; ++a) {
        aliases.push_back(*a);
    }
    std::vector<uint32_t> addresses;
    for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a) {
        uint32_t network;
        // The hostent's address bytes are in network order; they are copied out with memcpy and
        // stored in host order.
        memcpy(&network, *a, sizeof network);
        addresses.push_back(ntohl(network));
    }
    Set(host->h_name != nullptr ? host->h_name : "", aliases, addresses);
    return true;
}

void DNSHostInfo::SetFromAnswer(const DNSMessage& message, const std::string& asked,
                                const std::string& hostName) {
    std::vector<std::string> owners{WithoutFinalDot(asked)};
    std::vector<std::string> aliases;
    // Follow the alias chain to its end whatever order the records come
    // in; each pass adds at least one name or stops, so the answer's own
    // size bounds the work.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& record : message.answers) {
            auto* alias = dynamic_cast<const DNSRecordCNAME*>(record.get());
            // An alias is taken only if its class is IN, its owner is already in the set and its
            // target is not. The last test ends loops. Asking for a with answers [b→c, a→b]: pass
            // one skips b→c and adds b, pass two adds c, pass three adds nothing and stops.
            if (alias == nullptr || record->rclass != DNSResourceRecord::kClassIN ||
                !Owns(owners, record->name) || Owns(owners, alias->canonical)) {
                continue;
            }
            owners.push_back(alias->canonical);
            aliases.push_back(record->name);
            grew = true;
        }
    }
    std::vector<uint32_t> addresses;
    for (const auto& record : message.answers) {
        auto* a = dynamic_cast<const DNSResourceIN_A*>(record.get());
        // Address records owned by a name outside the chain are dropped.
        if (a != nullptr && Owns(owners, record->name)) {
            addresses.push_back(a->address);
        }
    }
    // h_name is the caller's hostName, not the asked name or the chain's end.
    Set(hostName, aliases, addresses);
}

void DNSHostInfo::Link() {
    // A separate network-order copy lets h_addr_list hold wire-order bytes while Addresses() stays
    // in host order.
    networkOrder_.clear();
    for (uint32_t a : addresses_) {
        networkOrder_.push_back(htonl(a));
    }
    aliasPointers_.clear();
    for (std::string& a : aliases_) {
        aliasPointers_.push_back(&a[0]);
    }
    // hostent lists end in a null pointer.
    aliasPointers_.push_back(nullptr);
    addressPointers_.clear();
    for (uint32_t& a : networkOrder_) {
        addressPointers_.push_back(reinterpret_cast<char*>(&a));
    }
    addressPointers_.push_back(nullptr);
    // For an empty name this points at the string's terminator, so h_name is an empty C string.
    host_.h_name = &name_[0];
    host_.h_aliases = aliasPointers_.data();
    host_.h_addrtype = AF_INET;
    host_.h_length = 4;
    host_.h_addr_list = addressPointers_.data();
}
