#include "daemon/modem/CryptParser.h"

#include <cctype>
#include <cstring>
#include <string>

const CryptParser::Entry CryptParser::kEntries[] = {
    {"PROTO", "TCP,TLS", &CryptParserClient::OnProtocol},
    {"CS", nullptr, &CryptParserClient::OnCipherSet},
    {"NS", nullptr, &CryptParserClient::OnKeyLength},
    {"CR", "0,1", &CryptParserClient::OnRequireValidCert},
    {"CK", nullptr, &CryptParserClient::OnCertificateCheck},
    {"CAOU", nullptr, &CryptParserClient::OnCertOrgUnit},
    {"CACN", nullptr, &CryptParserClient::OnCertCommonName},
    {"CAC", nullptr, &CryptParserClient::OnCertCountry},
    {"CAS", nullptr, &CryptParserClient::OnCertState},
    {"CAL", nullptr, &CryptParserClient::OnCertLocality},
    {"CAO", nullptr, &CryptParserClient::OnCertOrganization},
    {"CAEM", nullptr, &CryptParserClient::OnCertEmail},
    {"CPW", nullptr, &CryptParserClient::OnCertificatePassword},
    {"CP", nullptr, &CryptParserClient::OnCertificatePath},
    {"NP", "ANY,SSLv3,TLSv1", &CryptParserClient::OnProtocolVersion},
};

CryptParser::CryptParser(CryptParserClient* client, ATParser* output)
    : client_(client), output_(output) {}

// A query or help request may be followed by blanks and one semicolon,
// after which the line goes on with the next command.
bool CryptParser::SkipQueryTail(const char** cursor) {
    const char* p = *cursor;
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    if (*p == ';') {
        ++p;
    }
    *cursor = p;
    return true;
}

int CryptParser::Parse(const char** cursor) {
    const char* p = *cursor;
    for (const Entry& entry : kEntries) {
        size_t length = strlen(entry.name);
        if (strncasecmp(p, entry.name, length) != 0) {
            continue;
        }
        p += length;
        if (*p == '?') {
            const char* at = ++p;
            SkipQueryTail(&p);
            *cursor = p;
            return (client_->*entry.handler)(at, kQuery);
        }
        if (*p != '=') {
            return ATParser::kError;
        }
        ++p;
        if (*p == '?') {
            const char* at = ++p;
            SkipQueryTail(&p);
            *cursor = p;
            if (entry.help != nullptr) {
                std::string text = "\r\n";
                text += entry.help;
                text += "\r\n";
                output_->Output(text);
                return ATParser::kOk;
            }
            return (client_->*entry.handler)(at, kHelp);
        }
        *cursor = p + strlen(p);
        return (client_->*entry.handler)(p, kSet);
    }
    return ATParser::kError;
}
