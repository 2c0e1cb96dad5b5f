// Empty base shared by the heap objects of the Telnet module (options and
// option handlers), so that they can be deleted through it.
#pragma once

class TelnetHeapObject {
  public:
    virtual ~TelnetHeapObject() = default;
};
