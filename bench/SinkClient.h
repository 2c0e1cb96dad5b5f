#pragma once
// A UART client for the benchmarks that takes every byte offered and does
// nothing else, so that what is measured is the channel and its trace alone.
// Called on whatever thread drives the UART under measurement.

#include <cstdint>

#include "daemon/ports/VirtualUARTClient.h"

class SinkClient : public VirtualUARTClient {
  public:
    int ReceiveData(const uint8_t*, int length) override { return length; }
    int Transmit(int) override { return 0; }
    void SetBaudRate(int) override {}
    void SetFraming(int, int, int) override {}
    void PurgeReceive() override {}
    void PurgeTransmit() override {}
    void SetModemControl(unsigned, unsigned) override {}
    void ReportLineErrors(unsigned) override {}
    void SetFlowControl(unsigned) override {}
    bool OpenDevice(VirtualUART*) override { return true; }
    bool CloseDevice(VirtualUART*) override { return true; }
    void Unbind() override {}
};
