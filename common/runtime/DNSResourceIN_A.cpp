#include "common/runtime/DNSResourceIN_A.h"

// Accepts only exactly four bytes of data, read as one address in host order.
bool DNSResourceIN_A::ReadData(DNSPacket* packet, uint16_t length) {
    return length == 4 && packet->ReadU32(&address);
}
