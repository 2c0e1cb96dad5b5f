/*
 * Maps a negative socket code to what a failed connect reports. It starts from the connect-failed
 * class with severity 0 and the socket's text, then changes only the class or only the severity
 * for a few codes.
 */
#include "daemon/telnet/ConnectFailure.h"

#include "common/runtime/SocketError.h"
#include "daemon/ports/PortStatus.h"

ConnectFailure ConnectFailure::ForCode(int code, int lastError) {
    ConnectFailure f{UART_STATUS_CONNECT_FAILED, 0, SocketError::Text(code, lastError)};
    switch (code) {
        case IPERR_REFUSED:
            f.errorClass = UART_STATUS_REFUSED;
            f.severity = 1;
            break;
        case IPERR_NO_RESPONSE:
            f.severity = 1;
            break;
        case IPERR_BAD_ADDRESS:
            f.errorClass = UART_STATUS_BAD_HOSTNAME;
            break;
        // Both codes keep the connect-failed class and only raise the severity.
        case IPERR_NO_STACK:
        case IPERR_NETWORK:
            f.severity = 3;
            break;
        default:
            break;
    }
    return f;
}
