// Clusters of node tasks in one process, over real sockets on 127.0.0.1.
#include "harness.hpp"

#include <cerrno>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tavox/core/placement.hpp"
#include "tavox/core/quote.hpp"
#include "tavox/net/deadline.hpp"
#include "tavox/net/endpoint.hpp"
#include "tavox/node/membership/wire.hpp"
#include "tavox/node/replication/wire.hpp"
#include "tavox/node/routing/wire.hpp"

using namespace tavox;
using namespace tavox::test;
using core::node::NodeId;
using core::outcome::Outcome;
namespace wire = node::routing::wire;

namespace {

// Timings short enough for tests, long enough that a loaded machine does not
// take a live node for dead.
Cluster config(std::vector<std::string> seeds = {}) { return on_loopback(std::move(seeds), 3s, 4s); }

const Kind kind{"t", std::nullopt, std::nullopt, 3, false, core::replication::owner::Level::majority};

class Nodes {
public:
    Threads threads;
    std::vector<std::unique_ptr<Started>> nodes;

    ~Nodes() {
        for (auto& n : nodes)
            if (n->running) threads.wait(Running::crash(std::move(*n->running)));
    }

    Started& start(Cluster c, std::vector<Kind> kinds = {kind}, bool member = true,
                   std::shared_ptr<Host> host = nullptr) {
        auto started = std::make_unique<Started>();
        if (host) started->host = host;
        auto r = threads.wait(Running::start(std::move(c), std::move(kinds), started->host, member));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
        if (r) started->running.emplace(std::move(*r));
        nodes.push_back(std::move(started));
        return *nodes.back();
    }

    // n members, the first the seed of the others.
    void cluster(std::size_t n, std::function<void(Cluster&)> adjust = {}) {
        for (std::size_t i = 0; i < n; ++i) {
            auto c = config(i == 0 ? std::vector<std::string>{} : std::vector<std::string>{nodes[0]->address()});
            if (adjust) adjust(c);
            start(std::move(c));
        }
    }

    std::vector<NodeId> ids() const {
        std::vector<NodeId> out;
        for (auto& n : nodes)
            if (n->running) out.push_back(n->node().id());
        return out;
    }

    // Every running node lists every other one, all alive.
    bool settled() const {
        auto all = ids();
        for (auto& n : nodes) {
            if (!n->running) continue;
            auto members = n->node().members();
            if (members.size() != all.size()) return false;
            for (auto& m : members)
                if (m.status != core::membership::table::Status::alive ||
                    std::find(all.begin(), all.end(), m.node) == all.end())
                    return false;
        }
        return true;
    }

    core::node::Target slot(const Started& asker, std::int64_t id) const {
        return core::node::Reply{asker.node().id(), id};
    }
};

std::string key_of(int i) { return "k" + std::to_string(i); }

// The owner the ring of these nodes gives the key, all of them alive.
NodeId ring_owner(const std::vector<NodeId>& ids, const std::string& key) {
    auto ring = core::placement::Ring::build(ids);
    return ring.replicas(core::placement::token("t", key), 3).front();
}

}  // namespace

class NodeCluster : public ::testing::TestWithParam<std::size_t> {};

// The nodes join through one seed, publish the same member list, and place
// every key on the owner an independently built ring names.
TEST_P(NodeCluster, JoinsAndAgreesOnOwners) {
    Nodes c;
    c.cluster(GetParam());
    ASSERT_TRUE(eventually([&] { return c.settled(); }));
    auto ids = c.ids();
    ASSERT_TRUE(eventually([&] {
        for (int k = 0; k < 100; ++k) {
            auto expected = ring_owner(ids, key_of(k));
            for (auto& n : c.nodes) {
                auto placed = c.threads.wait(n->node().placed("t", key_of(k)));
                if (placed.owner != expected || placed.replicas.size() != 3) return false;
            }
        }
        return true;
    }));
}

INSTANTIATE_TEST_SUITE_P(Sizes, NodeCluster, ::testing::Values(3, 7));

