/*
 * Tests DNSMessage parsing and encoding on byte strings built with the dnstest helpers. It covers
 * an answer with a compressed owner, refusal of every truncation and of a table of malformed
 * datagrams, and the hop limit on compression pointers. It also covers escaping inside labels,
 * decoding of the known record types, a query round trip, and names that EncodeQuery refuses.
 */
#include "common/runtime/DNSMessage.h"

#include <gtest/gtest.h>

#include "common/runtime/DNSRecordCNAME.h"
#include "common/runtime/DNSRecordHINFO.h"
#include "common/runtime/DNSRecordMINFO.h"
#include "common/runtime/DNSRecordMX.h"
#include "common/runtime/DNSRecordSOA.h"
#include "common/runtime/DNSRecordTXT.h"
#include "common/runtime/DNSResourceIN_A.h"
#include "common/runtime/DNSTestSupport.h"

using namespace dnstest;

namespace {

bool Parse(const std::string& bytes, DNSMessage* m) {
    return m->Parse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

TEST(DNSMessageTest, ReadsAnAnswerWhoseOwnerPointsAtTheQuestion) {
    // Owner 0xC00C: the question's name at offset 12.
    std::string bytes = Header(0x1234, 0x8180, 1, 1) + WireName("host.example") + U16(1) + U16(1) +
                        "\xC0\x0C" + U16(1) + U16(1) + U32(60) + U16(4) + U32(0x0A000001);
    DNSMessage m;
    ASSERT_TRUE(Parse(bytes, &m));
    EXPECT_EQ(m.id, 0x1234);
    EXPECT_TRUE(m.IsResponse());
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name, "host.example");
    ASSERT_EQ(m.answers.size(), 1u);
    // The owner, decoded through the pointer, equals the question's name.
    EXPECT_EQ(m.answers[0]->name, "host.example");
    auto* a = dynamic_cast<DNSResourceIN_A*>(m.answers[0].get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->address, 0x0A000001u);
}

TEST(DNSMessageTest, EveryTruncationOfAValidAnswerIsRefused) {
    std::string bytes =
        Response(7, "a.example", {Cname("a.example", "b.example"), A("b.example", 0x01020304)});
    DNSMessage m;
    ASSERT_TRUE(Parse(bytes, &m));
    // Every strict prefix must fail, from the empty string up to one byte short.
    for (size_t n = 0; n < bytes.size(); ++n) {
        EXPECT_FALSE(Parse(bytes.substr(0, n), &m)) << "cut at " << n;
    }
}

struct BadCase {
    const char* title;
    std::string bytes;
};

class DNSMessageRefusesTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(DNSMessageRefusesTest, Malformed) {
    DNSMessage m;
    EXPECT_FALSE(Parse(GetParam().bytes, &m));
}

// A header claiming one question and no records, then the given wire name and the type and class
// words.
std::string Question(const std::string& wireName) {
    return Header(1, 0x8180, 1, 0) + wireName + U16(1) + U16(1);
}

// Each case must make Parse return false. The table covers pointer loops and pointers forward or
// outside the data, labels past the end or of a reserved type, and names over 255 bytes or labels
// over 63. It also covers address data of the wrong size, data lengths beyond the datagram, counts
// far beyond the data, a name inside record data that runs past that data, and a header cut short.
INSTANTIATE_TEST_SUITE_P(
    Cases, DNSMessageRefusesTest,
    ::testing::Values(
        BadCase{"PointerToItself", Question(std::string("\xC0\x0C", 2))},
        BadCase{"ForwardPointer", Question(std::string("\xC0\x0E\x00", 3))},
        BadCase{"PointerOutsideTheDatagram", Question(std::string("\xC3\xFF", 2))},
        BadCase{"LabelPastTheEnd", Header(1, 0x8180, 1, 0) + std::string("\x05"
                                                                         "ab",
                                                                         3)},
        BadCase{"ReservedLabelType", Question(std::string("\x41"
                                                          "a\x00",
                                                          3))},
        BadCase{"NameLongerThan255",
                Question(WireName(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(63, 'd')))},
        BadCase{"LabelOf64", Question(WireName(std::string(64, 'a')))},
        BadCase{"AddressOfFiveBytes", Response(1, "a", {Record{"a", 1, U32(1) + "x"}})},
        BadCase{"DataLongerThanTheDatagram", Header(1, 0x8180, 0, 1) + WireName("a") + U16(1) +
                                                 U16(1) + U32(1) + U16(40) + U32(1)},
        BadCase{"CountsFarBeyondTheData", Header(1, 0x8180, 0xFFFF, 0xFFFF) + WireName("a")},
        BadCase{"NameInDataRunsPastItsLength", Response(1, "a",
                                                        {Record{"a", 5,
                                                                std::string("\x01"
                                                                            "b",
                                                                            2)}})},
        BadCase{"ShortHeader", std::string("\x00\x01\x81\x80\x00", 5)}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.title); });

