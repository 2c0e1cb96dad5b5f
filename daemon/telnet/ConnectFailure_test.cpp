/*
 * Checks ConnectFailure::ForCode against a table of socket codes, one parameterized test per row,
 * comparing the class, severity and text. The last system error is fixed at 111.
 */
#include "daemon/telnet/ConnectFailure.h"

#include <gtest/gtest.h>

namespace {

struct FailureCase {
    int code;
    int errorClass;
    int severity;
    const char* text;
};

// Only -12 maps to the refused class, and only -7 to the bad-hostname class. Codes -2 and -11 have
// no text of their own, so their text carries the passed error 111 as eight hex digits.
const FailureCase kCases[] = {
    {-16, 0x20005, 0, "WINSOCK: could not initialize WINSOCK.DLL"},
    {-15, 0x20005, 0, "WINSOCK: could not initialize event dispatching"},
    {-14, 0x20005, 3, "WINSOCK: could not locate and/or load WINSOCK.DLL"},
    {-13, 0x20005, 0, "WINSOCK: port in use"},
    {-12, 0x20004, 1, "WINSOCK: connection refused"},
    {-10, 0x20005, 1, "WINSOCK: no response from host"},
    {-9, 0x20005, 0, "WINSOCK: socket not open"},
    {-7, 0x20001, 0, "WINSOCK: unknown/bad IP address"},
    {-6, 0x20005, 0, "WINSOCK: socket already open"},
    {-5, 0x20005, 3, "WINSOCK: network error"},
    {-4, 0x20005, 0, "WINSOCK: out of memory and/or net resources"},
    {-2, 0x20005, 0, "WINSOCK: TCP config error 0000006f"},
    {-11, 0x20005, 0, "WINSOCK: TCP config error 0000006f"},
};

class ConnectFailureTable : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectFailureTable, MapsCode) {
    const FailureCase& c = GetParam();
    ConnectFailure f = ConnectFailure::ForCode(c.code, 111);
    EXPECT_EQ(f.errorClass, c.errorClass);
    EXPECT_EQ(f.severity, c.severity);
    EXPECT_EQ(f.text, c.text);
}

// Names the tests "Minus16" and so on, because a test name cannot contain a minus sign.
INSTANTIATE_TEST_SUITE_P(Codes, ConnectFailureTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             return "Minus" + std::to_string(-info.param.code);
                         });

}  // namespace
