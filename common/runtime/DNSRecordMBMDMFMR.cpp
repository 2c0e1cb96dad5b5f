/*
 * Decodes the single name; Read checks the length it took.
 */
#include "common/runtime/DNSRecordMBMDMFMR.h"

bool DNSRecordMBMDMFMR::ReadData(DNSPacket* packet, uint16_t /*length*/) {
    return packet->ReadName(&host);
}