TEST(DNSMessageTest, PointerChainsAreBoundedInHops) {
    // Byte 0 is the root; every later pair points at the pair before it.
    auto chain = [](int hops, size_t* last) {
        std::string bytes(1, '\0');
        size_t previous = 0;
        for (int i = 0; i < hops; ++i) {
            *last = bytes.size();
            // A pointer is two bytes: the top two bits set, then the 14-bit offset of the pair
            // before it.
            bytes += static_cast<char>(0xC0 | previous >> 8);
            bytes += static_cast<char>(previous & 0xFF);
            previous = *last;
        }
        return bytes;
    };
    size_t last = 0;
    // Exactly kMaxPointerHops pointers still decode, to the root's empty name.
    std::string ok = chain(DNSPacket::kMaxPointerHops, &last);
    DNSPacket within(reinterpret_cast<const uint8_t*>(ok.data()), ok.size());
    within.Seek(last);
    std::string name = "x";
    EXPECT_TRUE(within.ReadName(&name));
    EXPECT_EQ(name, "");
    // Reading resumes just after the first pointer, not where the pointers led.
    EXPECT_EQ(within.Position(), last + 2);

    std::string bad = chain(DNSPacket::kMaxPointerHops + 1, &last);
    DNSPacket beyond(reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
    beyond.Seek(last);
    // One hop more than the limit is refused.
    EXPECT_FALSE(beyond.ReadName(&name));
}

TEST(DNSMessageTest, ADotOrBinaryInsideALabelCannotPassForAnotherName) {
    std::string bytes =
        Question(std::string("\x03"
                             "a.b\x02"
                             "c\x01\x00",
                             9));
    DNSMessage m;
    ASSERT_TRUE(Parse(bytes, &m));
    // A dot or byte 1 inside a label comes out as a decimal escape, so the label "a.b" cannot read
    // as the two labels a and b.
    EXPECT_EQ(m.questions[0].name, "a\\046b.c\\001");
}

// The records use types 15, 6, 16, 13, 14 and an unknown 99; the casts below show each number maps
// to its class, and the unknown type keeps its raw bytes in data.
TEST(DNSMessageTest, DecodesTheRecordTypesItKnows) {
    std::string soa = WireName("ns.example") + WireName("admin.example") + U32(1) + U32(2) +
                      U32(3) + U32(4) + U32(5);
    std::string bytes = Response(
        1, "example",
        {Record{"example", 15, U16(10) + WireName("mail.example")}, Record{"example", 6, soa},
         Record{"example", 16,
                std::string("\x02"
                            "hi\x03"
                            "you",
                            7)},
         Record{"example", 13,
                std::string("\x03"
                            "cpu\x02"
                            "os",
                            7)},
         Record{"example", 14, WireName("r.example") + WireName("e.x")},
         Record{"example", 99, "opaque"}});
    DNSMessage m;
    ASSERT_TRUE(Parse(bytes, &m));
    ASSERT_EQ(m.answers.size(), 6u);
    auto* mx = dynamic_cast<DNSRecordMX*>(m.answers[0].get());
    ASSERT_NE(mx, nullptr);
    EXPECT_EQ(mx->preference, 10);
    EXPECT_EQ(mx->exchange, "mail.example");
    auto* s = dynamic_cast<DNSRecordSOA*>(m.answers[1].get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->mailbox, "admin.example");
    EXPECT_EQ(s->minimum, 5u);
    auto* txt = dynamic_cast<DNSRecordTXT*>(m.answers[2].get());
    ASSERT_NE(txt, nullptr);
    EXPECT_EQ(txt->texts, (std::vector<std::string>{"hi", "you"}));
    auto* hinfo = dynamic_cast<DNSRecordHINFO*>(m.answers[3].get());
    ASSERT_NE(hinfo, nullptr);
    EXPECT_EQ(hinfo->os, "os");
    auto* minfo = dynamic_cast<DNSRecordMINFO*>(m.answers[4].get());
    ASSERT_NE(minfo, nullptr);
    EXPECT_EQ(minfo->errors, "e.x");
    EXPECT_EQ(m.answers[5]->data, "opaque");
}

TEST(DNSMessageTest, EncodedQueryReadsBack) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(DNSMessage::EncodeQuery(0xBEEF, DNSMessage::kFlagRecursionDesired,
                                        DNSQuestionMessage("server.example.", 1), &bytes));
    DNSMessage m;
    ASSERT_TRUE(m.Parse(bytes.data(), bytes.size()));
    EXPECT_EQ(m.id, 0xBEEF);
    // Only the recursion-desired bit is set, so the message reads back as a query.
    EXPECT_EQ(m.flags, 0x0100);
    EXPECT_FALSE(m.IsResponse());
    ASSERT_EQ(m.questions.size(), 1u);
    // The trailing dot of the asked name does not survive the round trip.
    EXPECT_EQ(m.questions[0].name, "server.example");
    EXPECT_EQ(m.questions[0].qclass, 1);
}

TEST(DNSMessageTest, NamesThatCannotBeSentAreRefused) {
    std::vector<uint8_t> bytes;
    for (const std::string& name :
         {std::string("a..b"), std::string(64, 'a') + ".b", std::string(".a")}) {
        EXPECT_FALSE(DNSMessage::EncodeQuery(1, 0, DNSQuestionMessage(name, 1), &bytes)) << name;
    }
}

}  // namespace
