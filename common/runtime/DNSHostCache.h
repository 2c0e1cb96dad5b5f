// A cache of the hosts file (/etc/hosts unless told otherwise): one entry
// per line with an IPv4 address and names. Every lookup first checks the
// file's stamp and reloads it when it changed, so edits take effect at
// once. Owns its entries; every operation takes the cache's own mutex, so
// it may be used from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/DNSHeapObject.h"
#include "common/runtime/DNSHostInfo.h"

struct DNSHostCacheEntry {
    uint32_t address = 0;  // host order
    std::string name;      // the canonical name: the first on the line
    std::vector<std::string> aliases;
};

class DNSHostCache : public DNSHeapObject {
  public:
    explicit DNSHostCache(std::string path = "/etc/hosts") : path_(std::move(path)) {}

    // The first entry, in file order, whose canonical name or an alias
    // equals `name` without regard to case; false when none does.
    bool Lookup(const std::string& name, DNSHostInfo* out);
    const std::string& Path() const { return path_; }

  private:
    void RefreshLocked();
    void Load();
    void ParseLine(const char* line);

    std::recursive_mutex mutex_;
    std::string path_;
    bool loaded_ = false;
    struct stat stamp_ {};
    std::vector<DNSHostCacheEntry> entries_;
};
