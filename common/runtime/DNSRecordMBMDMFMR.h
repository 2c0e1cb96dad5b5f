// The old mailbox records that carry one host or mailbox name: MD (3), MF (4),
// MB (7), MG (8) and MR (9).
// Its data is one domain name, which may be compressed. A plain value.
#pragma once

#include <string>

#include "common/runtime/DNSResourceRecord.h"

class DNSRecordMBMDMFMR : public DNSResourceRecord {
  public:
    std::string host;

  protected:
    bool ReadData(DNSPacket* packet, uint16_t length) override;
};
