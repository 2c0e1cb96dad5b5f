/*
 * Converts DNS messages between wire bytes and DNSMessage fields through DNSPacket. Parse clears
 * the four sections, reads the six 16-bit header words, then the questions and the answer,
 * authority and additional records in wire order, and stops at the first failure. EncodeQuery
 * writes a header counting one question and no records, followed by that question.
 */
#include "common/runtime/DNSMessage.h"

bool DNSMessage::ReadRecords(DNSPacket* packet, uint16_t count,
                             std::vector<std::unique_ptr<DNSResourceRecord>>* out) {
    // Every record takes at least 11 bytes, so a datagram that claims more
    // records than it has room for fails after a few of them, whatever the
    // count says.
    for (uint16_t i = 0; i < count; ++i) {
        std::unique_ptr<DNSResourceRecord> record = DNSResourceRecord::Read(packet);
        if (!record) {
            return false;
        }
        out->push_back(std::move(record));
    }
    return true;
}

bool DNSMessage::Parse(const uint8_t* data, size_t length) {
    // A reused message starts empty; after a failure, whatever was read before it stays.
    questions.clear();
    answers.clear();
    authority.clear();
    additional.clear();
    DNSPacket packet(data, length);
    if (!packet.ReadU16(&id) || !packet.ReadU16(&flags) || !packet.ReadU16(&questionCount) ||
        !packet.ReadU16(&answerCount) || !packet.ReadU16(&authorityCount) ||
        !packet.ReadU16(&additionalCount)) {
        return false;
    }
    for (uint16_t i = 0; i < questionCount; ++i) {
        DNSQuestionMessage question;
        if (!question.Read(&packet)) {
            return false;
        }
        questions.push_back(std::move(question));
    }
    // The && chain reads the sections in wire order and skips the rest after a failure.
    return ReadRecords(&packet, answerCount, &answers) &&
           ReadRecords(&packet, authorityCount, &authority) &&
           ReadRecords(&packet, additionalCount, &additional);
}

bool DNSMessage::EncodeQuery(uint16_t id, uint16_t flags, const DNSQuestionMessage& question,
                             std::vector<uint8_t>* out) {
    DNSPacket packet;
    packet.WriteU16(id);
    packet.WriteU16(flags);
    packet.WriteU16(1);
    packet.WriteU16(0);
    packet.WriteU16(0);
    packet.WriteU16(0);
    // The question refuses names that cannot be sent, such as "a..b", a 64-character label or
    // ".a"; out is then left untouched.
    if (!question.Write(&packet)) {
        return false;
    }
    *out = packet.Bytes();
    return true;
}
