// The modem of a port whose TelnetModem setting is on: the Hayes-style
// modem with the registers S1000 to S1023 that set its Telnet data pump,
// the +S settings commands, the failure texts and the paced output. It owns
// its +S command mapping, its settings parser and its open timer, besides
// what the modem owns. Runs on the port thread, except OpenDevice (the
// thread of the application's open).
#pragma once

#include <string>

#include "daemon/modem/ATModem.h"
#include "daemon/modem/CryptParser.h"
#include "daemon/modem/CryptParserClient.h"

class TelnetModem : public ATModem, public CryptParserClient {
  public:
    // The +S command: hands the rest of the line to the settings parser.
    class CommandMapping : public ATParser::CommandMapping {
      public:
        explicit CommandMapping(CryptParser* parser)
            : ATParser::CommandMapping("+S"), parser_(parser) {}
        int Execute(ATParserClient* client, const char** cursor) override;

      private:
        CryptParser* parser_;  // non-owning: the modem's
    };

    TelnetModem(VirtualUART* uart, KtTimerGroup* group, SelectManager* manager,
                InboundCallRegistry* registry);
    ~TelnetModem() override;

    bool OpenDevice(VirtualUART* uart) override;
    bool CloseDevice(VirtualUART* uart) override;
    void PurgeReceive() override;
    void PurgeTransmit() override;
    void OnTimer(KtTimerHandle timer, void* argument) override;

    // CryptParserClient. The pump's protocol report keeps its name too.
    using ATModem::OnProtocol;
    int OnProtocol(const char* cursor, int mode) override;
    int OnCipherSet(const char* cursor, int mode) override;
    int OnKeyLength(const char* cursor, int mode) override;
    int OnRequireValidCert(const char* cursor, int mode) override;
    int OnCertificateCheck(const char* cursor, int mode) override;
    int OnCertCountry(const char* cursor, int mode) override;
    int OnCertState(const char* cursor, int mode) override;
    int OnCertLocality(const char* cursor, int mode) override;
    int OnCertOrganization(const char* cursor, int mode) override;
    int OnCertOrgUnit(const char* cursor, int mode) override;
    int OnCertCommonName(const char* cursor, int mode) override;
    int OnCertEmail(const char* cursor, int mode) override;
    int OnCertificatePath(const char* cursor, int mode) override;
    int OnCertificatePassword(const char* cursor, int mode) override;
    int OnProtocolVersion(const char* cursor, int mode) override;

  protected:
    bool SetExtraRegister(int number, int value, const char** cursor, int* result) override;
    bool GetExtraRegister(int number, int* value, const char** cursor, int* result) override;
    void ShowExtraProfile() override;
    void ResetExtraSettings() override;
    bool ShowFailureText() override { return showFailureText_ != 0; }
    uint32_t Pace() override { return paceOutput_ != 0 ? 100 : 0; }

  private:
    // The fixed answers of a connection without an encryption layer.
    int AnswerQuery(const char* setting, int mode);
    int CertificateField(int mode);
    void WriteValue(const std::string& value);
    void ApplyThrottle();

    int showFailureText_ = 1;
    int paceOutput_ = 1;
    int ignorePurge_ = 0;
    int throttle_ = 0;
    CryptParser cryptParser_;
    CommandMapping mapping_;
    KtTimerHandle openTimer_ = nullptr;
};
