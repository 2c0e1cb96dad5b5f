/*
 * Dispatches one +S settings command: the name after "+S" is matched against a fixed table, then
 * the character after it picks query ("?"), help ("=?") or set ("="), and that entry's handler on
 * the client runs with the chosen mode. Help for entries that carry their own help text is written
 * here through the output parser instead. The cursor is moved whenever a handler runs or help is
 * written; an unknown name or a missing "=" returns ERROR and leaves it where it was.
 */
#include "daemon/modem/CryptParser.h"

#include <cctype>
#include <cstring>
#include <string>

// Matching stops at the first entry that is a prefix of the input, so each longer name sits above
// its shorter prefix: with CAC above CACN, "CACN=x" would match CAC, find "N" where "=" belongs
// and fail.
const CryptParser::Entry CryptParser::kEntries[] = {
    {"PROTO", "TCP,TLS", true, &CryptParserClient::OnProtocol},
    {"CS", nullptr, true, &CryptParserClient::OnCipherSet},
    {"NS", nullptr, false, &CryptParserClient::OnKeyLength},
    {"CR", "0,1", true, &CryptParserClient::OnRequireValidCert},
    {"CK", nullptr, false, &CryptParserClient::OnCertificateCheck},
    {"CAOU", nullptr, false, &CryptParserClient::OnCertOrgUnit},
    {"CACN", nullptr, false, &CryptParserClient::OnCertCommonName},
    {"CAC", nullptr, false, &CryptParserClient::OnCertCountry},
    {"CAS", nullptr, false, &CryptParserClient::OnCertState},
    {"CAL", nullptr, false, &CryptParserClient::OnCertLocality},
    {"CAO", nullptr, false, &CryptParserClient::OnCertOrganization},
    {"CAEM", nullptr, false, &CryptParserClient::OnCertEmail},
    {"CPW", nullptr, false, &CryptParserClient::OnCertificatePassword},
    {"CP", nullptr, false, &CryptParserClient::OnCertificatePath},
    {"NP", "ANY,SSLv3,TLSv1", true, &CryptParserClient::OnProtocolVersion},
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
        // Only semicolon-ended settings let the line go on; the handler still gets all the
        // remaining text and must stop at the semicolon itself.
        const char* semicolon = entry.endsAtSemicolon ? strchr(p, ';') : nullptr;
        *cursor = semicolon != nullptr ? semicolon + 1 : p + strlen(p);
        return (client_->*entry.handler)(p, kSet);
    }
    return ATParser::kError;
}