// Asks from every node reach the owner's host and settle at the asker with
// their own id; afterwards no node keeps an ask in flight or waiting.
TEST(NodeAsks, SettleAtTheAskerAndLeaveNothingPending) {
    Nodes c;
    c.cluster(3);
    ASSERT_TRUE(eventually([&] { return c.settled(); }));
    auto ids = c.ids();
    std::mt19937 rng(7);
    constexpr int asks = 10'000;
    std::vector<std::pair<std::size_t, std::string>> sent;  // asker, key
    for (int i = 0; i < asks; ++i) {
        auto asker = rng() % c.nodes.size();
        auto key = key_of(int(rng() % 500));
        auto& n = *c.nodes[asker];
        core::bytes::Bytes message{std::uint8_t(i), std::uint8_t(i >> 8)};
        ASSERT_TRUE(n.node().deliver("t", key, message, c.slot(n, i), {}));
        sent.emplace_back(asker, key);
    }
    ASSERT_TRUE(eventually([&] {
        std::size_t settled = 0;
        for (auto& n : c.nodes) settled += n->host->settled_count();
        return settled == asks;
    }));
    for (int i = 0; i < asks; ++i) {
        auto outcome = c.nodes[sent[i].first]->host->settled(i);
        ASSERT_TRUE(outcome);
        core::bytes::Bytes message{std::uint8_t(i), std::uint8_t(i >> 8)};
        EXPECT_EQ(*outcome, Outcome(core::outcome::Value{message})) << i;
    }
    // Every host was handed only keys its node owns.
    for (std::size_t i = 0; i < c.nodes.size(); ++i)
        for (auto& told : c.nodes[i]->host->told()) {
            if (told.what == "hand") {
                EXPECT_EQ(ring_owner(ids, told.key), ids[i]) << told.key;
            }
        }
    ASSERT_TRUE(eventually([&] {
        for (auto& n : c.nodes)
            if (n->node().reach()->pending.load() != 0 || n->node().reach()->waiting.load() != 0) return false;
        return true;
    }));
}

namespace {

// Asks of the first node that the third one takes and never answers.
std::vector<std::pair<std::int64_t, std::string>> held_at_the_third(Nodes& c) {
    auto ids = c.ids();
    auto& asker = *c.nodes[0];
    auto& victim = *c.nodes[2];
    victim.host->silent = true;
    std::vector<std::pair<std::int64_t, std::string>> asked;
    for (int k = 0; asked.size() < 20; ++k)
        if (ring_owner(ids, key_of(k)) == ids[2]) {
            asked.emplace_back(std::int64_t(asked.size()), key_of(k));
            EXPECT_TRUE(asker.node().deliver("t", key_of(k), {}, c.slot(asker, asked.back().first), {}));
        }
    EXPECT_TRUE(eventually([&] { return victim.host->handed.load() == asked.size(); }));
    return asked;
}

// Each ask was forsaken once with the outcome Unreached, and none settled as
// an answer that came.
void forsaken_once(const Host& host, const std::vector<std::pair<std::int64_t, std::string>>& asked) {
    ASSERT_TRUE(eventually([&] { return host.settled_count() == asked.size(); }));
    for (auto& [id, key] : asked) EXPECT_EQ(host.settled(id), Outcome(core::outcome::Unreached{"t", key}));
    std::size_t forsaken = 0, settled = 0;
    for (const auto& t : host.told()) {
        forsaken += t.what == "forsaken";
        settled += t.what == "settle";
    }
    EXPECT_EQ(forsaken, asked.size());
    EXPECT_EQ(settled, 0u);
}

}  // namespace

// Asks waiting at a node that crashed are forsaken, each once, with the
// outcome Unreached: when its connection ends, or at the latest in the flush
// that publishes it dead. They are never settled as answers that came.
TEST(NodeAsks, AtACrashedNodeAreForsakenOnce) {
    Nodes c;
    c.cluster(3);
    ASSERT_TRUE(eventually([&] { return c.settled(); }));
    auto ids = c.ids();
    auto asked = held_at_the_third(c);
    auto& victim = *c.nodes[2];
    c.threads.wait(Running::crash(std::move(*victim.running)));
    victim.running.reset();
    auto& asker = *c.nodes[0];
    forsaken_once(*asker.host, asked);

    auto dead = [&](const Told& t) {
        if (t.what != "members") return false;
        for (auto& m : t.members)
            if (m.node == ids[2]) return m.status == core::membership::table::Status::dead;
        return false;
    };
    ASSERT_TRUE(eventually([&] {
        auto log = asker.host->told();
        return std::find_if(log.begin(), log.end(), dead) != log.end();
    }));
    auto log = asker.host->told();
    for (auto it = std::find_if(log.begin(), log.end(), dead); it != log.end(); ++it)
        EXPECT_NE(it->what, "forsaken");
}

