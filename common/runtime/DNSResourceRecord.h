// One resource record of a DNS answer: owner name, type, class, time to
// live and data. The base keeps the data as raw bytes; the classes of the
// record types the resolver reads (A, NS, CNAME, SOA, ...) decode it. Read
// builds the right class for the type and fails on any record whose data
// does not fit its length. Plain values, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/runtime/DNSHeapObject.h"
#include "common/runtime/DNSPacket.h"

class DNSResourceRecord : public DNSHeapObject {
  public:
    enum Type : uint16_t {
        TYPE_A = 1,
        TYPE_NS = 2,
        TYPE_MD = 3,
        TYPE_MF = 4,
        TYPE_CNAME = 5,
        TYPE_SOA = 6,
        TYPE_MB = 7,
        TYPE_MG = 8,
        TYPE_MR = 9,
        TYPE_PTR = 12,
        TYPE_HINFO = 13,
        TYPE_MINFO = 14,
        TYPE_MX = 15,
        TYPE_TXT = 16,
    };
    static constexpr uint16_t kClassIN = 1;

    virtual ~DNSResourceRecord() = default;

    // Reads one record at the packet's position; null when the datagram is
    // malformed there. The position ends just past the record.
    static std::unique_ptr<DNSResourceRecord> Read(DNSPacket* packet);

    std::string name;
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    std::string data;  // the raw data, as it stands in the datagram

  protected:
    // Decodes the data, which starts at the packet's position and is
    // `length` bytes long; names in it may point anywhere before. True only
    // when the decoded fields take exactly `length` bytes.
    virtual bool ReadData(DNSPacket* packet, uint16_t length);
};
