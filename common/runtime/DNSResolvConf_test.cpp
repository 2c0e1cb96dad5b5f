/*
 * Tests ParseLine on sets of lines, then tests Refresh against a real file that is written,
 * replaced by rename and removed.
 */
#include "common/runtime/DNSResolvConf.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace {

struct LinesCase {
    const char* title;
    std::vector<std::string> lines;
    std::vector<uint32_t> servers;
    std::vector<std::string> search;
};

class DNSResolvConfLinesTest : public ::testing::TestWithParam<LinesCase> {};

// The path is never opened, because only ParseLine is called.
TEST_P(DNSResolvConfLinesTest, Parse) {
    DNSResolvConf conf("unused");
    for (const std::string& line : GetParam().lines) {
        conf.ParseLine(line);
    }
    EXPECT_EQ(conf.Servers(), GetParam().servers);
    EXPECT_EQ(conf.SearchDomains(), GetParam().search);
}

std::vector<std::string> ManyServers() {
    std::vector<std::string> lines;
    for (int i = 1; i <= 20; ++i) {
        lines.push_back("nameserver 10.0.0." + std::to_string(i));
    }
    return lines;
}

std::vector<uint32_t> FirstSixteen() {
    std::vector<uint32_t> servers;
    for (uint32_t i = 1; i <= 16; ++i) {
        // 10.0.0.i in host byte order, the form Servers() returns.
        servers.push_back(0x0A000000u | i);
    }
    return servers;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DNSResolvConfLinesTest,
    ::testing::Values(LinesCase{"ServersInFileOrder",
                                {"nameserver 10.0.0.2", "  nameserver\t10.0.0.1  ", ""},
                                {0x0A000002u, 0x0A000001u},
                                {}},
                      LinesCase{"ThreeSearchDomainsInOrder",
                                {"search a.example b c "},
                                {},
                                {"a.example", "b", "c"}},
                      LinesCase{"LaterSearchLineReplaces", {"search a b", "search c"}, {}, {"c"}},
                      LinesCase{"AtMostSixteenServers", ManyServers(), FirstSixteen(), {}},
                      LinesCase{"OtherLinesIgnored",
                                {"# nameserver 10.0.0.1", "domain example", "options ndots:2",
                                 "nameserver 0.0.0.0", "nameserver ::1",
                                 "nameserver 10.0.0.1 # note", "nameserver 10.0.0.256"},
                                {},
                                {}}),
    [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.title); });

TEST(DNSResolvConfTest, RereadOnlyWhenTheFileChangedAndKeptWhenItGoes) {
    char scratch[] = "/tmp/resolvconf.XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    std::string path = std::string(scratch) + "/resolv.conf";
    DNSResolvConf conf(path);
    // The file does not exist yet, so stat fails and nothing is read.
    EXPECT_FALSE(conf.Refresh());
    std::ofstream(path) << "nameserver 10.0.0.1\n";
    EXPECT_TRUE(conf.Refresh());
    // The stamp is unchanged, so the file is not read again.
    EXPECT_FALSE(conf.Refresh());
    EXPECT_EQ(conf.Servers(), std::vector<uint32_t>{0x0A000001u});
    std::ofstream(path + ".new") << "nameserver 10.0.0.2\nnameserver 10.0.0.3\n";
    // Rename gives the path a new inode, so the stamp differs even when the time and size happen
    // to match.
    rename((path + ".new").c_str(), path.c_str());
    EXPECT_TRUE(conf.Refresh());
    EXPECT_EQ(conf.Servers().size(), 2u);
    unlink(path.c_str());
    // Once the file is gone stat fails, and the two servers read last stay in place.
    EXPECT_FALSE(conf.Refresh());
    EXPECT_EQ(conf.Servers().size(), 2u);
    rmdir(scratch);
}

}  // namespace
