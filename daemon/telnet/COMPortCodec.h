// The bytes of the Telnet COM-PORT-OPTION (code 44): building the command
// payloads the client sends (command byte and value, without the IAC SB 44
// ... IAC SE frame, which the Telnet engine adds) and decoding the server's
// notifications into reports for the port side. Pure functions of their
// arguments, so every rule is checked by tables; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class COMPortCodec {
  public:
    static constexpr uint8_t kOption = 44;
    // Client command codes; the server answers and notifies with code + 100.
    enum Command : uint8_t {
        SIGNATURE = 0,
        SET_BAUDRATE = 1,
        SET_DATASIZE = 2,
        SET_PARITY = 3,
        SET_STOPSIZE = 4,
        SET_CONTROL = 5,
        NOTIFY_LINESTATE = 6,
        NOTIFY_MODEMSTATE = 7,
        FLOWCONTROL_SUSPEND = 8,
        FLOWCONTROL_RESUME = 9,
        SET_LINESTATE_MASK = 10,
        SET_MODEMSTATE_MASK = 11,
        PURGE_DATA = 12,
    };
    static constexpr uint8_t kServerOffset = 100;

    // SET-CONTROL values.
    enum Control : uint8_t {
        OUTBOUND_FLOW_NONE = 1,
        OUTBOUND_FLOW_XON = 2,
        OUTBOUND_FLOW_HARDWARE = 3,
        BREAK_ON = 5,
        BREAK_OFF = 6,
        DTR_ON = 8,
        DTR_OFF = 9,
        RTS_ON = 11,
        RTS_OFF = 12,
        INBOUND_FLOW_NONE = 14,
        INBOUND_FLOW_XON = 15,
        INBOUND_FLOW_HARDWARE = 16,
        INBOUND_FLOW_DTR = 18,
        OUTBOUND_FLOW_DSR = 19,
    };

    // Modem-state bits of NOTIFY-MODEMSTATE and SET-MODEMSTATE-MASK.
    static constexpr uint8_t kModemCts = 0x10;
    static constexpr uint8_t kModemDeltaCts = 0x01;
    // The line errors the client asks to be told about: overrun, parity,
    // framing and break.
    static constexpr uint8_t kLineStateMask = 0x1E;

    using Payload = std::vector<uint8_t>;

    // Rate in network byte order; 0 asks the server for its current rate.
    static Payload BaudRate(uint32_t rate);
    static Payload DataSize(int dataBits);
    // N O E M S -> 1..5; any other letter is "none".
    static Payload Parity(int letter);
    // One stop bit -> 1; otherwise 1.5 (3) with 5 data bits, else 2.
    static Payload StopSize(int stopBits, int dataBits);
    static Payload SetControl(uint8_t value);
    static Payload Mask(Command command, uint8_t mask);
    static Payload Purge(uint8_t which);
    static Payload Signature(const char* text);

    // SET-CONTROL values for a port's flow bits (FLOW_* of the UART): the
    // outbound flow the server applies towards its device, and the inbound.
    static uint8_t OutboundFlow(unsigned flowBits);
    static uint8_t InboundFlow(unsigned flowBits);

    // A decoded notification from the server.
    struct Notification {
        enum Kind {
            Ignored,
            SignatureRequest,
            LineState,
            ModemState,
            FlowSuspend,
            FlowResume,
            PurgeConfirmed,
        };
        Kind kind = Ignored;
        uint8_t value = 0;
    };
    // `active`: the option is in force; nothing but ignored otherwise.
    static Notification Decode(const uint8_t* data, size_t length, bool active);

    // NOTIFY-MODEMSTATE byte -> port-side lines (LINE_* values under mask).
    // Returns false when the mask stays empty (nothing to report).
    static bool ModemState(uint8_t v, unsigned* values, unsigned* mask);

    // NOTIFY-LINESTATE byte -> what the port side hears, in order.
    struct LineEvent {
        bool isBreak;
        unsigned errorBits;  // CE_* value when not a break
    };
    static std::vector<LineEvent> LineState(uint8_t v);
};
