/*
 * Reads two names, the responsible mailbox first and then the error mailbox.
 */
#include "common/runtime/DNSRecordMINFO.h"

bool DNSRecordMINFO::ReadData(DNSPacket* packet, uint16_t /*length*/) {
    return packet->ReadName(&responsible) && packet->ReadName(&errors);
}
