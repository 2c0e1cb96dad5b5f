// An alias record (type 5): the owner is another name for the canonical one.
// Its data is one domain name, which may be compressed. A plain value.
#pragma once

#include <string>

#include "common/runtime/DNSResourceRecord.h"

class DNSRecordCNAME : public DNSResourceRecord {
  public:
    std::string canonical;

  protected:
    bool ReadData(DNSPacket* packet, uint16_t length) override;
};
