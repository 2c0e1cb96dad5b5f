#include "daemon/ports/ApplicationSettingsFollower.h"

void ApplicationSettingsFollower::Start(const TerminalLineSettings& initial) {
    seen_ = initial;
    active_ = true;
}

unsigned ApplicationSettingsFollower::Compare(const TerminalLineSettings& now) {
    if (!active_ || now == seen_) {
        return 0;
    }
    unsigned changes = 0;
    if (now.speed != seen_.speed && now.speed != 0) {
        changes |= kSpeed;
    }
    if (now.twoStopBits != seen_.twoStopBits) {
        changes |= kStopBits;
    }
    if (!now.SameFlow(seen_)) {
        changes |= kFlow;
    }
    if (now.speed == 0) {
        // Keep the last real speed, so that raising the line again at that
        // speed is no change.
        uint32_t speed = seen_.speed;
        seen_ = now;
        seen_.speed = speed;
    } else {
        seen_ = now;
    }
    return changes;
}
