/*
 * Tests DNSConnection on a real event loop: SocketTest supplies `group_` and `manager_`, a manual
 * clock drives the timers, and three FakeServer name servers on loopback addresses receive queries
 * and are answered by hand. Each test gets its own resolv.conf and hosts file in a scratch
 * directory, and WriteFile replaces them to change the resolver's inputs in the middle of a test.
 * Resends, give-up and rereading the configuration wait on the clock and are stepped with Advance,
 * while replies and local answers need only Passes. The DNSSocketTest cases go end to end through
 * LinuxSocket::ConnectAsync, which hands names to the started resolver.
 */
#include "common/runtime/DNSConnection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "common/runtime/ClockSource.h"
#include "common/runtime/DNSTestSupport.h"
#include "common/runtime/LinuxSocket.h"
#include "common/runtime/SocketTestSupport.h"
#include "common/runtime/UDPSocketFactory.h"

using namespace dnstest;
using namespace sockettest;

namespace {

// One callback as seen by the client, copied out of the hostent so it can be checked after
// OnResolved returns; `hadMessage` tells a name-server answer from a local one.
struct Result {
    int status;
    int cookie;
    std::string name;
    std::vector<std::string> aliases;
    std::vector<uint32_t> addresses;  // host order
    bool hadMessage;
};

struct RecordingResolverClient : DNSClient {
    // Walks both null-terminated hostent arrays; each address entry is four bytes, so memcpy reads
    // it without assuming alignment, and ntohl puts it in host order to compare with constants
    // such as 0x0A010203 for 10.1.2.3.
    void OnResolved(int status, const DNSMessage* message, const hostent* host,
                    int cookie) override {
        Result r{status, cookie, "", {}, {}, message != nullptr};
        if (host != nullptr) {
            r.name = host->h_name;
            for (char** a = host->h_aliases; *a != nullptr; ++a) {
                r.aliases.push_back(*a);
            }
            for (char** a = host->h_addr_list; *a != nullptr; ++a) {
                uint32_t n;
                memcpy(&n, *a, sizeof n);
                r.addresses.push_back(ntohl(n));
            }
        }
        results.push_back(r);
    }
    std::vector<Result> results;
};

class DNSConnectionTest : public SocketTest {
  public:
    // Public so that the forgery lambdas, which get only a DNSConnectionTest pointer, can reach
    // the servers.
    FakeServer& Server(int i) { return *servers_[static_cast<size_t>(i)]; }

  protected:
    // Installs the manual clock before the resolver is built, so every timer it schedules uses the
    // test's time.
    void SetUp() override {
        SocketTest::SetUp();
        ClockSource::Install(&clock_);
        char scratch[] = "/tmp/dnsconnection.XXXXXX";
        ASSERT_NE(mkdtemp(scratch), nullptr);
        dir_ = scratch;
        // Three servers at one port on three loopback addresses, since the
        // resolver asks every server at the same port.
        for (int attempt = 0; attempt < 20; ++attempt) {
            servers_.clear();
            servers_.push_back(std::make_unique<FakeServer>(1, 0));
            uint16_t port = servers_[0]->Port();
            servers_.push_back(std::make_unique<FakeServer>(2, port));
            servers_.push_back(std::make_unique<FakeServer>(3, port));
            if (servers_[1]->Ok() && servers_[2]->Ok()) {
                break;
            }
        }
        ASSERT_TRUE(servers_[2]->Ok());
        // Lists the servers in index order, so the resolver's first, second and third server are
        // Server(0), Server(1) and Server(2), which the rotation tests depend on.
        WriteFile("resolv.conf",
                  "# test servers\nnameserver 127.0.0.1\nnameserver 127.0.0.2\n"
                  "nameserver 127.0.0.3\n");
        WriteFile("hosts", "");
        // The fake servers' port replaces 53 for every name server, since one port is shared by
        // all three.
        resolver_ = std::make_unique<DNSConnection>(&group_, &manager_, dir_ + "/resolv.conf",
                                                    dir_ + "/hosts", servers_[0]->Port());
        resolver_->Start(&factory_);
        // Lets the first reading of the configuration, which Start only schedules, take place
        // before any test queries.
        Passes();
    }
    void TearDown() override {
        if (resolver_) {
            // Stop undoes SetUp's Start; with no other Start left, Active must be null again,
            // which also shows that tests restarting the resolver kept their Starts balanced.
            resolver_->Stop();
            EXPECT_EQ(DNSConnection::Active(), nullptr);
            resolver_.reset();
        }
        servers_.clear();
        ClockSource::Install(nullptr);
        for (const char* f : {"resolv.conf", "hosts"}) {
            unlink((dir_ + "/" + f).c_str());
        }
        rmdir(dir_.c_str());
        SocketTest::TearDown();
    }

