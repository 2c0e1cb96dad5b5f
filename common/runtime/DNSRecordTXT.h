// A text record (type 16): one or more character strings. A plain value.
#pragma once

#include <string>
#include <vector>

#include "common/runtime/DNSResourceRecord.h"

class DNSRecordTXT : public DNSResourceRecord {
  public:
    std::vector<std::string> texts;

  protected:
    bool ReadData(DNSPacket* packet, uint16_t length) override;
};
