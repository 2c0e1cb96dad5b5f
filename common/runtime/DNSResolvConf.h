// The resolver's view of the resolver configuration file (/etc/resolv.conf
// unless told otherwise): up to 16 name servers and up to 16 search
// domains, in file order. Refresh re-reads the file only when its stamp
// changed; a file that cannot be stat()ed leaves the last lists in place.
// Guarded by its owner (the resolver's mutex).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/runtime/DNSHeapObject.h"

class DNSResolvConf : public DNSHeapObject {
  public:
    static constexpr size_t kMaxServers = 16;
    static constexpr size_t kMaxSearchDomains = 16;

    explicit DNSResolvConf(std::string path = "/etc/resolv.conf") : path_(std::move(path)) {}

    // True when the file was read (the lists were rebuilt).
    bool Refresh();
    // Parses one line into the lists; for Refresh and tests.
    void ParseLine(const std::string& line);

    const std::vector<uint32_t>& Servers() const { return servers_; }  // host order
    const std::vector<std::string>& SearchDomains() const { return search_; }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
    bool loaded_ = false;
    struct stat stamp_ {};
    std::vector<uint32_t> servers_;
    std::vector<std::string> search_;
};
