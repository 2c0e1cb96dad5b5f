// A start-of-authority record (type 6): the zone's primary server, its
// responsible mailbox and the five zone timers. A plain value.
#pragma once

#include <cstdint>
#include <string>

#include "common/runtime/DNSResourceRecord.h"

class DNSRecordSOA : public DNSResourceRecord {
  public:
    std::string primary;
    std::string mailbox;
    uint32_t serial = 0;
    uint32_t refresh = 0;
    uint32_t retry = 0;
    uint32_t expire = 0;
    uint32_t minimum = 0;

  protected:
    bool ReadData(DNSPacket* packet, uint16_t length) override;
};
