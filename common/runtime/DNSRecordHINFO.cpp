/*
 * Reads two length-prefixed strings, the CPU first and then the OS.
 */
#include "common/runtime/DNSRecordHINFO.h"

bool DNSRecordHINFO::ReadData(DNSPacket* packet, uint16_t /*length*/) {
    return packet->ReadCharacterString(&cpu) && packet->ReadCharacterString(&os);
}
