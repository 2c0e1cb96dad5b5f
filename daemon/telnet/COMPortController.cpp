/*
 * Drives the Telnet COM-PORT-OPTION for one connection, registered with the engine as the option's
 * handler. Once the option is active, it turns port-side changes into subnegotiations: baud rate,
 * line format, DTR, RTS, break, flow control and purges. Server notifications come back through
 * OnSubnegotiation and become calls on the data-pump client and the owner. The masks sent to the
 * server, the applied outbound mode, flow suspension, purge tracking and negotiation bookkeeping
 * live across calls, and OnTelnetStart resets them at each connection start.
 */
#include "daemon/telnet/COMPortController.h"

#include "daemon/telnet/DataPumpClient.h"

COMPortController::COMPortController(Telnet* engine, Owner* owner, DataPumpClient* client)
    : engine_(engine),
      owner_(owner),
      client_(client),
      option_(engine->AddOption(this, COMPortCodec::kOption)) {}

COMPortController::~COMPortController() {
    engine_->RemoveOption(this, COMPortCodec::kOption);
}

bool COMPortController::OptionEnabled() const {
    // Enabled in either direction is enough.
    return option_ != nullptr && (option_->him.enabled || option_->us.enabled);
}

bool COMPortController::IsActive() {
    return OptionEnabled() && engine_->IsOpen();
}

void COMPortController::Send(const COMPortCodec::Payload& payload) {
    // Every sender passes through here, so nothing goes out while the option is off or the engine
    // is closed.
    if (!IsActive()) {
        return;
    }
    engine_->SendSubnegotiation(COMPortCodec::kOption, payload.data(),
                                static_cast<int>(payload.size()));
}

void COMPortController::SendBaudRate(uint32_t rate) {
    Send(COMPortCodec::BaudRate(rate));
}

void COMPortController::SendLineFormat(int parity, int dataBits, int stopBits) {
    if (!IsActive()) {
        return;
    }
    // One write for the three, so the server never applies half a format.
    engine_->SuppressFlush();
    Send(COMPortCodec::DataSize(dataBits));
    Send(COMPortCodec::Parity(parity));
    Send(COMPortCodec::StopSize(stopBits, dataBits));
    engine_->ReleaseFlush();
}

void COMPortController::SendDtr(bool on) {
    Send(COMPortCodec::SetControl(on ? COMPortCodec::DTR_ON : COMPortCodec::DTR_OFF));
}

void COMPortController::SendRts(bool on) {
    Send(COMPortCodec::SetControl(on ? COMPortCodec::RTS_ON : COMPortCodec::RTS_OFF));
}

void COMPortController::SendBreakState(bool on) {
    Send(COMPortCodec::SetControl(on ? COMPortCodec::BREAK_ON : COMPortCodec::BREAK_OFF));
}

void COMPortController::SendFlowControl(unsigned flowBits) {
    if (!IsActive()) {
        return;
    }
    uint8_t outbound = COMPortCodec::OutboundFlow(flowBits);
    // Outbound mode, any modem-state mask change it causes, and then inbound mode go out together
    // in one write.
    engine_->SuppressFlush();
    Send(COMPortCodec::SetControl(outbound));
    ApplyOutboundMask(outbound);
    Send(COMPortCodec::SetControl(COMPortCodec::InboundFlow(flowBits)));
    engine_->ReleaseFlush();
}

// With CTS flow control the server handles CTS itself, so it need not
// report it (unless asked to); with any other mode it reports CTS again.
void COMPortController::ApplyOutboundMask(uint8_t outboundMode) {
    // Repeating the last mode sends nothing. From OnTelnetStart (mask 0xFF, mode none), a switch
    // to hardware with reportCts_ false clears 0x11 and sends mask 0xEE; a later switch to XON
    // sets those bits again and sends 0xFF.
    if (outboundMode == appliedOutbound_) {
        return;
    }
    appliedOutbound_ = outboundMode;
    uint8_t cts = COMPortCodec::kModemCts | COMPortCodec::kModemDeltaCts;
    if (outboundMode == COMPortCodec::OUTBOUND_FLOW_HARDWARE) {
        if (!reportCts_ && (modemstateMask_ & COMPortCodec::kModemCts)) {
            modemstateMask_ = static_cast<uint8_t>(modemstateMask_ & ~cts);
            Send(COMPortCodec::Mask(COMPortCodec::SET_MODEMSTATE_MASK, modemstateMask_));
        }
    } else if (!(modemstateMask_ & COMPortCodec::kModemCts)) {
        modemstateMask_ = static_cast<uint8_t>(modemstateMask_ | cts);
        Send(COMPortCodec::Mask(COMPortCodec::SET_MODEMSTATE_MASK, modemstateMask_));
    }
}

