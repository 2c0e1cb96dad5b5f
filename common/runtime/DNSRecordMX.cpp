/*
 * Reads the 16-bit preference first and then the exchange name.
 */
#include "common/runtime/DNSRecordMX.h"

bool DNSRecordMX::ReadData(DNSPacket* packet, uint16_t /*length*/) {
    return packet->ReadU16(&preference) && packet->ReadName(&exchange);
}