// A node that leaves gracefully is never declared dead: the asks it took and
// did not answer are forsaken once it is gone all the same.
TEST(NodeAsks, AtANodeThatLeftAreForsakenOnce) {
    Nodes c;
    c.cluster(3, [](Cluster& cl) { cl.leave_timeout = 1h; });
    ASSERT_TRUE(eventually([&] { return c.settled(); }));
    auto asked = held_at_the_third(c);
    auto& victim = *c.nodes[2];
    c.threads.wait(Running::leave(std::move(*victim.running)));
    victim.running.reset();
    forsaken_once(*c.nodes[0]->host, asked);
}

// A graceful leave that owes nothing ends without waiting for the leave
// time-out (an hour here).
TEST(NodeLeave, EndsAtOnceWhenNothingIsOwed) {
    Nodes c;
    c.cluster(3, [](Cluster& cl) { cl.leave_timeout = 1h; });
    ASSERT_TRUE(eventually([&] { return c.settled(); }));
    auto& leaver = *c.nodes[2];
    auto leaving = std::async(std::launch::async, [&] { c.threads.wait(Running::leave(std::move(*leaver.running))); });
    auto start = Clock::now();
    ASSERT_EQ(leaving.wait_for(60s), std::future_status::ready);
    std::printf("a graceful leave with nothing owed took %.0f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    leaver.running.reset();
    for (auto& told : leaver.host->told())
        EXPECT_FALSE(told.what == "observe" && std::holds_alternative<node::events::Abandoned>(told.event));
}

TEST(NodeStart, Failures) {
    Nodes c;
    auto& first = c.start(config());
    // The port of a running node is taken.
    auto taken = config();
    taken.bind = first.address();
    auto r = c.threads.wait(Running::start(taken, {kind}, std::make_shared<Host>(), true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "could not listen on " + first.address() + ": Address already in use");
    EXPECT_EQ(r.error().listening.value(), EADDRINUSE);

    // A seed of another cluster refuses the hello.
    auto other = config({first.address()});
    other.name = "other";
    r = c.threads.wait(Running::start(other, {kind}, std::make_shared<Host>(), true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, first.address() + " refused the connection: " +
                                  core::quote::quote(R"(cluster "other" is not "tavox")"));
    EXPECT_FALSE(r.error().listening);

    // A node task that ends before its node joined: its host stops it when
    // a peer first names an actor type (here a seed that never answers the
    // join: it makes itself known as a member, which leaves the node short
    // of the majority its three seeds describe, and sends a replication
    // message, again and again, as nothing orders the two).
    net::endpoint::Config ec;
    ec.bind = "127.0.0.1:0";
    ec.codecs = std::vector<net::compress::Name>{};
    auto seed = std::move(*c.threads.wait(net::endpoint::Endpoint::start(ec)));
    auto host = std::make_shared<Host>();
    host->on_meet = [](const Node& node, const std::string&) { node.ask(node::node::ask::Stop{}); };
    std::atomic<bool> started{false};
    std::thread peer([&] {
        auto done = Clock::now() + 60s;
        std::optional<NodeId> joiner;
        while (!started && Clock::now() < done) {
            while (auto item = seed.try_recv())
                if (*item && (*item)->from) joiner = (*item)->from;
            if (joiner) {
                core::membership::table::Record me{seed.sender().node(), 0, {}, core::membership::table::Status::alive};
                auto hello = node::membership::wire::encode(node::membership::wire::Message{
                    node::membership::wire::Sender{me}, node::membership::wire::Body{node::membership::wire::Ping{}}});
                (void)seed.sender().send(net::pool::Node{*joiner}, "membership", hello);
                core::replication::messages::Prepare prepare{"x", "k", {1, seed.sender().node()}};
                auto bytes = node::replication::wire::encode(core::replication::messages::Request{prepare});
                (void)seed.sender().send(net::pool::Node{*joiner}, "replication", bytes);
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    auto seeded = config({*seed.sender().node().address, "127.0.0.1:1", "127.0.0.1:2"});
    r = c.threads.wait(Running::start(seeded, {kind}, host, true));
    started = true;
    peer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the node stopped before it joined");
    c.threads.wait(seed.close(true));
}

// Hundreds of sockets that connect to a member and never say a word do not
// keep a node out: a new member joins through it and asks reach it, while
// silence alone would end none of those sockets for minutes.
TEST(NodeStart, JoinsPastSilentSockets) {
    constexpr int silent = net::pool::Pool::max_greetings + 44;
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    if (nofile.rlim_cur < 4 * silent) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4 * silent);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
    }
    Nodes c;
    auto seed = config();
    seed.limits.handshake_timeout = std::chrono::minutes(10);
    auto& a = c.start(seed);
    auto address = a.address();
    auto port = std::uint16_t(std::stoi(address.substr(address.rfind(':') + 1)));
    std::vector<int> quiet;
    for (int i = 0; i < silent; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        quiet.push_back(fd);
    }
    // Bounded here, as the test's other waits are: a start waits as long as
    // it takes to join.
    auto b = std::make_unique<Started>();
    auto joined = c.threads.wait(
        net::deadline::within(60s, Running::start(config({address}), {kind}, b->host, true)));
    ASSERT_TRUE(joined && *joined);
    b->running.emplace(std::move(**joined));
    c.nodes.push_back(std::move(b));
    auto& started = *c.nodes.back();
    EXPECT_TRUE(eventually([&] { return c.settled(); }));
    ASSERT_TRUE(started.node().deliver("t", "k", core::bytes::Bytes{1}, c.slot(started, 1), {}));
    EXPECT_TRUE(eventually([&] { return started.host->settled(1).has_value(); }));
    for (int fd : quiet) ::close(fd);
}

// A member advertises the bind host with the port it got, or the address it
// is told to advertise; every start is a new node, at the same address too.
TEST(NodeStart, AdvertisedAddressAndIncarnation) {
    Nodes c;
    auto& bound = c.start(config());
    ASSERT_TRUE(bound.running);
    auto address = bound.address();
    EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
    EXPECT_NE(address, "127.0.0.1:0");
    auto told = config();
    told.advertise = "node-a.example:7000";
    auto& advertising = c.start(told);
    ASSERT_TRUE(advertising.running);
    EXPECT_EQ(advertising.address(), "node-a.example:7000");

    auto first = bound.node().id();
    c.threads.wait(Running::crash(std::move(*bound.running)));
    bound.running.reset();
    auto again = config();
    again.bind = address;
    auto& restarted = c.start(again);
    ASSERT_TRUE(restarted.running);
    EXPECT_EQ(restarted.address(), address);
    EXPECT_NE(restarted.node().id().incarnation, first.incarnation);
}

namespace {

const Kind pinned_kind{"p", std::nullopt, std::nullopt, 1, true, core::replication::owner::Level::majority};

// Keys of "t" the node places on itself, as it sees them now.
std::vector<std::string> owned_by(Nodes& c, const Started& n, std::size_t count) {
    std::vector<std::string> out;
    for (int k = 0; out.size() < count && k < 10'000; ++k) {
        auto placed = c.threads.wait(n.node().placed("t", key_of(k)));
        if (placed.owner == n.node().id()) out.push_back(key_of(k));
    }
    return out;
}

std::optional<Clock::time_point> last_time(const Started& n, const std::function<bool(const Told&)>& which) {
    std::optional<Clock::time_point> at;
    for (auto& t : n.host->told())
        if (which(t)) at = t.at;
    return at;
}

}  // namespace

// A node cut off from the others keeps its keys while its hold stands, then
// lets go of those that are not pinned; when a majority is back it takes up
// again the active keys it owns.
TEST(NodeMinority, ReleasesUnpinnedKeysAfterItsGraceAndAttachesAgain) {
    Nodes c;
    auto adjust = [&](Cluster& cl) { cl.dead_after = 4s; };
    std::vector<Kind> kinds = {kind, pinned_kind};
    for (int i = 0; i < 3; ++i) {
        auto cl = config(i == 0 ? std::vector<std::string>{} : std::vector<std::string>{c.nodes[0]->address()});
        adjust(cl);
        auto host = std::make_shared<Host>();
        host->writes = c.threads.executor();
        c.start(std::move(cl), kinds, true, host);
    }
    ASSERT_TRUE(eventually([&] { return c.settled(); }));
    auto& v = *c.nodes[2];
    std::vector<std::string> mine;
    ASSERT_TRUE(eventually([&] { return (mine = owned_by(c, v, 20)).size() == 20; }));
    auto pin = core::placement::pin(v.address(), "k");
    for (auto& key : mine) ASSERT_TRUE(v.node().start("t", key, std::nullopt));
    ASSERT_TRUE(v.node().start("p", pin, std::nullopt));
    ASSERT_TRUE(eventually([&] { return v.host->written().size() == mine.size() + 1; }));

    const auto crashed = node::instant::monotonic();
    for (int i = 0; i < 2; ++i) {
        c.threads.wait(Running::crash(std::move(*c.nodes[i]->running)));
        c.nodes[i]->running.reset();
    }
    ASSERT_TRUE(eventually([&] { return v.host->running().size() == 1; }));
    for (auto& key : mine) EXPECT_FALSE(v.host->running().contains({"t", key})) << key;
    EXPECT_TRUE(v.host->running().contains({"p", pin}));
    auto released = last_time(v, [](const Told& t) { return t.what == "release"; });
    ASSERT_TRUE(released);
    // Its hold lapses first: the others stopped answering its renewals, the
    // last of which went out at most a heartbeat before the crash, and it
    // counts on each for 2% less than half of dead_after.
    const auto heartbeat = config({}).heartbeat;
    EXPECT_GE(*released - crashed, core::hold::counted(2s) - heartbeat);
    for (auto& t : v.host->told()) EXPECT_FALSE(t.what == "release" && t.actor == "p");

    // Two new members: a majority again.
    for (int i = 0; i < 2; ++i) {
        auto cl = config({v.address()});
        adjust(cl);
        c.start(std::move(cl), kinds);
    }
    ASSERT_TRUE(eventually([&] {
        std::size_t owned = 0;
        for (auto& key : mine) {
            auto placed = c.threads.wait(v.node().placed("t", key));
            bool here = placed.owner == v.node().id();
            owned += here;
            if (here != v.host->running().contains({"t", key})) return false;
        }
        return owned > 0;
    }));
}

// A graceful leave whose handoff a crashed node never confirms reports, at
// the leave time-out, the keys owed to that node as abandoned.
TEST(NodeLeave, ReportsTheKeysAnUnansweringNodeIsOwed) {
    Nodes c;
    const Kind single{"t", std::nullopt, std::nullopt, 1, false, core::replication::owner::Level::one};
    for (int i = 0; i < 3; ++i) {
        auto cl = config(i == 0 ? std::vector<std::string>{} : std::vector<std::string>{c.nodes[0]->address()});
        cl.leave_timeout = 5s;
        // The crashed node stays a live member through the leave.
        cl.suspect_after = 30s;
        cl.dead_after = 30s;
        auto host = std::make_shared<Host>();
        host->writes = c.threads.executor();
        c.start(std::move(cl), {single}, true, host);
    }
    ASSERT_TRUE(eventually([&] { return c.settled(); }));
    auto& v = *c.nodes[2];
    std::vector<std::string> mine;
    ASSERT_TRUE(eventually([&] { return (mine = owned_by(c, v, 30)).size() == 30; }));
    for (auto& key : mine) ASSERT_TRUE(v.node().start("t", key, std::nullopt));
    ASSERT_TRUE(eventually([&] { return v.host->written().size() == mine.size(); }));
    // Once V has left, each key belongs to the owner the ring of the other two gives it.
    auto a = c.nodes[0]->node().id(), b = c.nodes[1]->node().id();
    auto rest = core::placement::Ring::build({a, b});
    std::set<std::string> owed_to_a;
    for (auto& key : mine)
        if (rest.replicas(core::placement::token("t", key), 1).front() == a) owed_to_a.insert(key);
    ASSERT_FALSE(owed_to_a.empty());

    c.threads.wait(Running::crash(std::move(*c.nodes[0]->running)));
    c.nodes[0]->running.reset();
    c.threads.wait(Running::leave(std::move(*v.running)));
    v.running.reset();
    std::set<std::string> abandoned;
    for (auto& t : v.host->told())
        if (auto* e = std::get_if<node::events::Abandoned>(&t.event)) abandoned.insert(e->keys.begin(), e->keys.end());
    EXPECT_EQ(abandoned, owed_to_a);
}

// A node restarted on the address of one that crashed takes its keys at once:
// while it rejoins no ask fails, from a member or from a client, and every
// ask is answered. An ask is answered only once its key's activation has
// taken the key at the replicas, as a body answers. The timings make the
// faults this guards against outlast the test: a crashed node taken for one
// that left gracefully would hold the pulls of its removal for the leave
// time-out, and the dead node's address would rest for the redial pause.
TEST(NodeRejoin, ARestartOnTheSameAddressFailsNoAsk) {
    Nodes c;
    auto adjust = [](Cluster& cl) {
        cl.leave_timeout = 1h;
        cl.limits.redial_first = 1h;
        cl.limits.redial_limit = 1h;
    };
    auto member = [&](std::string bind, std::vector<std::string> seeds) -> Started& {
        auto cl = config(std::move(seeds));
        cl.bind = std::move(bind);
        adjust(cl);
        auto host = std::make_shared<Host>();
        host->writes = c.threads.executor();
        host->takes = true;
        return c.start(std::move(cl), {kind}, true, host);
    };
    member("127.0.0.1:0", {});
    for (int i = 0; i < 2; ++i) member("127.0.0.1:0", {c.nodes[0]->address()});
    ASSERT_TRUE(eventually([&] { return c.settled(); }));
    auto cl = Cluster::at("");
    cl.seeds = {c.nodes[0]->address()};
    cl.codecs = std::vector<net::compress::Name>{};
    adjust(cl);
    auto& client = c.start(std::move(cl), {}, false);

    constexpr int keys = 30;
    std::int64_t next = 0;
    // Asks every key from each asker and waits for the answers; the asks
    // whose outcome is not their message.
    auto ask_all = [&](std::vector<Started*> askers) {
        std::vector<std::tuple<Started*, std::int64_t, int>> asked;
        for (auto* a : askers)
            for (int k = 0; k < keys; ++k) {
                auto id = next++;
                EXPECT_TRUE(a->node().deliver("t", key_of(k), {std::uint8_t(k)}, c.slot(*a, id), {}));
                asked.emplace_back(a, id, k);
            }
        EXPECT_TRUE(eventually([&] {
            for (auto& [a, id, k] : asked)
                if (!a->host->settled(id)) return false;
            return true;
        })) << "asks left unanswered";
        std::vector<std::string> failed;
        for (auto& [a, id, k] : asked) {
            auto outcome = a->host->settled(id);
            if (outcome && *outcome != Outcome(core::outcome::Value{{std::uint8_t(k)}}))
                failed.push_back(key_of(k) + ": " + std::string(outcome->name()) +
                                 (std::holds_alternative<core::outcome::Failed>(*outcome)
                                      ? " " + std::get<core::outcome::Failed>(*outcome).message
                                      : ""));
        }
        return failed;
    };
    EXPECT_EQ(ask_all({&client, c.nodes[0].get()}), std::vector<std::string>{});

    auto& victim = *c.nodes[2];
    auto address = victim.address();
    auto dead = victim.node().id();
    c.threads.wait(Running::crash(std::move(*victim.running)));
    victim.running.reset();
    // The client asks on while the node is down: its dials to the address fail.
    (void)ask_all({&client});
    ASSERT_TRUE(eventually([&] {
        for (auto* n : {c.nodes[0].get(), c.nodes[1].get(), &client})
            for (auto& m : n->node().members())
                if (m.node == dead && m.status != core::membership::table::Status::dead) return false;
        return true;
    }));
    EXPECT_EQ(ask_all({&client, c.nodes[1].get()}), std::vector<std::string>{});

    auto& back = member(address, {c.nodes[0]->address()});
    ASSERT_EQ(back.address(), address);
    std::set<std::pair<std::string, std::string>> its;
    for (int k = 0; k < keys; ++k)
        if (ring_owner({c.nodes[0]->node().id(), c.nodes[1]->node().id(), back.node().id()}, key_of(k)) ==
            back.node().id())
            its.emplace("t", key_of(k));
    ASSERT_FALSE(its.empty());
    // From the moment it joined, until it has taken every key the ring gives it.
    auto taken = [&] {
        auto written = back.host->written();
        return std::includes(written.begin(), written.end(), its.begin(), its.end());
    };
    for (int round = 0; round < 3 || !taken(); ++round) {
        ASSERT_LT(round, 1000) << "the restarted node did not take its keys";
        auto failed = ask_all({&client, c.nodes[1].get()});
        ASSERT_EQ(failed, std::vector<std::string>{}) << "round " << round;
    }
    EXPECT_EQ(ask_all({&client, c.nodes[1].get()}), std::vector<std::string>{});
    // And every pull the restart began ends: none waits on the dead node.
    auto pulling = [&](const Started& n) {
        std::set<std::string> types;
        for (auto& t : n.host->told()) {
            if (auto* e = std::get_if<node::events::HandoffStarted>(&t.event); e && e->direction == node::events::Direction::in)
                types.insert(e->actor);
            if (auto* e = std::get_if<node::events::HandoffEnded>(&t.event); e && e->direction == node::events::Direction::in)
                types.erase(e->actor);
        }
        return types;
    };
    EXPECT_TRUE(eventually([&] {
        return pulling(*c.nodes[0]).empty() && pulling(*c.nodes[1]).empty() && pulling(back).empty();
    }));
}

// A client joins through a seed, routes its asks to their owners, and owns nothing.
TEST(NodeClient, RoutesAsksAndOwnsNothing) {
    Nodes c;
    c.cluster(2);
    ASSERT_TRUE(eventually([&] { return c.settled(); }));
    auto cl = Cluster::at("");
    cl.seeds = {c.nodes[0]->address()};
    cl.codecs = std::vector<net::compress::Name>{};
    auto& client = c.start(std::move(cl), {}, false);
    EXPECT_FALSE(client.node().id().address);
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(client.node().deliver("t", key_of(i), {std::uint8_t(i)}, c.slot(client, i), {}));
    ASSERT_TRUE(eventually([&] { return client.host->settled_count() == 200; }));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(client.host->settled(i), Outcome(core::outcome::Value{{std::uint8_t(i)}}));
    EXPECT_EQ(client.host->handed.load(), 0u);
    auto placed = c.threads.wait(client.node().placed("t", key_of(0)));
    EXPECT_EQ(placed.replicas.size(), 2u);
    EXPECT_NE(placed.owner, client.node().id());
}

// A node whose host stays crowded (its event loop far behind) takes no more
// actor traffic, and its peers hold theirs back, while pings, membership and
// the rest go on both ways: no node is suspected or taken for dead, however
// long it stays crowded and however much another member asks of it (the
// asker's acks get past its asks), and every ask is answered once its host
// has caught up.
TEST(NodeCrowded, AHostThatStaysCrowdedIsSlowNotDead) {
    Nodes n;
    n.cluster(3);
    ASSERT_TRUE(eventually([&] { return n.settled(); }));
    auto& slow = *n.nodes[0];
    auto& asker = *n.nodes[1];
    const auto slow_id = slow.node().id();
    std::vector<std::string> keys;
    for (int i = 0; keys.size() < 20 && i < 10'000; ++i) {
        auto key = "k" + std::to_string(i);
        if (n.threads.wait(asker.node().placed("t", key)).owner == slow_id) keys.push_back(key);
    }
    ASSERT_EQ(keys.size(), 20u);

    slow.host->crowd = true;
    const auto handed = slow.host->handed.load();
    // Far more than a connection's window of actor traffic.
    const int asks = 4000;
    for (int i = 0; i < asks; ++i)
        ASSERT_TRUE(asker.node().deliver("t", keys[std::size_t(i) % keys.size()],
                                         core::bytes::Bytes(2048, std::uint8_t(i)),
                                         core::node::Reply{asker.node().id(), i}, {}));
    // Three times what it takes to be taken for dead.
    std::vector<std::string> seen;
    const auto until = Clock::now() + 12s;
    while (Clock::now() < until) {
        for (auto& other : n.nodes)
            for (auto& m : other->node().members())
                if (m.status != core::membership::table::Status::alive)
                    seen.push_back(m.node.text() + " " + std::string(core::membership::table::name(m.status)) +
                                   " at " + other->node().id().text());
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen.empty()) << seen.front() << " and " << seen.size() - 1 << " more";
    EXPECT_EQ(slow.host->handed.load(), handed);
    EXPECT_EQ(asker.host->settled_count(), 0u);

    slow.host->crowd = false;
    EXPECT_TRUE(eventually([&] { return asker.host->settled_count() == std::size_t(asks); }));
    for (int i = 0; i < asks; i += 997)
        EXPECT_EQ(asker.host->settled(i), Outcome(core::outcome::Value{core::bytes::Bytes(2048, std::uint8_t(i))}));
}
