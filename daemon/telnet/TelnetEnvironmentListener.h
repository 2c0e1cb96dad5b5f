// Told by a NEW-ENVIRON dispatcher of each new connection and of every verb
// for the option. Implemented by whoever wants to follow the option; the
// dispatcher holds it non-owning and calls it on the engine's thread.
#pragma once

#include <cstdint>

class TelnetEnvironmentListener {
  public:
    virtual void OnEnvironmentStart() = 0;
    // changed: whether the option's state (on for either side) changed;
    // enabled: whether it is on now; verb: the verb received.
    virtual void OnEnvironmentOption(bool changed, bool enabled, uint8_t verb) = 0;

  protected:
    ~TelnetEnvironmentListener() = default;
};
