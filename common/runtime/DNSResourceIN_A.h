// An address record of class IN (type 1): one IPv4 address for the owner
// name, kept in host byte order. Its data is exactly four bytes. A plain
// value.
#pragma once

#include <cstdint>

#include "common/runtime/DNSResourceRecord.h"

class DNSResourceIN_A : public DNSResourceRecord {
  public:
    uint32_t address = 0;

  protected:
    bool ReadData(DNSPacket* packet, uint16_t length) override;
};
