/*
 * Reads the two names and then the five 32-bit timers in wire order; Read checks that together
 * they fill the record's length exactly.
 */
#include "common/runtime/DNSRecordSOA.h"

bool DNSRecordSOA::ReadData(DNSPacket* packet, uint16_t /*length*/) {
    return packet->ReadName(&primary) && packet->ReadName(&mailbox) && packet->ReadU32(&serial) &&
           packet->ReadU32(&refresh) && packet->ReadU32(&retry) && packet->ReadU32(&expire) &&
           packet->ReadU32(&minimum);
}
