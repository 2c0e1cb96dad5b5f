// One entry of a DNS message's question section: the name asked for, the
// record type and the class. Read from and written to a DNSPacket; a plain
// value.
#pragma once

#include <cstdint>
#include <string>

#include "common/runtime/DNSHeapObject.h"
#include "common/runtime/DNSPacket.h"

class DNSQuestionMessage : public DNSHeapObject {
  public:
    static constexpr uint16_t kClassIN = 1;

    DNSQuestionMessage() = default;
    DNSQuestionMessage(std::string name, uint16_t type, uint16_t qclass = kClassIN)
        : name(std::move(name)), type(type), qclass(qclass) {}

    bool Read(DNSPacket* packet);
    bool Write(DNSPacket* packet) const;

    std::string name;
    uint16_t type = 0;
    uint16_t qclass = kClassIN;
};
