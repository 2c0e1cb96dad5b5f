/*
 * Decodes the canonical name; Read checks the length it took.
 */
#include "common/runtime/DNSRecordCNAME.h"

bool DNSRecordCNAME::ReadData(DNSPacket* packet, uint16_t /*length*/) {
    return packet->ReadName(&canonical);
}