void COMPortController::PurgeReceive() {
    if (!IsActive()) {
        return;
    }
    Send(COMPortCodec::Purge(1));
    // Only a server known to confirm purges may hold the port's input;
    // one that never confirms would otherwise block it for good.
    if (purgeAcknowledged_) {
        purgePending_ = true;
    }
}

void COMPortController::PurgeTransmit() {
    // Transmit purges are never tracked: no pending flag is set and no confirmation is awaited.
    Send(COMPortCodec::Purge(2));
}

void COMPortController::OnOptionVerb(TelnetOption::Half* half, uint8_t verb) {
    // Sampling before and after the engine handles the verb means the setup runs only on the
    // transition from off to on.
    bool wasActive = OptionEnabled();
    engine_->OnOptionVerb(half, verb);
    bool active = OptionEnabled();
    if (!wasActive && active) {
        flowSuspended_ = false;
        purgePending_ = false;
        purgeAcknowledged_ = false;
        client_->Trace("COM Port Control negotiated (RFC-2217)");
        owner_->OnComPortNegotiated(true);
        linestateMask_ = COMPortCodec::kLineStateMask;
        Send(COMPortCodec::Mask(COMPortCodec::SET_LINESTATE_MASK, linestateMask_));
    } else if (!wasActive && verbSeen_ && !refusalReported_) {
        // Both requests were refused: the second refusing answer decides.
        refusalReported_ = true;
        // verbSeen_ lets the first verb that leaves the option off pass without a report, and
        // refusalReported_ limits the failure report to once per connection.
        owner_->OnComPortNegotiated(false);
    }
    verbSeen_ = true;
}

void COMPortController::OnSubnegotiation(uint8_t code, const uint8_t* data, int length) {
    // Subnegotiations for other options, and empty ones, stop here; Decode also drops everything
    // while the option is off.
    if (code != COMPortCodec::kOption || data == nullptr || length <= 0) {
        return;
    }
    HandleNotification(COMPortCodec::Decode(data, static_cast<size_t>(length), OptionEnabled()));
}

void COMPortController::HandleNotification(const COMPortCodec::Notification& n) {
    using N = COMPortCodec::Notification;
    switch (n.kind) {
        case N::SignatureRequest:
            Send(COMPortCodec::Signature(kSignature));
            break;
        case N::LineState:
            // Events come in the order LineState gives them: a value of 0x14 gives
            // OnBreakReceived, then OnLineErrors(0x04).
            for (const COMPortCodec::LineEvent& e : COMPortCodec::LineState(n.value)) {
                if (e.isBreak) {
                    client_->OnBreakReceived();
                } else {
                    client_->OnLineErrors(e.errorBits);
                }
            }
            break;
        case N::ModemState: {
            unsigned values = 0;
            unsigned mask = 0;
            // A modem-state byte with no delta bits produces no client call.
            if (COMPortCodec::ModemState(n.value, &values, &mask)) {
                client_->OnModemStatus(values, mask);
            }
            break;
        }
        case N::FlowSuspend:
            flowSuspended_ = true;
            owner_->SetFlowSuspended(true);
            break;
        case N::FlowResume:
            flowSuspended_ = false;
            owner_->SetFlowSuspended(false);
            break;
        case N::PurgeConfirmed:
            purgePending_ = false;
            // After the first confirmation, later PurgeReceive calls set purgePending_ until the
            // next confirmation arrives.
            purgeAcknowledged_ = true;
            break;
        case N::Ignored:
            break;
    }
}

void COMPortController::OnTelnetStart() {
    // At connection start no line-state reports are requested, the modem-state mask is taken as
    // 0xFF and the outbound mode as none. Only a later switch to hardware flow can clear the CTS
    // bits.
    linestateMask_ = 0;
    modemstateMask_ = 0xFF;
    appliedOutbound_ = COMPortCodec::OUTBOUND_FLOW_NONE;
    flowSuspended_ = false;
    purgePending_ = false;
    purgeAcknowledged_ = false;
    verbSeen_ = false;
    refusalReported_ = false;
}
