// The client side of the Telnet COM-PORT-OPTION (code 44) for one connection
// to a device server: it follows the option's negotiation, sends the port's
// line settings, signals, flow control, breaks and purges as COM port
// commands, and turns the server's notifications into reports for the port
// side. It registers option 44 with its engine for its whole life; the
// engine, the owner and the pump's client are non-owning. Runs on the
// engine's thread (the port thread), under the pump's lock.
//
// Answers to commands are never waited for: servers answer some commands
// with codes other than the command's own plus 100, and nothing may stall
// on that.
#pragma once

#include <cstdint>

#include "daemon/telnet/COMPortCodec.h"
#include "daemon/telnet/Telnet.h"
#include "daemon/telnet/TelnetHeapObject.h"
#include "daemon/telnet/TelnetOptionClient.h"

class DataPumpClient;

class COMPortController : public TelnetOptionClient, public TelnetHeapObject {
  public:
    static constexpr const char* kSignature = "Quillon Software Portvane for Linux";

    // What the pump that owns the controller hears from it.
    class Owner {
      public:
        // The negotiation finished: the server accepted the option (true) or
        // refused it on both sides (false). Reported once per connection.
        virtual void OnComPortNegotiated(bool supported) = 0;
        // The server asked us to stop (true) or resume (false) sending.
        virtual void SetFlowSuspended(bool suspended) = 0;

      protected:
        ~Owner() = default;
    };

    COMPortController(Telnet* engine, Owner* owner, DataPumpClient* client);
    ~COMPortController() override;
    COMPortController(const COMPortController&) = delete;
    COMPortController& operator=(const COMPortController&) = delete;

    // In force: either half of the option is enabled and the socket is
    // connected. Every command below does nothing otherwise.
    bool IsActive();

    void SendBaudRate(uint32_t rate);
    // SET-DATASIZE, SET-PARITY, SET-STOPSIZE.
    void SendLineFormat(int parity, int dataBits, int stopBits);
    void SendDtr(bool on);
    void SendRts(bool on);
    void SendBreakState(bool on);
    // The port's flow bits (FLOW_* of the UART): SET-CONTROL for the
    // outbound flow, the modem-state mask rule for CTS flow, then
    // SET-CONTROL for the inbound flow, so the server's port follows the
    // port's flow control.
    void SendFlowControl(unsigned flowBits);
    void PurgeReceive();
    void PurgeTransmit();
    // A query of the current rate; the server's answer shows it is alive.
    void SendKeepAlive() { SendBaudRate(0); }

    void SetReportCts(bool on) { reportCts_ = on; }
    bool FlowSuspended() const { return flowSuspended_; }
    bool PurgePending() const { return purgePending_; }
    uint8_t ModemStateMask() const { return modemstateMask_; }

    void OnOptionVerb(TelnetOption::Half* half, uint8_t verb) override;
    void OnSubnegotiation(uint8_t code, const uint8_t* data, int length) override;
    void OnTelnetStart() override;

  private:
    bool OptionEnabled() const;
    void Send(const COMPortCodec::Payload& payload);
    void ApplyOutboundMask(uint8_t outboundMode);
    void HandleNotification(const COMPortCodec::Notification& n);

    Telnet* engine_;          // non-owning
    Owner* owner_;            // non-owning: the pump
    DataPumpClient* client_;  // non-owning: the pump's client
    TelnetOption* option_;    // owned by the engine's table

    uint8_t linestateMask_ = 0;
    uint8_t modemstateMask_ = 0xFF;
    // The outbound flow mode last applied to the mask on this connection.
    uint8_t appliedOutbound_ = COMPortCodec::OUTBOUND_FLOW_NONE;
    bool flowSuspended_ = false;
    bool reportCts_ = false;
    bool purgePending_ = false;
    bool purgeAcknowledged_ = false;
    bool verbSeen_ = false;
    bool refusalReported_ = false;
};
