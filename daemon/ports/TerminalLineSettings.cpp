#include "daemon/ports/TerminalLineSettings.h"

// termios2 carries the speeds as numbers; it comes from the kernel's own
// header, which cannot share a translation unit with <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include "daemon/ports/UARTBits.h"

bool TerminalLineSettings::Read(int fd) {
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return false;
    }
    speed = t.c_ospeed;
    twoStopBits = (t.c_cflag & CSTOPB) != 0;
    hardwareFlow = (t.c_cflag & CRTSCTS) != 0;
    xonOutput = (t.c_iflag & IXON) != 0;
    xonInput = (t.c_iflag & IXOFF) != 0;
    return true;
}

unsigned TerminalLineSettings::FlowBits() const {
    unsigned flow = 0;
    if (hardwareFlow) {
        flow |= FLOW_IN_RTS | FLOW_OUT_CTS;
    }
    if (xonOutput) {
        flow |= FLOW_OUT_XON;
    }
    if (xonInput) {
        flow |= FLOW_IN_XON;
    }
    return flow;
}
