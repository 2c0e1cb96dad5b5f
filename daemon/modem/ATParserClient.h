// What the AT command parser asks of the modem behind it: one operation per
// command that is not the parser's own, the registers it does not keep, and
// the port it writes to. Results are ATParser::Result values (0 OK, 1 no
// result now, 2 error). Called on the port thread, under the modem's lock.
#pragma once

#include <cstdint>

class ATParserClient {
  public:
    virtual int SetOnlineEcho(bool on) = 0;
    virtual int Identify(int n) = 0;
    virtual int SetW(int n) = 0;
    virtual int SetX(int n) = 0;
    virtual int SetQ(int n) = 0;
    virtual int SetAndI(int n) = 0;
    virtual int Hook(int n) = 0;
    virtual int SetK(int n) = 0;
    virtual int GoOnline(int n) = 0;
    virtual int ResetProfile(int n) = 0;
    virtual int SetDcdMode(int n) = 0;
    virtual int SetDtrMode(int n) = 0;
    virtual int FactoryDefaults() = 0;
    virtual int SetDsrMode(int n) = 0;
    virtual int ShowProfile(int n) = 0;
    virtual int ListRegisters() = 0;
    // value is -1 when no digits follow the equals sign; *cursor points
    // behind the digits and may be moved by a register that takes text.
    virtual int SetRegister(int number, int value, const char** cursor) = 0;
    virtual int GetRegister(int number, int* value, const char** cursor) = 0;
    virtual int Dial(const char* rest) = 0;
    virtual int Answer() = 0;
    virtual void WriteToPort(const uint8_t* bytes, int length) = 0;
    // Milliseconds between output lines; 0 writes at once.
    virtual uint32_t OutputPace() = 0;
    virtual void EscapeDetected() = 0;
    virtual bool PortOutputEmpty() = 0;

  protected:
    virtual ~ATParserClient() = default;
};
