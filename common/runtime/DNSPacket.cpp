/*
 * Implements the packet's bounds-checked big-endian reads, the decoding of possibly compressed
 * names into escaped dotted text, and the appends used to build queries. Each fixed-size read
 * checks the remaining bytes before touching the buffer and leaves the position alone when it
 * fails. ReadName walks labels and backward pointers with its own cursor and moves the position
 * only once the whole name is proven. Writes always append to the end and move the position to the
 * new end.
 */
#include "common/runtime/DNSPacket.h"

#include <stdio.h>

namespace {

// A dot goes before every label but the first, so a name with no labels (the root) stays "" and
// the labels "a" and "b" give "a.b".
void AppendLabel(const uint8_t* label, size_t length, std::string* out) {
    if (!out->empty()) {
        out->push_back('.');
    }
    for (size_t i = 0; i < length; ++i) {
        uint8_t c = label[i];
        // Bytes 0x21 to 0x7E other than dot and backslash are kept as they are; any other byte,
        // such as a space (0x20), becomes \032.
        if (c > 0x20 && c < 0x7F && c != '.' && c != '\\') {
            out->push_back(static_cast<char>(c));
        } else {
            // Five bytes hold a backslash, three decimal digits (a byte is at most 255) and the
            // terminator.
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\%03u", c);
            out->append(escaped);
        }
    }
}

}  // namespace

bool DNSPacket::ReadU8(uint8_t* value) {
    if (Remaining() < 1) {
        return false;
    }
    *value = bytes_[position_++];
    return true;
}

bool DNSPacket::ReadU16(uint16_t* value) {
    if (Remaining() < 2) {
        return false;
    }
    *value = static_cast<uint16_t>(bytes_[position_] << 8 | bytes_[position_ + 1]);
    position_ += 2;
    return true;
}

bool DNSPacket::ReadU32(uint32_t* value) {
    if (Remaining() < 4) {
        return false;
    }
    const uint8_t* p = &bytes_[position_];
    *value = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
             static_cast<uint32_t>(p[2]) << 8 | p[3];
    position_ += 4;
    return true;
}

bool DNSPacket::ReadBytes(size_t count, std::string* out) {
    if (Remaining() < count) {
        return false;
    }
    out->assign(reinterpret_cast<const char*>(&bytes_[position_]), count);
    position_ += count;
    return true;
}

bool DNSPacket::ReadCharacterString(std::string* out) {
    size_t start = position_;
    uint8_t length;
    // Restoring the start matters when the length byte is read but the string then runs past the
    // end, which would otherwise leave the position one byte on.
    if (!ReadU8(&length) || !ReadBytes(length, out)) {
        position_ = start;
        return false;
    }
    return true;
}

bool DNSPacket::ReadName(std::string* out) {
    std::string name;
    // A private cursor: position_ and *out change only after the whole name has been read, so
    // every failure below leaves both as they were.
    size_t at = position_;
    size_t end = 0;  // where the caller's name ends: after the first pointer
    size_t wireLength = 0;
    int hops = 0;
    for (;;) {
        if (at >= bytes_.size()) {
            return false;
        }
        uint8_t length = bytes_[at];
        if ((length & 0xC0) == 0xC0) {
            // A pointer takes two bytes, so its second byte must lie inside the datagram.
            if (at + 1 >= bytes_.size() || ++hops > kMaxPointerHops) {
                return false;
            }
            // The low 14 bits of the two bytes are the offset: C0 0C gives 12.
            size_t target = static_cast<size_t>(length & 0x3F) << 8 | bytes_[at + 1];
            // Only backward jumps: a name can refer to what came before it,
            // and this alone rules out loops; the hop limit bounds the work.
            if (target >= at) {
                return false;
            }
            // Only the first pointer marks where the caller's name ends; later jumps land inside
            // names that came earlier.
            if (end == 0) {
                end = at + 2;
            }
            at = target;
            continue;
        }
        if ((length & 0xC0) != 0) {
            return false;  // label types 01 and 10 are not in use
        }
        // The count includes each length byte and the root byte, so a name taking exactly 255
        // bytes on the wire still passes.
        wireLength += 1 + length;
        // Also proves that the label's bytes all lie inside the datagram before AppendLabel reads
        // them.
        if (wireLength > kMaxNameLength || at + 1 + length > bytes_.size()) {
            return false;
        }
        // The zero-length label is the root and ends the name; when no pointer was followed, the
        // name ends just past this byte.
        if (length == 0) {
            if (end == 0) {
                end = at + 1;
            }
            break;
        }
        AppendLabel(&bytes_[at + 1], length, &name);
        at += 1 + length;
    }
    position_ = end;
    *out = std::move(name);
    return true;
}

void DNSPacket::WriteU16(uint16_t value) {
    bytes_.push_back(static_cast<uint8_t>(value >> 8));
    bytes_.push_back(static_cast<uint8_t>(value));
    position_ = bytes_.size();
}

bool DNSPacket::WriteName(const std::string& name) {
    std::vector<uint8_t> wire;
    size_t start = 0;
    std::string text = name;
    // One final dot is dropped, so "a.b." and "a.b" write the same bytes, and both "." and ""
    // write the root byte alone.
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    while (!text.empty() && start <= text.size()) {
        size_t dot = text.find('.', start);
        size_t stop = dot == std::string::npos ? text.size() : dot;
        size_t length = stop - start;
        // Rejects an empty label, as in "a..b" or ".a", and any label longer than 63 bytes.
        if (length == 0 || length > kMaxLabelLength) {
            return false;
        }
        wire.push_back(static_cast<uint8_t>(length));
        wire.insert(wire.end(), text.begin() + static_cast<long>(start),
                    text.begin() + static_cast<long>(stop));
        start = stop + 1;
        if (dot == std::string::npos) {
            break;
        }
    }
    // The root byte counts toward the 255-byte limit.
    wire.push_back(0);
    if (wire.size() > kMaxNameLength) {
        return false;
    }
    // The name is built in a separate buffer, so a rejected name leaves the packet unchanged.
    bytes_.insert(bytes_.end(), wire.begin(), wire.end());
    position_ = bytes_.size();
    return true;
}
