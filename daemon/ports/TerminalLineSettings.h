// The part of a pseudo-terminal's termios that a serial port can carry to a
// device server: output speed, stop bits and flow control. Data bits and
// parity are left out on purpose: the pty driver forces CS8 and clears
// PARENB on every tcsetattr, so they never show what the application asked
// for. A plain value; Read may run on any thread.
#pragma once

#include <cstdint>

struct TerminalLineSettings {
    uint32_t speed = 0;         // baud; 0 when the application hung up (B0)
    bool twoStopBits = false;   // CSTOPB
    bool hardwareFlow = false;  // CRTSCTS
    bool xonOutput = false;     // IXON: our output stops on XOFF
    bool xonInput = false;      // IXOFF: XOFF is sent when input fills

    // The settings of the terminal behind fd (a pty master reads its
    // slave's), with the true speed even for rates without a Bxxx constant.
    // One ioctl; false when it fails.
    bool Read(int fd);

    // The port's flow bits (FLOW_* of the UART) these settings stand for.
    unsigned FlowBits() const;
    bool SameFlow(const TerminalLineSettings& other) const {
        return hardwareFlow == other.hardwareFlow && xonOutput == other.xonOutput &&
               xonInput == other.xonInput;
    }
    bool operator==(const TerminalLineSettings& other) const {
        return speed == other.speed && twoStopBits == other.twoStopBits && SameFlow(other);
    }
    bool operator!=(const TerminalLineSettings& other) const { return !(*this == other); }
};
