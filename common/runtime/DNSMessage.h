// A whole DNS message: the header (ID, flags, the four section counts) and
// the question, answer, authority and additional sections. Parse reads an
// untrusted datagram and refuses it whole when any part is malformed or
// truncated; EncodeQuery builds the one-question query the resolver sends.
// A plain value, owned by whoever parsed or built it; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/runtime/DNSHeapObject.h"
#include "common/runtime/DNSQuestionMessage.h"
#include "common/runtime/DNSResourceRecord.h"

class DNSMessage : public DNSHeapObject {
  public:
    static constexpr uint16_t kFlagResponse = 0x8000;
    static constexpr uint16_t kFlagTruncated = 0x0200;
    static constexpr uint16_t kFlagRecursionDesired = 0x0100;
    static constexpr uint16_t kOpcodeMask = 0x7800;
    static constexpr uint16_t kResponseCodeMask = 0x000F;

    enum ResponseCode {
        RCODE_OK = 0,
        RCODE_FORMAT_ERROR = 1,
        RCODE_SERVER_FAILURE = 2,
        RCODE_NO_SUCH_NAME = 3,
        RCODE_NOT_IMPLEMENTED = 4,
        RCODE_REFUSED = 5,
    };

    // False, leaving the message unusable, for a datagram that ends inside
    // the header or any record, or whose names are malformed.
    bool Parse(const uint8_t* data, size_t length);
    // A query with `flags` and one question of class IN.
    static bool EncodeQuery(uint16_t id, uint16_t flags, const DNSQuestionMessage& question,
                            std::vector<uint8_t>* out);

    int ResponseCode() const { return flags & kResponseCodeMask; }
    bool IsResponse() const { return (flags & kFlagResponse) != 0; }

    uint16_t id = 0;
    uint16_t flags = 0;
    uint16_t questionCount = 0;
    uint16_t answerCount = 0;
    uint16_t authorityCount = 0;
    uint16_t additionalCount = 0;
    std::vector<DNSQuestionMessage> questions;
    std::vector<std::unique_ptr<DNSResourceRecord>> answers;
    std::vector<std::unique_ptr<DNSResourceRecord>> authority;
    std::vector<std::unique_ptr<DNSResourceRecord>> additional;

  private:
    static bool ReadRecords(DNSPacket* packet, uint16_t count,
                            std::vector<std::unique_ptr<DNSResourceRecord>>* out);
};
