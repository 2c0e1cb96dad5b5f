// What a failed connect means to a pump's owner: the port status class it
// counts as, how severe it is and the text shown for it. One table shared by
// every pump, so the redirector and the modem report the same words for the
// same socket code. A plain value; safe from any thread.
#pragma once

#include <string>

struct ConnectFailure {
    int errorClass;  // a port status code (0x20001, 0x20004 or 0x20005)
    int severity;    // 0, 1 or 3; passed to the client unchanged
    std::string text;

    // `code` is a negative socket code; `lastError` the socket's last system
    // error, shown for codes without a text of their own.
    static ConnectFailure ForCode(int code, int lastError);
};
