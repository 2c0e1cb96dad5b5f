/*
 * Tests DNSHostCache against a hosts file in a fresh temporary directory. One test checks which
 * names resolve from a file with comments, bad addresses, invalid names, a case-variant duplicate
 * and an over-long line. The other rewrites and then deletes the file between lookups to show each
 * change is seen.
 */
#include "common/runtime/DNSHostCache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace {

class DNSHostCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char scratch[] = "/tmp/hostcache.XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr);
        dir_ = scratch;
        path_ = dir_ + "/hosts";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void Write(const std::string& text) {
        // The temporary stream is flushed and closed at the end of this statement, before the
        // rename.
        std::ofstream(path_ + ".new") << text;
        rename((path_ + ".new").c_str(), path_.c_str());
    }
    std::string dir_;
    std::string path_;
};

TEST_F(DNSHostCacheTest, LinesCommentsAndNames) {
    Write(
        "# a comment line\n"
        "10.0.0.1 alpha a1 # trailing comment\n"
        "  10.0.0.2\tbeta\t\tb2 bad!name b3\n"
        "not-an-address gamma\n"
        "10.0.0.3\n"
        "10.0.0.4 ALPHA\n" +
        std::string(20000, 'x') + " 10.0.0.9 hidden\n" + "10.0.0.5 after-long-line\n");
    DNSHostCache cache(path_);
    struct Case {
        const char* name;
        bool found;
        uint32_t address;
        const char* canonical;
    };
    for (Case c :
         {Case{"alpha", true, 0x0A000001u, "alpha"}, Case{"A1", true, 0x0A000001u, "alpha"},
          Case{"b3", true, 0x0A000002u, "beta"}, Case{"bad!name", false, 0, ""},
          Case{"gamma", false, 0, ""}, Case{"hidden", false, 0, ""},
          Case{"after-long-line", true, 0x0A000005u, "after-long-line"}}) {
        DNSHostInfo host;
        ASSERT_EQ(cache.Lookup(c.name, &host), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(host.Addresses(), std::vector<uint32_t>{c.address}) << c.name;
            EXPECT_EQ(host.Name(), c.canonical) << c.name;
        }
    }
    DNSHostInfo beta;
    ASSERT_TRUE(cache.Lookup("beta", &beta));
    // The invalid word between b2 and b3 is skipped, not kept as an alias.
    EXPECT_EQ(beta.Aliases(), (std::vector<std::string>{"b2", "b3"}));
}

TEST_F(DNSHostCacheTest, FollowsTheFileAsItChangesAndGoes) {
    DNSHostCache cache(path_);
    DNSHostInfo host;
    // No file exists yet, so stat fails and the cache is empty.
    EXPECT_FALSE(cache.Lookup("box", &host));
    Write("10.0.0.1 box\n");
    ASSERT_TRUE(cache.Lookup("box", &host));
    EXPECT_EQ(host.Addresses(), std::vector<uint32_t>{0x0A000001u});
    Write("10.0.0.2 box\n");
    ASSERT_TRUE(cache.Lookup("box", &host));
    EXPECT_EQ(host.Addresses(), std::vector<uint32_t>{0x0A000002u});
    unlink(path_.c_str());
    // After unlink, stat fails and the reload leaves no entries.
    EXPECT_FALSE(cache.Lookup("box", &host));
}

}  // namespace
