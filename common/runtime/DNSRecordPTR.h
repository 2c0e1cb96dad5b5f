// A pointer record (type 12): the name the owner points to.
// Its data is one domain name, which may be compressed. A plain value.
#pragma once

#include <string>

#include "common/runtime/DNSResourceRecord.h"

class DNSRecordPTR : public DNSResourceRecord {
  public:
    std::string host;

  protected:
    bool ReadData(DNSPacket* packet, uint16_t length) override;
};
