/*
 * Hands socket readiness to the owning connection and checks a reply's source against the servers
 * asked.
 */
#include "common/runtime/DNSQueryEntry.h"

#include "common/runtime/DNSConnection.h"

void DNSQueryEntry::OnReadable() {
    owner_->OnQueryReadable(this);
}

// A linear scan over the few servers the current message went to.
bool DNSQueryEntry::WasQueried(const IPAddress& from) const {
    for (const IPAddress& a : queried) {
        if (a == from) {
            return true;
        }
    }
    return false;
}
