/*
 * Decodes the target name; Read checks the length it took.
 */
#include "common/runtime/DNSRecordPTR.h"

bool DNSRecordPTR::ReadData(DNSPacket* packet, uint16_t /*length*/) {
    return packet->ReadName(&host);
}
