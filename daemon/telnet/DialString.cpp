/*
 * Parses a dial string in a fixed order: an optional single prefix letter, commas and blanks, then
 * the host, an optional bracketed port, and last the all-digit host forms. The host and port
 * outputs are written only on Dial. On Nothing or SyntaxError the caller's values stay as they
 * were.
 */
#include "daemon/telnet/DialString.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool EndsHost(char c) {
    // A semicolon does not end the host. "host;" keeps it until Parse strips it, while in
    // "host(80);" the host already stops at the bracket.
    return c == '\0' || IsBlank(c) || c == '(' || c == '[' || c == ',';
}

bool AllDigits(const std::string& s) {
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// "010002003004" -> "10.2.3.4": each 3-digit group loses its leading zeros,
// "000" becomes "0".
std::string DottedFromTwelveDigits(const std::string& digits) {
    // Needs at least 12 characters. Both callers pass exactly 12 digits.
    std::string dotted;
    for (size_t group = 0; group < 4; ++group) {
        size_t start = group * 3;
        size_t skip = 0;
        while (skip < 2 && digits[start + skip] == '0') {
            ++skip;
        }
        if (group != 0) {
            dotted += '.';
        }
        dotted.append(digits, start + skip, 3 - skip);
    }
    return dotted;
}

}  // namespace

DialString::Result DialString::Parse(const char* text, uint16_t defaultPort, std::string* host,
                                     uint16_t* port) {
    const char* p = text;
    if (*p == 'T' || *p == 't' || *p == 'P' || *p == 'p') {
        ++p;
    }
    while (*p == ',' || IsBlank(*p)) {
        ++p;
    }
    // Only the first character after the prefix and separators is checked, so "T;" and "T;x" both
    // dial nothing.
    if (*p == ';') {
        return Nothing;
    }

    const char* start = p;
    while (!EndsHost(*p)) {
        ++p;
    }
    std::string name(start, static_cast<size_t>(p - start));
    // At most one trailing semicolon is removed: "host;" becomes "host".
    if (!name.empty() && name.back() == ';') {
        name.pop_back();
    }
    if (name.size() > kMaxHost) {
        name.resize(kMaxHost);
    }

    uint16_t number = defaultPort;
    // A comma ends the address. In "host,5,6(99)" the bracket is never read, so the default port
    // is used.
    if (*p != ',') {
        while (IsBlank(*p)) {
            ++p;
        }
        if (*p == '(' || *p == '[') {
            // On success ParsePort moves p past the closing bracket, and the rest of the text is
            // ignored.
            Result r = ParsePort(&p, &number);
            if (r != Dial) {
                return r;
            }
        }
        // Anything after the host or the port (a trailing semicolon,
        // modem dial modifiers) is not part of the address.
    }

    bool bad = false;
    // This runs after the bracketed port, so a 17-digit host overrides it. For example,
    // "12700000000104002(9)" gives port 4002.
    ApplyNumericForms(&name, &number, &bad);
    if (bad) {
        return SyntaxError;
    }
    *host = name;
    *port = number;
    return Dial;
}

DialString::Result DialString::ParsePort(const char** cursor, uint16_t* port) {
    const char* p = *cursor;
    char close = *p == '(' ? ')' : ']';
    ++p;
    uint32_t value = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        // The check runs after each digit, so value never exceeds 655359 and cannot overflow the
        // 32-bit integer.
        if (value > 65535) {
            return SyntaxError;
        }
        any = true;
        ++p;
    }
    while (IsBlank(*p)) {
        ++p;
    }
    // Blanks may come before the closing bracket. A closing bracket that does not match the
    // opening one, empty brackets and port 0 are all rejected.
    if (*p != close || !any || value == 0) {
        return SyntaxError;
    }
    *port = static_cast<uint16_t>(value);
    *cursor = p + 1;
    return Dial;
}

void DialString::ApplyNumericForms(std::string* host, uint16_t* port, bool* bad) {
    if (!AllDigits(*host)) {
        return;
    }
    if (host->size() == 17) {
        uint32_t value = 0;
        for (size_t i = 12; i < 17; ++i) {
            value = value * 10 + static_cast<uint32_t>((*host)[i] - '0');
        }
        if (value == 0 || value > 65535) {
            *bad = true;
            return;
        }
        *port = static_cast<uint16_t>(value);
        *host = DottedFromTwelveDigits(host->substr(0, 12));
    } else if (host->size() == 12) {
        *host = DottedFromTwelveDigits(*host);
    }
}
