// The handlers of the +S settings commands, one per setting name. Each gets
// the cursor behind the equals sign (set) or the name (query, help) and the
// mode (0 set, 1 query, 2 help) and returns an ATParser::Result value.
// Called on the port thread, under the modem's lock.
#pragma once

class CryptParserClient {
  public:
    virtual int OnProtocol(const char* cursor, int mode) = 0;
    virtual int OnCipherSet(const char* cursor, int mode) = 0;
    virtual int OnKeyLength(const char* cursor, int mode) = 0;
    virtual int OnRequireValidCert(const char* cursor, int mode) = 0;
    virtual int OnCertificateCheck(const char* cursor, int mode) = 0;
    virtual int OnCertCountry(const char* cursor, int mode) = 0;
    virtual int OnCertState(const char* cursor, int mode) = 0;
    virtual int OnCertLocality(const char* cursor, int mode) = 0;
    virtual int OnCertOrganization(const char* cursor, int mode) = 0;
    virtual int OnCertOrgUnit(const char* cursor, int mode) = 0;
    virtual int OnCertCommonName(const char* cursor, int mode) = 0;
    virtual int OnCertEmail(const char* cursor, int mode) = 0;
    virtual int OnCertificatePath(const char* cursor, int mode) = 0;
    virtual int OnCertificatePassword(const char* cursor, int mode) = 0;
    virtual int OnProtocolVersion(const char* cursor, int mode) = 0;

  protected:
    virtual ~CryptParserClient() = default;
};
