// A name-server record (type 2): the host that serves the owner's zone.
// Its data is one domain name, which may be compressed. A plain value.
#pragma once

#include <string>

#include "common/runtime/DNSResourceRecord.h"

class DNSRecordNS : public DNSResourceRecord {
  public:
    std::string host;

  protected:
    bool ReadData(DNSPacket* packet, uint16_t length) override;
};
