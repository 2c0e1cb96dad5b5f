// A host-information record (type 13): two character strings naming the
// host's CPU and operating system. A plain value.
#pragma once

#include <string>

#include "common/runtime/DNSResourceRecord.h"

class DNSRecordHINFO : public DNSResourceRecord {
  public:
    std::string cpu;
    std::string os;

  protected:
    bool ReadData(DNSPacket* packet, uint16_t length) override;
};
