// Turns a dial string ("T host(port)", "P 010002003004", "host,ignored", ...)
// into the host and port to connect to. A pure parser of untrusted text: it
// works on its own copy, never writes into the caller's string and keeps
// its output bounded. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class DialString {
  public:
    // Hosts longer than this are cut.
    static constexpr size_t kMaxHost = 96;

    enum Result {
        // host and port are filled in.
        Dial,
        // Only a semicolon after the prefix: there is nothing to dial.
        Nothing,
        // Malformed: a bad or unclosed bracketed port, or port 0.
        SyntaxError,
    };

    // `defaultPort` is used when the string names no port.
    static Result Parse(const char* text, uint16_t defaultPort, std::string* host, uint16_t* port);

  private:
    static Result ParsePort(const char** cursor, uint16_t* port);
    static void ApplyNumericForms(std::string* host, uint16_t* port, bool* bad);
};
