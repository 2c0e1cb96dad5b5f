// The variable side of NEW-ENVIRON: receives the variables the peer reports
// under a name it registered for, and provides the values the peer asks
// for. Held non-owning by the dispatcher and called on the engine's thread.
#pragma once

#include <cstdint>

class TelnetEnvironmentVariableListener {
  public:
    // kind: IS or INFO. Both texts are valid only during the call.
    virtual void OnVariable(uint8_t kind, const char* name, const char* value) = 0;
    // type: VAR or USERVAR. The value, or null for "not mine"; the text
    // must stay valid until the call returns to the dispatcher.
    virtual const char* ProvideVariable(uint8_t type, const char* name) = 0;

  protected:
    ~TelnetEnvironmentVariableListener() = default;
};
