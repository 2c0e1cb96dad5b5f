// A mail-exchange record (type 15): a preference and the host that takes
// mail for the owner. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "common/runtime/DNSResourceRecord.h"

class DNSRecordMX : public DNSResourceRecord {
  public:
    uint16_t preference = 0;
    std::string exchange;

  protected:
    bool ReadData(DNSPacket* packet, uint16_t length) override;
};