    void WriteFile(const std::string& name, const std::string& text) {
        // Written aside and renamed, so that each version is a new file.
        std::string path = dir_ + "/" + name;
        // The temporary `ofstream` is flushed and closed at the end of this statement, before
        // rename replaces the file.
        std::ofstream(path + ".new") << text;
        rename((path + ".new").c_str(), path.c_str());
    }
    // A few loop passes: timers due by the manual clock fire, datagrams
    // that have arrived are read.
    void Passes(int count = 5) {
        for (int i = 0; i < count; ++i) {
            // Each poll waits at most briefly, so five passes give timers and datagrams time to be
            // handled without the clock moving.
            manager_.Poll(2);
        }
    }
    void Advance(uint32_t ms) {
        clock_.Advance(ms);
        Passes();
    }
    bool Nothing(int server) {
        // True when the server gets nothing within 20 ms, used to show that no message (or no
        // resend) was sent.
        Query q;
        return !Server(server).Receive(&q, 20);
    }
    // Asks for `name`, and takes the message the first server gets.
    Query Ask(const std::string& name, RecordingResolverClient* client, int cookie = 0) {
        // Type 1 is an A query; 1 means the answer will come later through the client.
        EXPECT_EQ(resolver_->Query(name.c_str(), 1, client, cookie), 1);
        Query q;
        EXPECT_TRUE(Server(0).Receive(&q, 2000)) << name;
        return q;
    }
    // Waits in real time for `count` callbacks, since delivery always happens on a later loop pass
    // and never inside Query.
    bool Resolved(RecordingResolverClient& client, size_t count = 1) {
        return RunUntil([&] { return client.results.size() >= count; }, 2000);
    }

