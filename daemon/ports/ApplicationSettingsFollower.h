// Tells which of the line settings an application changed on its
// pseudo-terminal since they were last looked at: speed, stop bits, flow
// control, each a group of its own so that what the application never
// touched keeps the port's configured value. It owns nothing; its owner
// (the PTY device) serialises the calls.
#pragma once

#include "daemon/ports/TerminalLineSettings.h"

class ApplicationSettingsFollower {
  public:
    enum Change : unsigned {
        kSpeed = 0x1,
        kStopBits = 0x2,
        kFlow = 0x4,
    };

    // A use of the port begins: `initial` is what the terminal held before
    // the application could change it (read when the pty was made).
    void Start(const TerminalLineSettings& initial);
    void Stop() { active_ = false; }
    bool IsActive() const { return active_; }

    // The Change bits of the groups in which `now` differs from what was
    // seen last; `now` becomes what was seen. 0 while not active. A speed
    // of 0 (the application hanging up the line) is no speed to run at and
    // is not reported.
    unsigned Compare(const TerminalLineSettings& now);

  private:
    bool active_ = false;
    TerminalLineSettings seen_;
};
