#include "common/runtime/DNSRecordTXT.h"

// Each string read can run past `end`; Read then rejects the record because the position differs
// from the record's end.
bool DNSRecordTXT::ReadData(DNSPacket* packet, uint16_t length) {
    size_t end = packet->Position() + length;
    while (packet->Position() < end) {
        std::string text;
        if (!packet->ReadCharacterString(&text)) {
            return false;
        }
        texts.push_back(std::move(text));
    }
    // Data of length zero holds no string, and it is rejected.
    return length > 0;
}
