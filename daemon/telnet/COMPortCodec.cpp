/*
 * Encodes COM-PORT-OPTION command payloads and decodes server subnegotiations into notifications
 * and port-side events. Every function is stateless. The controller builds outgoing payloads with
 * the encoders and passes each received subnegotiation to Decode. It then expands LineState and
 * ModemState values with the two mapping functions, which give break and error events and the line
 * values under a mask.
 */
#include "daemon/telnet/COMPortCodec.h"

#include <cstring>

#include "daemon/ports/UARTBits.h"

COMPortCodec::Payload COMPortCodec::BaudRate(uint32_t rate) {
    // Big-endian: 115200 is 0x0001C200, giving 1, 0x00, 0x01, 0xC2, 0x00; each cast keeps only the
    // low eight bits of its shift.
    return {SET_BAUDRATE, static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
            static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
}

COMPortCodec::Payload COMPortCodec::DataSize(int dataBits) {
    return {SET_DATASIZE, static_cast<uint8_t>(dataBits)};
}

COMPortCodec::Payload COMPortCodec::Parity(int letter) {
    // Starts at 1 (none), so 'N', lowercase letters and any unknown letter all encode as none.
    uint8_t code = 1;
    switch (letter) {
        case 'O':
            code = 2;
            break;
        case 'E':
            code = 3;
            break;
        case 'M':
            code = 4;
            break;
        case 'S':
            code = 5;
            break;
        default:
            break;
    }
    return {SET_PARITY, code};
}

COMPortCodec::Payload COMPortCodec::StopSize(int stopBits, int dataBits) {
    uint8_t code = 1;
    // Any count other than one takes the two-stop branch: StopSize(2, 5) gives 3 and StopSize(0,
    // 8) gives 2.
    if (stopBits != 1) {
        code = dataBits == 5 ? 3 : 2;
    }
    return {SET_STOPSIZE, code};
}

COMPortCodec::Payload COMPortCodec::SetControl(uint8_t value) {
    return {SET_CONTROL, value};
}

COMPortCodec::Payload COMPortCodec::Mask(Command command, uint8_t mask) {
    return {command, mask};
}

COMPortCodec::Payload COMPortCodec::Purge(uint8_t which) {
    return {PURGE_DATA, which};
}

COMPortCodec::Payload COMPortCodec::Signature(const char* text) {
    // Sized once and filled in place: growing the one-byte vector by an
    // insert trips a false array-bounds warning in GCC 12's optimiser.
    const size_t length = strlen(text);
    Payload p(1 + length);
    p[0] = SIGNATURE;
    memcpy(p.data() + 1, text, length);
    return p;
}

uint8_t COMPortCodec::OutboundFlow(unsigned flowBits) {
    // Checked in order XON, CTS, DSR, so the first set bit wins; FLOW_OUT_XON | FLOW_OUT_CTS gives
    // OUTBOUND_FLOW_XON.
    if (flowBits & FLOW_OUT_XON) {
        return OUTBOUND_FLOW_XON;
    }
    if (flowBits & FLOW_OUT_CTS) {
        return OUTBOUND_FLOW_HARDWARE;
    }
    if (flowBits & FLOW_OUT_DSR) {
        return OUTBOUND_FLOW_DSR;
    }
    return OUTBOUND_FLOW_NONE;
}

uint8_t COMPortCodec::InboundFlow(unsigned flowBits) {
    // Same precedence inbound: XON over RTS over DTR, and none when no inbound bit is set.
    if (flowBits & FLOW_IN_XON) {
        return INBOUND_FLOW_XON;
    }
    if (flowBits & FLOW_IN_RTS) {
        return INBOUND_FLOW_HARDWARE;
    }
    if (flowBits & FLOW_IN_DTR) {
        return INBOUND_FLOW_DTR;
    }
    return INBOUND_FLOW_NONE;
}

COMPortCodec::Notification COMPortCodec::Decode(const uint8_t* data, size_t length, bool active) {
    Notification n;
    if (length == 0 || !active) {
        return n;
    }
    unsigned code = data[0];
    // Codes of 100 and up lose the offset: 107 becomes 7 (NOTIFY-MODEMSTATE) and 250 becomes 150,
    // which no case accepts.
    bool fromServer = code >= kServerOffset;
    if (fromServer) {
        code -= kServerOffset;
    }
    // Only codes 6 to 9 (line state, modem state, suspend, resume) count as notifications.
    bool notify = code >= NOTIFY_LINESTATE && code <= FLOWCONTROL_RESUME;
    // Notifications are accepted with or without the offset (some servers
    // send the client's code); everything else only as a server code.
    if (!fromServer && !notify) {
        return n;
    }
    switch (code) {
        case SIGNATURE:
            // A signature with text is the server's own; only an empty one
            // asks for ours.
            if (length == 1) {
                n.kind = Notification::SignatureRequest;
            }
            break;
        case NOTIFY_LINESTATE:
            if (length == 2) {
                n.kind = Notification::LineState;
                n.value = data[1];
            }
            break;
        case NOTIFY_MODEMSTATE:
            if (length == 2) {
                n.kind = Notification::ModemState;
                n.value = data[1];
            }
            break;
        case FLOWCONTROL_SUSPEND:
            if (length == 1) {
                n.kind = Notification::FlowSuspend;
            }
            break;
        case FLOWCONTROL_RESUME:
            if (length == 1) {
                n.kind = Notification::FlowResume;
            }
            break;
        case PURGE_DATA:
            // Only a purge of the receive buffer (1) or both buffers (3) confirms; a transmit-only
            // answer (2) is ignored, since PurgeReceive is the only caller that waits for one.
            if (length == 2 && (data[1] == 1 || data[1] == 3)) {
                n.kind = Notification::PurgeConfirmed;
                n.value = data[1];
            }
            break;
        default:
            break;
    }
    return n;
}

// Each delta bit in the low nibble puts its line in the mask, and the matching state bit in the
// high nibble sets its value: 0x22 reports DSR on and 0x08 reports CD off. RING differs: 0x04
// marks its trailing edge, so 0x44 reports ring off, while 0x40 alone reports ring on. State bits
// with no delta, such as 0xB0, report nothing.
bool COMPortCodec::ModemState(uint8_t v, unsigned* values, unsigned* mask) {
    unsigned on = 0;
    unsigned in = 0;
    if (v & 0x08) {
        in |= LINE_CD;
        on |= (v & 0x80) ? LINE_CD : 0u;
    }
    if (v & 0x04) {
        in |= LINE_RING;
    } else if (v & 0x40) {
        in |= LINE_RING;
        on |= LINE_RING;
    }
    if (v & 0x02) {
        in |= LINE_DSR;
        on |= (v & 0x20) ? LINE_DSR : 0u;
    }
    if (v & 0x01) {
        in |= LINE_CTS;
        on |= (v & 0x10) ? LINE_CTS : 0u;
    }
    *values = on;
    *mask = in;
    return in != 0;
}

std::vector<COMPortCodec::LineEvent> COMPortCodec::LineState(uint8_t v) {
    // Break (0x10) always comes first, then framing 0x08, parity 0x04 and overrun 0x02, each as
    // its own event carrying the bit unchanged; 0x01 and the top three bits give nothing.
    std::vector<LineEvent> events;
    if (v & 0x10) {
        events.push_back({true, 0});
    }
    // The RFC's framing, parity and overrun bits are the port side's
    // CE_FRAME, CE_RXPARITY and CE_OVERRUN values.
    for (unsigned bit : {0x08u, 0x04u, 0x02u}) {
        if (v & bit) {
            events.push_back({false, bit});
        }
    }
    return events;
}
