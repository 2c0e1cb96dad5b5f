/*
 * Decodes the server's name; Read checks the length it took.
 */
#include "common/runtime/DNSRecordNS.h"

bool DNSRecordNS::ReadData(DNSPacket* packet, uint16_t /*length*/) {
    return packet->ReadName(&host);
}
