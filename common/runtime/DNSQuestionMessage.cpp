/*
 * Reads and writes one question as a name, a type and a class, in that order.
 */
#include "common/runtime/DNSQuestionMessage.h"

bool DNSQuestionMessage::Read(DNSPacket* packet) {
    return packet->ReadName(&name) && packet->ReadU16(&type) && packet->ReadU16(&qclass);
}

// WriteName appends nothing when it fails, so a rejected name leaves the packet as it was.
bool DNSQuestionMessage::Write(DNSPacket* packet) const {
    if (!packet->WriteName(name)) {
        return false;
    }
    packet->WriteU16(type);
    packet->WriteU16(qclass);
    return true;
}