    ManualClock clock_{1000};
    UDPSocketFactory factory_;
    std::string dir_;
    std::vector<std::unique_ptr<FakeServer>> servers_;
    std::unique_ptr<DNSConnection> resolver_;
    RecordingResolverClient client_;
};

TEST_F(DNSConnectionTest, DottedQuadIsAnsweredOnALaterPassWithoutTraffic) {
    // The spaces around the quad must be ignored; cookie 9 must come back unchanged in the
    // callback.
    ASSERT_EQ(resolver_->Query(" 10.1.2.3 ", 1, &client_, 9), 1);
    EXPECT_TRUE(client_.results.empty()) << "never called from inside Query";
    ASSERT_TRUE(Resolved(client_));
    EXPECT_EQ(client_.results[0].status, 0);
    EXPECT_EQ(client_.results[0].cookie, 9);
    EXPECT_EQ(client_.results[0].addresses, std::vector<uint32_t>{0x0A010203u});
    EXPECT_FALSE(client_.results[0].hadMessage);
    // A dotted quad is answered from the address itself, so no datagram reaches any server.
    EXPECT_TRUE(Nothing(0));
}

TEST_F(DNSConnectionTest, HostsFileAnswersWithoutRegardToCaseAndFollowsEdits) {
    WriteFile("hosts",
              "# local names\n10.0.0.5\tBox box-alias   # the box\n10.0.0.6 other\n"
              "10.0.0.9 box-alias\n");
    ASSERT_EQ(resolver_->Query("BOX-ALIAS", 1, &client_, 0), 1);
    ASSERT_TRUE(Resolved(client_));
    EXPECT_EQ(client_.results[0].status, 0);
    EXPECT_EQ(client_.results[0].name, "Box");
    EXPECT_EQ(client_.results[0].aliases, std::vector<std::string>{"box-alias"});
    EXPECT_EQ(client_.results[0].addresses, std::vector<uint32_t>{0x0A000005u});

    // The clock is not advanced, so the edited hosts file must already be seen by the very next
    // query.
    WriteFile("hosts", "10.0.0.7 box-alias\n");
    ASSERT_EQ(resolver_->Query("box-alias", 1, &client_, 0), 1);
    ASSERT_TRUE(Resolved(client_, 2));
    EXPECT_EQ(client_.results[1].addresses, std::vector<uint32_t>{0x0A000007u});
    EXPECT_TRUE(Nothing(0));
}

TEST_F(DNSConnectionTest, SystemResolverIsAskedOnlyWhenSwitchedOn) {
    hostent entry;
    hostent* system = nullptr;
    char scratch[8192];
    int herr = 0;
    // The expected address comes from the system resolver itself; the test is skipped where it has
    // no IPv4 entry for localhost.
    if (gethostbyname_r("localhost", &entry, scratch, sizeof scratch, &system, &herr) != 0 ||
        system == nullptr || system->h_addrtype != AF_INET) {
        GTEST_SKIP() << "the system does not know localhost";
    }
    uint32_t expected;
    memcpy(&expected, system->h_addr_list[0], sizeof expected);
    // With the system resolver off, even localhost goes to the name servers.
    Query q = Ask("localhost", &client_);
    EXPECT_EQ(q.name, "localhost");

    RecordingResolverClient other;
    // Stop drops the pending localhost query without a callback, and the next Start is a first
    // Start again, so it takes the new `useGethostbyname` flag.
    resolver_->Stop();
    resolver_->Start(&factory_, true);
    ASSERT_EQ(resolver_->Query("localhost", 1, &other, 0), 1);
    ASSERT_TRUE(Resolved(other));
    EXPECT_EQ(other.results[0].status, 0);
    EXPECT_EQ(other.results[0].addresses, std::vector<uint32_t>{ntohl(expected)});
    // The answer came from gethostbyname, so no datagram reached server 0.
    EXPECT_TRUE(Nothing(0));
}

TEST_F(DNSConnectionTest, WithoutNameServersAQueryFailsAtOnce) {
    // A configuration with no nameserver line; the query is refused right after the rewrite
    // without advancing the clock, and neither a callback nor a pending entry is left behind.
    WriteFile("resolv.conf", "search example\n");
    EXPECT_EQ(resolver_->Query("unknown.example", 1, &client_, 0), IPERR_UNSUPPORTED);
    Passes();
    EXPECT_TRUE(client_.results.empty());
    EXPECT_EQ(resolver_->PendingCount(), 0u);
}

TEST_F(DNSConnectionTest, TwoClientsAskingTheSameNameShareOneMessage) {
    RecordingResolverClient other;
    Query q = Ask("srv.example", &client_, 1);
    // The second client joins the query already in flight rather than starting another message;
    // each keeps its own cookie.
    ASSERT_EQ(resolver_->Query("srv.example", 1, &other, 2), 1);
    // Standard DNS values: flags 0x0100 sets only recursion desired, and type 1 and class 1 are A
    // and IN.
    EXPECT_EQ(q.flags, 0x0100);
    EXPECT_EQ(q.type, 1);
    EXPECT_EQ(q.qclass, 1);
    Server(0).Reply(q, Response(q.id, "srv.example", {A("srv.example", 0xC0000207)}));
    ASSERT_TRUE(Resolved(client_));
    ASSERT_TRUE(Resolved(other));
    EXPECT_EQ(client_.results[0].cookie, 1);
    EXPECT_EQ(other.results[0].cookie, 2);
    for (RecordingResolverClient* c : {&client_, &other}) {
        EXPECT_EQ(c->results[0].status, 0);
        EXPECT_EQ(c->results[0].name, "srv.example");
        EXPECT_EQ(c->results[0].addresses, std::vector<uint32_t>{0xC0000207u});
        EXPECT_TRUE(c->results[0].hadMessage);
    }
    // One reply finishes both clients, and neither server saw a second message.
    EXPECT_TRUE(Nothing(0));
    EXPECT_TRUE(Nothing(1));
}

struct SearchCase {
    const char* title;
    std::string name;
    std::vector<std::string> candidates;
    // DNS response codes: 0 answered, 2 server failure, 3 name error.
    std::vector<int> codes;  // the answer to each candidate
    int status;
};

class DNSSearchTest : public DNSConnectionTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(DNSSearchTest, CandidatesInOrder) {
    const SearchCase& c = GetParam();
    // A single server and two search domains, so every candidate goes to Server(0) and the order
    // of candidates is all that varies.
    WriteFile("resolv.conf", "nameserver 127.0.0.1\nsearch a b\n");
    ASSERT_EQ(resolver_->Query(c.name.c_str(), 1, &client_, 0), 1);
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < c.candidates.size(); ++i) {
        Query q;
        ASSERT_TRUE(Server(0).Receive(&q, 2000)) << i;
        EXPECT_EQ(q.name, c.candidates[i]);
        ports.push_back(ntohs(q.from.sin_port));
        int code = c.codes[i];
        // A code of 0 answers with an A record for whichever candidate was asked; any other code
        // answers with no records.
        Server(0).Reply(q, Response(q.id, q.name,
                                    code == 0 ? std::vector<Record>{A(q.name, 0x0A000001)}
                                              : std::vector<Record>{},
                                    code));
        Passes();
    }
    ASSERT_TRUE(Resolved(client_));
    EXPECT_EQ(client_.results[0].status, c.status);
    EXPECT_TRUE(Nothing(0));
    // Each candidate leaves from a port of its own.
    for (size_t i = 1; i < ports.size(); ++i) {
        EXPECT_NE(ports[i], ports[i - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DNSSearchTest,
    ::testing::Values(SearchCase{"DotlessNameOnlyWithTheDomains", "x", {"x.a", "x.b"}, {3, 3}, 2},
                      SearchCase{
                          "DottedNameAloneFirst", "x.y", {"x.y", "x.y.a", "x.y.b"}, {3, 3, 3}, 2},
                      SearchCase{"ServerFailureMovesOnAsWell", "x", {"x.a", "x.b"}, {2, 3}, 2},
                      SearchCase{"SecondCandidateFound", "x", {"x.a", "x.b"}, {3, 0}, 0}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.title); });

TEST_F(DNSConnectionTest, SilentServersGetTheMessageInTurnEveryFiveSecondsThenStatus3) {
    // The message leaves at clock time 1000. At 5500 only 4500 ms have passed, under
    // kResendAfterMs (4999), so Server(1) still hears nothing.
    Query first = Ask("quiet.example", &client_);
    Advance(4500);
    EXPECT_TRUE(Nothing(1));
    // At 6000, 5000 ms have passed, so the same message goes to the next server: the same id and
    // the same source port, since the socket is kept.
    Advance(500);
    Query second;
    ASSERT_TRUE(Server(1).Receive(&second, 2000));
    EXPECT_EQ(second.id, first.id);
    EXPECT_EQ(second.name, "quiet.example");
    EXPECT_EQ(second.from.sin_port, first.from.sin_port);
    // At 11000 it goes to the third server; at 16000 the query is 15000 ms old, past
    // kGiveUpAfterMs (14999), and ends with status 3.
    Advance(5000);
    Query third;
    ASSERT_TRUE(Server(2).Receive(&third, 2000));
    EXPECT_EQ(third.id, first.id);
    EXPECT_TRUE(client_.results.empty());
    Advance(5000);
    ASSERT_TRUE(Resolved(client_));
    EXPECT_EQ(client_.results[0].status, 3);
    EXPECT_TRUE(Nothing(0));
    EXPECT_EQ(resolver_->PendingCount(), 0u);
}

class DNSRefusalTest : public DNSConnectionTest, public ::testing::WithParamInterface<int> {};

TEST_P(DNSRefusalTest, NextServerAtOnceAndStatus3WhenAllRefuse) {
    int code = GetParam();
    Query q = Ask("no.example", &client_);
    // Each refusal moves the message straight to the next server with no clock step; after all
    // three servers refuse, the client gets status 3 and no addresses.
    for (int server = 0; server < 3; ++server) {
        if (server > 0) {
            ASSERT_TRUE(Server(server).Receive(&q, 2000)) << "no clock needed: " << server;
        }
        EXPECT_TRUE(client_.results.empty());
        Server(server).Reply(q, Response(q.id, q.name, {}, code));
        Passes();
    }
    ASSERT_TRUE(Resolved(client_));
    EXPECT_EQ(client_.results[0].status, 3);
    EXPECT_TRUE(client_.results[0].addresses.empty());
}

TEST_P(DNSRefusalTest, AnotherServerMayStillAnswer) {
    Query q = Ask("no.example", &client_);
    // A refusal from one server does not end the query: the next server's answer is still
    // delivered.
    Server(0).Reply(q, Response(q.id, q.name, {}, GetParam()));
    Passes();
    ASSERT_TRUE(Server(1).Receive(&q, 2000));
    Server(1).Reply(q, Response(q.id, q.name, {A(q.name, 0x0A000002)}));
    ASSERT_TRUE(Resolved(client_));
    EXPECT_EQ(client_.results[0].status, 0);
    EXPECT_EQ(client_.results[0].addresses, std::vector<uint32_t>{0x0A000002u});
}

// Response codes 1, 4 and 5 are the standard format error, not implemented and refused.
INSTANTIATE_TEST_SUITE_P(Codes, DNSRefusalTest, ::testing::Values(1, 4, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                             switch (info.param) {
                                 case 1:
                                     return std::string("FormatError");
                                 case 4:
                                     return std::string("NotImplemented");
                                 default:
                                     return std::string("Refused");
                             }
                         });

struct Forgery {
    const char* title;
    std::function<void(DNSConnectionTest*, const Query&)> send;
};

constexpr uint32_t kForged = 0x06060606u;
constexpr uint32_t kGenuine = 0x0A0A0A0Au;

class DNSForgeryTest : public DNSConnectionTest, public ::testing::WithParamInterface<Forgery> {};

// Each variant sends something that must not be accepted: no callback, the query still pending,
// and the real answer from Server(0) still delivered afterwards.
TEST_P(DNSForgeryTest, IgnoredAndTheGenuineAnswerStillCounts) {
    Query q = Ask("bank.example", &client_);
    GetParam().send(this, q);
    Passes();
    EXPECT_TRUE(client_.results.empty());
    EXPECT_EQ(resolver_->PendingCount(), 1u);
    Server(0).Reply(q, Response(q.id, q.name, {A(q.name, kGenuine)}));
    ASSERT_TRUE(Resolved(client_));
    EXPECT_EQ(client_.results[0].status, 0);
    EXPECT_EQ(client_.results[0].addresses, std::vector<uint32_t>{kGenuine});
}

std::string Forged(const Query& q) {
    return Response(q.id, q.name, {A(q.name, kForged)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DNSForgeryTest,
    ::testing::Values(
        Forgery{"WrongId",
                [](DNSConnectionTest* t, const Query& q) {
                    t->Server(0).Reply(
                        q, Response(static_cast<uint16_t>(q.id + 1), q.name, {A(q.name, kForged)}));
                }},
        Forgery{"WrongName",
                [](DNSConnectionTest* t, const Query& q) {
                    t->Server(0).Reply(
                        q, Response(q.id, "evil.example", {A("bank.example", kForged)}));
                }},
        Forgery{"WrongType",
                [](DNSConnectionTest* t, const Query& q) {
                    // 28 is the standard AAAA type, not the A type asked for.
                    t->Server(0).Reply(q, Response(q.id, q.name, {A(q.name, kForged)}, 0, 28));
                }},
        Forgery{"NoResponseBit",
                [](DNSConnectionTest* t, const Query& q) {
                    std::string b = Forged(q);
                    // Byte 2 is the first flag byte; 0x01 keeps recursion desired but clears the
                    // response bit.
                    b[2] = 0x01;
                    t->Server(0).Reply(q, b);
                }},
        Forgery{"FromAnotherPort",
                [](DNSConnectionTest* t, const Query& q) {
                    // Right server address, wrong source port.
                    t->Server(0).ReplyFromOtherPort(q, Forged(q));
                }},
        Forgery{"FromAServerNotAsked",
                [](DNSConnectionTest* t, const Query& q) { t->Server(1).Reply(q, Forged(q)); }},
        Forgery{"CutShort",
                [](DNSConnectionTest* t, const Query& q) {
                    std::string b = Forged(q);
                    // The answer's last two bytes, part of the address, are cut off.
                    t->Server(0).Reply(q, b.substr(0, b.size() - 2));
                }},
        Forgery{"TruncationFlag",
                [](DNSConnectionTest* t, const Query& q) {
                    std::string b = Forged(q);
                    // Sets the standard truncation bit in the first flag byte.
                    b[2] = static_cast<char>(b[2] | 0x02);
                    t->Server(0).Reply(q, b);
                }},
        Forgery{"PointerLoop",
                [](DNSConnectionTest* t, const Query& q) {
                    // The answer's owner name points at itself.
                    std::string b = Header(q.id, 0x8180, 1, 1) + WireName(q.name) + U16(1) + U16(1);
                    b += std::string("\xC0", 1) + static_cast<char>(b.size()) + U16(1) + U16(1) +
                         U32(1) + U16(4) + U32(kForged);
                    t->Server(0).Reply(q, b);
                }}),
    [](const ::testing::TestParamInfo<Forgery>& info) { return std::string(info.param.title); });

TEST_F(DNSConnectionTest, AddressesOnlyFromTheNameAskedOrItsAliasChain) {
    Query q = Ask("srv.example", &client_);
    // The records are out of order, and every one that must not count carries kForged, so any leak
    // would show in `addresses`: the CNAMEs are followed from srv.example through mid.example to
    // end.example, and only end.example's genuine A record is taken.
    Server(0).Reply(
        q, Response(q.id, q.name,
                    {A("other.example", kForged), Cname("mid.example", "end.example"),
                     Cname("srv.example", "mid.example"), A("end.example", kGenuine),
                     Record{"end.example", 1, U32(kForged), 3}, A("unrelated.example", kForged)}));
    ASSERT_TRUE(Resolved(client_));
    EXPECT_EQ(client_.results[0].status, 0);
    EXPECT_EQ(client_.results[0].name, "srv.example");
    EXPECT_EQ(client_.results[0].addresses, std::vector<uint32_t>{kGenuine});
    // The aliases are the names walked on the way to end.example, in chain order.
    EXPECT_EQ(client_.results[0].aliases, (std::vector<std::string>{"srv.example", "mid.example"}));
}

TEST_F(DNSConnectionTest, ResolverConfigurationChangeTakesEffectWithinFiveSeconds) {
    EXPECT_EQ(resolver_->NameServers().size(), 3u);
    // Renaming creates a new file; the resolver reads it on its kResolvConfMs (5000 ms) timer, so
    // at 4000 ms the old three servers still stand.
    WriteFile("resolv.conf", "nameserver 127.0.0.2\nsearch q r s\n");
    Advance(4000);
    EXPECT_EQ(resolver_->NameServers().size(), 3u);
    Advance(1000);
    EXPECT_EQ(resolver_->NameServers(), std::vector<uint32_t>{0x7F000002u});
    EXPECT_EQ(resolver_->SearchDomains(), (std::vector<std::string>{"q", "r", "s"}));
    ASSERT_EQ(resolver_->Query("moved.example", 1, &client_, 0), 1);
    Query q;
    EXPECT_TRUE(Server(1).Receive(&q, 2000));
    EXPECT_TRUE(Nothing(0));
}

TEST_F(DNSConnectionTest, CancelledClientsAreNotCalledBack) {
    RecordingResolverClient other;
    Query q = Ask("srv.example", &client_);
    ASSERT_EQ(resolver_->Query("srv.example", 1, &other, 0), 1);
    // `client_` is on two queries: one in flight and one local answer waiting for delivery. Cancel
    // must withdraw it from both.
    ASSERT_EQ(resolver_->Query("10.0.0.1", 1, &client_, 0), 1);
    resolver_->Cancel(&client_);
    Server(0).Reply(q, Response(q.id, q.name, {A(q.name, kGenuine)}));
    ASSERT_TRUE(Resolved(other));
    // The extra passes give the dotted-quad answer its chance to arrive, which would show as a
    // result for `client_`.
    Passes();
    EXPECT_TRUE(client_.results.empty());

    // A query whose only client goes is dropped, its answer unheard.
    q = Ask("gone.example", &client_);
    // With its only client gone, the query is dropped at once; its reply arrives at a socket no
    // longer listened to, and 20 s, past the give-up time, passes without a callback.
    resolver_->Cancel(&client_);
    Passes();
    EXPECT_EQ(resolver_->PendingCount(), 0u);
    Server(0).Reply(q, Response(q.id, q.name, {A(q.name, kGenuine)}));
    Advance(20000);
    EXPECT_TRUE(client_.results.empty());
}

// The end-to-end road: a socket given a host name connects, through the
// resolver and a name server, to the listener the name stands for.
class DNSSocketTest : public DNSConnectionTest {
  protected:
    void TearDown() override {
        if (listenFd_ >= 0) {
            close(listenFd_);
        }
        DNSConnectionTest::TearDown();
    }
    int listenFd_ = -1;
    uint16_t listenPort_ = 0;
};

TEST_F(DNSSocketTest, SocketConnectsByHostNameAndNotesTheAddress) {
    // A listener that only a correct resolution will reach.
    listenFd_ = RawListener(&listenPort_);
    RecordingClient tcp;
    LinuxSocket socket(&manager_, &tcp);
    ASSERT_EQ(socket.ConnectAsync("server.test", listenPort_), 0);
    // The socket waits in STATE_RESOLVING until the resolver answers through a later loop pass.
    EXPECT_EQ(socket.GetState(), LinuxSocket::STATE_RESOLVING);
    Query q;
    ASSERT_TRUE(Server(0).Receive(&q, 2000));
    EXPECT_EQ(q.name, "server.test");
    Server(0).Reply(q, Response(q.id, q.name, {A(q.name, kLoopback)}));
    ASSERT_TRUE(RunUntil([&] { return !tcp.connects.empty(); }));
    EXPECT_EQ(tcp.connects, std::vector<int>{0});
    EXPECT_EQ(tcp.connectRemote.address, kLoopback);
    EXPECT_EQ(tcp.connectPort, listenPort_);
    // The socket reports the resolved address through its error text.
    EXPECT_EQ(tcp.errors, std::vector<std::string>{"Resolved server.test to 127.0.0.1"});
    int peer = RawAccept(listenFd_);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(socket.Write("hi", 2), 2);
    EXPECT_EQ(RawRead(peer, 2), "hi");
    close(peer);
}

TEST_F(DNSSocketTest, HostsFileNameConnectsToo) {
    listenFd_ = RawListener(&listenPort_);
    // The hosts file answers, so the socket connects without any message to a name server.
    WriteFile("hosts", "127.0.0.1 device-server\n");
    RecordingClient tcp;
    LinuxSocket socket(&manager_, &tcp);
    ASSERT_EQ(socket.ConnectAsync("device-server", listenPort_), 0);
    ASSERT_TRUE(RunUntil([&] { return !tcp.connects.empty(); }));
    EXPECT_EQ(tcp.connects, std::vector<int>{0});
    EXPECT_TRUE(Nothing(0));
    int peer = RawAccept(listenFd_);
    ASSERT_GE(peer, 0);
    close(peer);
}

TEST_F(DNSSocketTest, UnknownNameEndsTheConnectWithBadAddress) {
    RecordingClient tcp;
    LinuxSocket socket(&manager_, &tcp);
    ASSERT_EQ(socket.ConnectAsync("nowhere", 23), 0);
    Query q;
    ASSERT_TRUE(Server(0).Receive(&q, 2000));
    // Response code 3 (name error) ends the connect with IPERR_BAD_ADDRESS, and no descriptor is
    // opened.
    Server(0).Reply(q, Response(q.id, q.name, {}, 3));
    ASSERT_TRUE(RunUntil([&] { return !tcp.connects.empty(); }));
    EXPECT_EQ(tcp.connects, std::vector<int>{IPERR_BAD_ADDRESS});
    EXPECT_EQ(socket.GetLastError(), 1);
    EXPECT_EQ(socket.GetDescriptor(), -1);
    EXPECT_EQ(tcp.errors, std::vector<std::string>{"Unable to resolve nowhere"});
}

TEST_F(DNSSocketTest, SocketClosedDuringTheLookupHearsNothing) {
    RecordingClient tcp;
    {
        LinuxSocket socket(&manager_, &tcp);
        ASSERT_EQ(socket.ConnectAsync("slow.test", 23), 0);
        Query q;
        ASSERT_TRUE(Server(0).Receive(&q, 2000));
        // Closing the socket cancels its query, so nothing is left pending when the answer
        // arrives.
        socket.Close();
        EXPECT_EQ(resolver_->PendingCount(), 0u);
        Server(0).Reply(q, Response(q.id, q.name, {A(q.name, kLoopback)}));
        Passes();
    }
    // Answered but not yet run on the socket's loop: destroyed in between.
    {
        LinuxSocket socket(&manager_, &tcp);
        ASSERT_EQ(socket.ConnectAsync("answered.test", 23), 0);
        Query q;
        ASSERT_TRUE(Server(0).Receive(&q, 2000));
        Server(0).Reply(q, Response(q.id, q.name, {A(q.name, kLoopback)}));
        // One pass: the resolver reads the answer and hands it over; the
        // socket's own turn would come in the next pass.
        manager_.Poll(1000);
        EXPECT_EQ(resolver_->PendingCount(), 0u);
        EXPECT_EQ(socket.GetState(), LinuxSocket::STATE_RESOLVING);
    }
    Passes();
    Advance(20000);
    EXPECT_TRUE(tcp.connects.empty());
}

TEST_F(DNSSocketTest, SocketOfAnotherLoopGetsTheAnswerOnItsOwnThread) {
    listenFd_ = RawListener(&listenPort_);
    KtTimerGroup portGroup;
    SelectManager portManager(&portGroup);
    RecordingClient tcp;
    std::atomic<bool> connected{false};
    std::atomic<bool> running{true};
    std::thread::id connectThread;
    tcp.onConnect = [&] {
        connectThread = std::this_thread::get_id();
        connected = true;
    };
    std::unique_ptr<LinuxSocket> socket;
    // Starts at 1, so the check on `started` fails if the port thread never got to ConnectAsync.
    int started = 1;
    // The socket lives on its own loop's thread, which also asks the
    // resolver; the resolver's loop is this thread.
    std::thread port([&] {
        socket = std::make_unique<LinuxSocket>(&portManager, &tcp);
        started = socket->ConnectAsync("threaded.test", listenPort_);
        // The port thread runs its own loop, firing due timers itself, since only the resolver's
        // loop is run by this thread.
        while (running) {
            uint32_t t = portGroup.TimeToNextTimer();
            if (t == 0) {
                portGroup.RunExpiredTimers();
            }
            portManager.Poll(5);
        }
        // The socket is destroyed on the thread that owns its loop before the thread ends.
        socket.reset();
    });
    std::thread::id portThread = port.get_id();
    Query q;
    bool asked = Server(0).Receive(&q, 2000);
    if (asked) {
        Server(0).Reply(q, Response(q.id, q.name, {A(q.name, kLoopback)}));
    }
    // `running` is cleared whether or not the query came, so the join below never hangs.
    bool done = asked && RunUntil([&] { return connected.load(); });
    running = false;
    port.join();
    EXPECT_EQ(started, 0);
    ASSERT_TRUE(done);
    // The answer was read on this thread, yet the connect callback must run on the socket's own
    // thread.
    EXPECT_EQ(connectThread, portThread);
    EXPECT_EQ(tcp.connects, std::vector<int>{0});
    close(RawAccept(listenFd_));
}

// Sockets of another loop that go away while the resolver's thread answers
// them: Cancel must keep every answer away from a socket once it is gone.
TEST_F(DNSSocketTest, SocketsGoingAwayOnAnotherThreadWhileAnswered) {
    // A hosts-file name, so every answer comes through the resolver's delivery timer on this
    // thread while the port thread destroys sockets.
    WriteFile("hosts", "127.0.0.1 box\n");
    uint16_t closedPort;
    // `blocker` is held until the end so that the port stays the one the sockets aim at.
    int blocker = RawClosedPort(&closedPort);
    KtTimerGroup portGroup;
    SelectManager portManager(&portGroup);
    std::atomic<bool> finished{false};
    std::thread port([&] {
        for (int i = 0; i < 300; ++i) {
            RecordingClient tcp;
            LinuxSocket socket(&portManager, &tcp);
            EXPECT_EQ(socket.ConnectAsync("box", closedPort), 0);
            // Some go at once, some after their answer has come.
            for (int k = 0; k < i % 4; ++k) {
                portManager.Poll(1);
            }
        }
        finished = true;
    });
    // Only completion within 30 s and no crash are checked; the outcome of each connect is not.
    bool done = RunUntil([&] { return finished.load(); }, 30000);
    port.join();
    EXPECT_TRUE(done);
    Passes();
    close(blocker);
}

TEST_F(DNSSocketTest, WithoutAStartedResolverANameDoesNotResolve) {
    resolver_->Stop();
    RecordingClient tcp;
    LinuxSocket socket(&manager_, &tcp);
    // With no started resolver, Active is null and ConnectAsync fails at once, without opening a
    // descriptor.
    EXPECT_EQ(socket.ConnectAsync("server.test", 23), IPERR_BAD_ADDRESS);
    EXPECT_EQ(socket.GetDescriptor(), -1);
    // Restarts so that TearDown's Stop has a Start to undo.
    resolver_->Start(&factory_);
}

}  // namespace
