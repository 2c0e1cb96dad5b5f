// Empty base shared by the heap objects of the redirection module, so that
// they can be deleted through it.
#pragma once

class DCERedirHeapObject {
  public:
    virtual ~DCERedirHeapObject() = default;
};
