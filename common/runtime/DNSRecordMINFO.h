// A mailbox-information record (type 14): the mailbox responsible for a
// mailing list and the one that receives its errors. A plain value.
#pragma once

#include <string>

#include "common/runtime/DNSResourceRecord.h"

class DNSRecordMINFO : public DNSResourceRecord {
  public:
    std::string responsible;
    std::string errors;

  protected:
    bool ReadData(DNSPacket* packet, uint16_t length) override;
};
