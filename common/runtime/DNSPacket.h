// A DNS datagram as bytes with a read/write position: the reading side
// checks every length against the datagram and follows compressed names
// with a bounded number of backward jumps, so that no crafted datagram can
// make it read outside the buffer or loop; the writing side builds queries.
// A plain value used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/runtime/DNSHeapObject.h"

class DNSPacket : public DNSHeapObject {
  public:
    // Longest name on the wire (RFC 1035 2.3.4) and longest label.
    static constexpr size_t kMaxNameLength = 255;
    static constexpr size_t kMaxLabelLength = 63;
    // Real answers need one or two jumps per name; more is an attack.
    static constexpr int kMaxPointerHops = 16;

    DNSPacket() = default;
    DNSPacket(const uint8_t* data, size_t length) : bytes_(data, data + length) {}

    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    size_t Size() const { return bytes_.size(); }
    size_t Position() const { return position_; }
    void Seek(size_t position) { position_ = position; }
    size_t Remaining() const { return position_ < bytes_.size() ? bytes_.size() - position_ : 0; }

    // Each read fails (false, position unchanged) when the datagram ends
    // before the value does.
    bool ReadU8(uint8_t* value);
    bool ReadU16(uint16_t* value);
    bool ReadU32(uint32_t* value);
    bool ReadBytes(size_t count, std::string* out);
    // A <character-string>: one length byte and that many bytes.
    bool ReadCharacterString(std::string* out);
    // A domain name, compressed or not, in its text form: labels joined by
    // dots, a dot or backslash inside a label and bytes outside the
    // printable range written as \DDD, so that two different names never
    // read the same. The root is "". On success the position is just past
    // the name as it stands at the current position.
    bool ReadName(std::string* out);

    void WriteU16(uint16_t value);
    // Writes `name` (dotted text, an optional final dot) uncompressed. False
    // for an empty label or a label or name that is too long.
    bool WriteName(const std::string& name);

  private:
    std::vector<uint8_t> bytes_;
    size_t position_ = 0;
};
