/*
 * Turns a record on the wire into an object of the class for its type and class. Read parses the
 * fixed fields, checks that the declared data length fits the datagram, and lets the chosen class
 * decode the data. It then requires the decoding to end exactly at the record's end before keeping
 * a raw copy of the data. Types without their own class use the base, which only skips the data.
 */
#include "common/runtime/DNSResourceRecord.h"

#include "common/runtime/DNSRecordCNAME.h"
#include "common/runtime/DNSRecordHINFO.h"
#include "common/runtime/DNSRecordMBMDMFMR.h"
#include "common/runtime/DNSRecordMINFO.h"
#include "common/runtime/DNSRecordMX.h"
#include "common/runtime/DNSRecordNS.h"
#include "common/runtime/DNSRecordPTR.h"
#include "common/runtime/DNSRecordSOA.h"
#include "common/runtime/DNSRecordTXT.h"
#include "common/runtime/DNSResourceIN_A.h"

namespace {

// Builds an empty object of the class that decodes this type; any type not listed, and A outside
// class IN, gets the base, which keeps only the raw bytes.
std::unique_ptr<DNSResourceRecord> MakeRecord(uint16_t type, uint16_t rclass) {
    switch (type) {
        case DNSResourceRecord::TYPE_A:
            // Only class IN gives the four bytes the meaning of an address.
            if (rclass == DNSResourceRecord::kClassIN) {
                return std::make_unique<DNSResourceIN_A>();
            }
            return std::make_unique<DNSResourceRecord>();
        case DNSResourceRecord::TYPE_NS:
            return std::make_unique<DNSRecordNS>();
        case DNSResourceRecord::TYPE_CNAME:
            return std::make_unique<DNSRecordCNAME>();
        case DNSResourceRecord::TYPE_MD:
        case DNSResourceRecord::TYPE_MF:
        case DNSResourceRecord::TYPE_MB:
        case DNSResourceRecord::TYPE_MG:
        case DNSResourceRecord::TYPE_MR:
            return std::make_unique<DNSRecordMBMDMFMR>();
        case DNSResourceRecord::TYPE_SOA:
            return std::make_unique<DNSRecordSOA>();
        case DNSResourceRecord::TYPE_PTR:
            return std::make_unique<DNSRecordPTR>();
        case DNSResourceRecord::TYPE_HINFO:
            return std::make_unique<DNSRecordHINFO>();
        case DNSResourceRecord::TYPE_MINFO:
            return std::make_unique<DNSRecordMINFO>();
        case DNSResourceRecord::TYPE_MX:
            return std::make_unique<DNSRecordMX>();
        case DNSResourceRecord::TYPE_TXT:
            return std::make_unique<DNSRecordTXT>();
        default:
            return std::make_unique<DNSResourceRecord>();
    }
}

}  // namespace

std::unique_ptr<DNSResourceRecord> DNSResourceRecord::Read(DNSPacket* packet) {
    std::string name;
    uint16_t type, rclass, length;
    uint32_t ttl;
    if (!packet->ReadName(&name) || !packet->ReadU16(&type) || !packet->ReadU16(&rclass) ||
        !packet->ReadU32(&ttl) || !packet->ReadU16(&length) || packet->Remaining() < length) {
        return nullptr;
    }
    std::unique_ptr<DNSResourceRecord> record = MakeRecord(type, rclass);
    record->name = std::move(name);
    record->type = type;
    record->rclass = rclass;
    record->ttl = ttl;
    size_t start = packet->Position();
    // Decoders read names and strings without knowing the record's bounds, and this check rejects
    // data that is shorter or longer than declared. For example, an MX record declaring 10 bytes
    // whose name ends after 8 bytes fails here.
    if (!record->ReadData(packet, length) || packet->Position() != start + length) {
        return nullptr;
    }
    // The raw copy is taken last: the decoding above has proved the length.
    packet->Seek(start);
    // The result is not checked because `length` bytes were already shown to remain.
    packet->ReadBytes(length, &record->data);
    return record;
}

bool DNSResourceRecord::ReadData(DNSPacket* packet, uint16_t length) {
    // Skips the data; Read has already checked that `length` bytes remain.
    packet->Seek(packet->Position() + length);
    return true;
}
