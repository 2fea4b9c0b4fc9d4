// What a peer that speaks the protocol by hand can make a node do: raw
// peers with endpoints of their own, written and read by the test, against
// node tasks over real sockets on 127.0.0.1.
#include "harness.hpp"

#include "tavox/core/placement.hpp"
#include "tavox/net/channel.hpp"
#include "tavox/net/endpoint.hpp"
#include "tavox/net/pool/pool.hpp"
#include "tavox/node/membership/wire.hpp"
#include "tavox/node/replication/wire.hpp"
#include "tavox/node/routing/wire.hpp"

using namespace tavox;
using namespace tavox::test;
using core::membership::table::Record;
using core::membership::table::Status;
using core::node::NodeId;
using core::outcome::Outcome;
namespace msg = core::replication::messages;
namespace pull = core::handoff::messages;
namespace ms = node::membership;
namespace rwire = node::replication::wire;
namespace wire = node::routing::wire;
using node::replication::service::Done;
using node::replication::service::Failure;

namespace {

// Long enough that a raw peer that answers no ping stays a live member for
// the whole test, whatever the load.
Cluster patient(std::vector<std::string> seeds = {}) { return on_loopback(std::move(seeds), 600s, 1200s); }

const Kind kind{"t", std::nullopt, std::nullopt, 3, false, core::replication::owner::Level::majority};

using Member = Started;

// A peer written by hand: an endpoint of its own, listening or not (a
// client's identity has no address).
class Raw {
public:
    Raw(Threads& threads, bool listens) {
        net::endpoint::Config config;
        if (listens) config.bind = "127.0.0.1:0";
        config.codecs = std::vector<net::compress::Name>{};
        auto started = threads.wait(net::endpoint::Endpoint::start(std::move(config)));
        EXPECT_TRUE(started) << (started ? "" : started.error().text);
        if (started) endpoint_.emplace(std::move(*started));
    }
    const NodeId& id() const { return endpoint_->sender().node(); }
    const std::shared_ptr<net::pool::Pool>& pool() const { return endpoint_->sender().pool(); }
    void send(const std::string& to, std::string_view kind, const core::bytes::Bytes& payload) {
        ASSERT_TRUE(endpoint_->sender().send(net::pool::Address{to}, kind, payload));
    }
    void replicate(const std::string& to, rwire::Message m) { send(to, "replication", rwire::encode(m)); }
    void gossip(const std::string& to, ms::wire::Body body) {
        Record me{id(), 0, {}, Status::alive};
        send(to, "membership", ms::wire::encode(ms::wire::Message{ms::wire::Sender{me}, std::move(body)}));
    }
    // As a client speaks: its bare id as the sender.
    void tell(const std::string& to, ms::wire::Body body) {
        send(to, "membership", ms::wire::encode(ms::wire::Message{ms::wire::Sender{id()}, std::move(body)}));
    }
    // Whether a SyncReply came back.
    bool synced() {
        for (auto& r : heard())
            if (r.kind == "membership")
                if (auto m = ms::wire::decode(r.payload); m && std::holds_alternative<ms::wire::SyncReply>(m->body))
                    return true;
        return false;
    }
    // Everything that arrived, kept in order.
    const std::vector<net::endpoint::Received>& heard() {
        while (auto r = endpoint_->try_recv())
            if (*r) heard_.push_back(std::move(**r));
        return heard_;
    }
    std::vector<rwire::Message> replicated() {
        std::vector<rwire::Message> out;
        for (auto& r : heard())
            if (r.kind == "replication")
                if (auto m = rwire::decode(r.payload)) out.push_back(std::move(*m));
        return out;
    }

private:
    std::optional<net::endpoint::Endpoint> endpoint_;
    std::vector<net::endpoint::Received> heard_;
};

// A peer that says hello as whoever it pleases: a pool of its own whose
// hello names the address and incarnation given, listening nowhere.
class Posing {
public:
    Posing(Threads& threads, NodeId as) : as_(std::move(as)) {
        auto [tx, rx] = net::channel::make<net::connection::Incoming>();
        const auto limits = Cluster::at("").limits;
        net::handshake::Hello hello{"tavox", as_.address, as_.incarnation, {}, limits.frame, limits.message,
                                    limits.window};
        pool_ = net::pool::Pool::make(net::pool::Settings{hello, limits, 4096, std::nullopt, {}, {}, {}},
                                      std::move(tx), threads.executor());
        incoming_ = std::move(rx);
    }
    ~Posing() { pool_->close(true); }
    const NodeId& id() const { return as_; }
    void replicate(const std::string& to, rwire::Message m) {
        pool_->send(net::pool::Address{to}, "replication", rwire::encode(m));
    }
    void gossip(const std::string& to, ms::wire::Body body) {
        Record me{as_, 0, {}, Status::alive};
        pool_->send(net::pool::Address{to}, "membership",
                    ms::wire::encode(ms::wire::Message{ms::wire::Sender{me}, std::move(body)}));
    }
    // The kinds of what arrived, in order.
    const std::vector<std::string>& heard() {
        while (auto r = incoming_.try_recv())
            if (auto* e = std::get_if<net::connection::Envelope>(&*r)) {
                e->connection->consume(e->record);
                heard_.push_back(e->record.name);
            }
        return heard_;
    }
    // Whether the dial to `address` ended without a connection (its pause began).
    bool turned_away(const std::string& address) {
        std::lock_guard lock(pool_->mutex_for_tests());
        return pool_->state_for_tests().backoffs.contains(address);
    }
    bool linked() {
        std::lock_guard lock(pool_->mutex_for_tests());
        return !pool_->state_for_tests().links.empty();
    }

private:
    NodeId as_;
    std::shared_ptr<net::pool::Pool> pool_;
    net::channel::Receiver<net::connection::Incoming> incoming_;
    std::vector<std::string> heard_;
};

// The link a node's pool holds for `peer`, if one runs.
std::shared_ptr<net::connection::Connection> link_of(const Member& at, const NodeId& peer) {
    auto pool = at.node().reach()->pool;
    std::lock_guard lock(pool->mutex_for_tests());
    auto& links = pool->state_for_tests().links;
    auto it = links.find(peer);
    if (it == links.end() || it->second.connection->ended()) return nullptr;
    return it->second.connection;
}

// Whether a node's pool has dialled, reached or linked `address` in any way.
bool touched(const Member& at, const std::string& address) {
    auto pool = at.node().reach()->pool;
    std::lock_guard lock(pool->mutex_for_tests());
    auto& state = pool->state_for_tests();
    for (auto& [node, _] : state.links)
        if (node.address == address) return true;
    return state.dials.contains(address) || state.connections.contains(address) || state.backoffs.contains(address);
}

class Trio {
public:
    Threads threads;
    std::vector<Member> nodes{3};

    Trio() {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            auto c = patient(i == 0 ? std::vector<std::string>{} : std::vector<std::string>{nodes[0].address()});
            auto r = threads.wait(Running::start(std::move(c), {kind}, nodes[i].host, true));
            EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
            if (r) nodes[i].running.emplace(std::move(*r));
        }
    }
    ~Trio() {
        for (auto& n : nodes)
            if (n.running) threads.wait(Running::crash(std::move(*n.running)));
    }
    // Every node lists exactly `ids`, all alive, and acts as the owner of
    // the keys their ring gives it (it took every member's list).
    bool listing(const std::vector<NodeId>& ids) {
        for (auto& n : nodes) {
            auto members = n.node().members();
            if (members.size() != ids.size()) return false;
            for (auto& m : members)
                if (m.status != Status::alive || std::find(ids.begin(), ids.end(), m.node) == ids.end()) return false;
        }
        for (auto& n : nodes) {
            const NodeId id = n.node().id();
            auto mine = key(ids, [&](auto& r) { return r[0] == id; }, "owned");
            if (threads.wait(n.node().placed("t", mine)).owner != std::optional(id)) return false;
        }
        return true;
    }
    std::vector<NodeId> ids() const {
        std::vector<NodeId> out;
        for (auto& n : nodes) out.push_back(n.node().id());
        return out;
    }
    // The first key of "t", `prefix` and a number, whose replicas on the
    // ring of `ring_of` (owner first) fit.
    std::string key(const std::vector<NodeId>& ring_of, const std::function<bool(const std::vector<NodeId>&)>& fits,
                    const std::string& prefix = "k") {
        auto ring = core::placement::Ring::build(ring_of);
        for (int i = 0;; ++i) {
            auto k = prefix + std::to_string(i);
            if (fits(ring.replicas(core::placement::token("t", k), 3))) return k;
        }
    }
    Member& by(const NodeId& id) {
        for (auto& n : nodes)
            if (n.node().id() == id) return n;
        throw std::logic_error("no such node");
    }
    // Activates the key at its owner and writes `value`; the owner's answer.
    Done write(Member& owner, const std::string& key, std::uint8_t value) {
        auto taken = threads.wait(owner.node().activate("t", key, core::store::Pages{{"v", {0}}}));
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) return std::unexpected(Failure{Failure::Kind::unavailable, "no state"});
        return threads.wait(owner.node().commit("t", key, (*taken)->ticket, core::store::Pages{{"v", {value}}}, true));
    }
};

bool contains(const std::vector<NodeId>& v, const NodeId& n) { return std::find(v.begin(), v.end(), n) != v.end(); }

}  // namespace

// Replica and handoff requests from a peer that is no member are served by
// nobody: it reads no page, writes, buries or plants no key, and pulls no
// range. Once a member, its requests are served, except a prepare at a round
// no owner could outbid: at the highest round a key takes, it is written by
// its owners as ever.
TEST(NodeTrust, ReplicasServeMembersOnlyAndNoRoundLocksAKey) {
    Trio c;
    ASSERT_TRUE(eventually([&] { return c.listing(c.ids()); }));
    auto ids = c.ids();
    auto victim = c.key(ids, [](auto&) { return true; });
    auto& owner = c.by(core::placement::Ring::build(ids).replicas(core::placement::token("t", victim), 3)[0]);
    ASSERT_TRUE(c.write(owner, victim, 2));

    // A peer that is no member asks every node for the victim's pages,
    // writes it, buries it, plants a key, pulls every range and hands a key.
    Raw stranger(c.threads, true);
    const NodeId they = stranger.id();
    const msg::Stamp stamp{{1'000'000, they}, 1};
    for (auto& n : c.nodes) {
        auto to = n.address();
        stranger.replicate(to, msg::Request{msg::FetchPages{"t", victim, {1, they}, {"v", "@active"}, 0}});
        stranger.replicate(to, msg::Request{msg::Accept{"t", victim, stamp, {}, 0, true, {{"v", {9}}}, {}}});
        stranger.replicate(to, msg::Request{msg::Bury{"t", victim, stamp, they}});
        stranger.replicate(to, msg::Request{msg::Prepare{"t", "planted", {1, they}}});
        stranger.replicate(to, pull::Pull{pull::PullRange{"t", they, 777, {{0, 0}}}});
        pull::HandKeys handed{"t", they, 1, 0, true, {msg::Copy{"handed", stamp, {}, {{"v", {9}}}, 0, true}}};
        stranger.replicate(to, pull::Pull{handed});
    }

    // A peer that joins is a member: every node lists it, and promises it a
    // key that node keeps, but not at a round no owner could outbid.
    Raw raw(c.threads, true);
    const NodeId me = raw.id();
    raw.gossip(c.nodes[0].address(), ms::wire::Body{core::membership::views::View{core::membership::views::Join{}}});
    auto with = ids;
    with.push_back(me);
    ASSERT_TRUE(eventually([&] { return c.listing(with); }));
    std::vector<std::string> markers;
    for (auto& n : c.nodes) {
        auto id = n.node().id();
        markers.push_back(c.key(with, [&](auto& r) { return contains(r, id) && !contains(r, me); }, "m"));
        raw.replicate(n.address(), msg::Request{msg::Prepare{"t", markers.back(), {msg::round_limit, me}}});
        raw.replicate(n.address(), msg::Request{msg::Prepare{"t", markers.back(), {msg::steep_from - 1, me}}});
    }
    // Each node must have promised before the member lets go: an owner that
    // learns the member's round from one replica outbids it only at the
    // replicas that promised it (a steep round is taken one above the last).
    auto promised = [&](const std::string& key, const NodeId& by) {
        for (auto& m : raw.replicated())
            if (auto* r = std::get_if<msg::Reply>(&m))
                if (auto* p = std::get_if<msg::Promise>(r); p && p->key == key && p->replica == by) return true;
        return false;
    };
    ASSERT_TRUE(eventually([&] {
        for (std::size_t i = 0; i < markers.size(); ++i)
            if (!promised(markers[i], c.nodes[i].node().id())) return false;
        return true;
    }));
    for (auto& m : raw.replicated()) {
        auto* r = std::get_if<msg::Reply>(&m);
        if (!r) continue;  // handoff of the keys it now keeps
        auto* p = std::get_if<msg::Promise>(r);
        ASSERT_TRUE(p) << msg::kind_of(*r) << " for " << msg::key_of(*r);
        EXPECT_NE(std::find(markers.begin(), markers.end(), p->key), markers.end()) << p->key;
        EXPECT_EQ(p->epoch.round, msg::steep_from - 1);
    }
    // The member lets each key go as a member without an activation does:
    // until then its replicas would keep the key from other owners for as
    // long as they hear from it.
    for (std::size_t i = 0; i < markers.size(); ++i)
        raw.replicate(c.nodes[i].address(),
                      core::hold::Message{core::hold::Released{"t", markers[i], msg::Epoch{msg::steep_from - 1, me}}});
    // Every marker is written by its owner, outbidding the member's round.
    for (auto& key : markers) {
        auto& at = c.by(core::placement::Ring::build(with).replicas(core::placement::token("t", key), 3)[0]);
        EXPECT_TRUE(c.write(at, key, 3)) << key;
    }
    // The victim kept what its owner wrote; nothing was planted or handed;
    // the stranger was answered nothing.
    auto again = c.threads.wait(owner.node().activate("t", victim, std::nullopt));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->pages.at("v"), core::bytes::Bytes{2});
    for (auto& n : c.nodes) {
        for (auto& kept : c.threads.wait(n.node().stored())) {
            EXPECT_NE(kept.key, "planted");
            EXPECT_NE(kept.key, "handed");
            if (kept.key == victim) {
                EXPECT_FALSE(kept.deleted);
            }
        }
    }
    EXPECT_TRUE(stranger.replicated().empty());
}

// A member wrote the highest version a replica takes to every replica of
// some keys: the owner of each key still writes it (its versions start again
// under its own epoch), and so does the next owner after it.
TEST(NodeTrust, NoMembersVersionLocksAKey) {
    Trio c;
    ASSERT_TRUE(eventually([&] { return c.listing(c.ids()); }));
    Raw raw(c.threads, true);
    const NodeId me = raw.id();
    raw.gossip(c.nodes[0].address(), ms::wire::Body{core::membership::views::View{core::membership::views::Join{}}});
    auto with = c.ids();
    with.push_back(me);
    ASSERT_TRUE(eventually([&] { return c.listing(with); }));

    const msg::Epoch theirs{1000, me};
    const msg::Stamp last{theirs, msg::round_limit - 1};
    std::vector<std::string> keys;
    for (int i = 0; i < 3; ++i) {
        keys.push_back(c.key(with, [&](auto& r) { return !contains(r, me); }, "x" + std::to_string(i) + "-"));
        for (auto& n : c.nodes) {
            raw.replicate(n.address(), msg::Request{msg::Prepare{"t", keys.back(), theirs}});
            raw.replicate(n.address(), msg::Request{msg::Accept{"t", keys.back(), last, {}, 0, true, {{"v", {9}}}, {}}});
        }
    }
    auto accepted = [&](const std::string& key) {
        std::size_t n = 0;
        for (auto& m : raw.replicated())
            if (auto* r = std::get_if<msg::Reply>(&m); r && std::holds_alternative<msg::Accepted>(*r))
                n += msg::key_of(*r) == key;
        return n;
    };
    ASSERT_TRUE(eventually([&] {
        for (auto& k : keys)
            if (accepted(k) != c.nodes.size()) return false;
        return true;
    }));
    // It lets the keys go, as a member without an activation does; until
    // then the replicas would keep them from other owners while it lives.
    for (auto& key : keys)
        for (auto& n : c.nodes) raw.replicate(n.address(), core::hold::Message{core::hold::Released{"t", key, theirs}});
    for (auto& key : keys) {
        auto replicas = core::placement::Ring::build(with).replicas(core::placement::token("t", key), 3);
        auto written = c.write(c.by(replicas[0]), key, 3);
        EXPECT_TRUE(written) << key << ": " << (written ? "" : written.error().message);
        // The next owner takes it from the first one's write.
        auto taken = c.threads.wait(c.by(replicas[1]).node().activate("t", key, std::nullopt));
        ASSERT_TRUE(taken && *taken) << key;
        EXPECT_EQ((*taken)->pages.at("v"), core::bytes::Bytes{3});
        EXPECT_TRUE(c.threads.wait(
            c.by(replicas[1]).node().commit("t", key, (*taken)->ticket, core::store::Pages{{"v", {4}}}, true)))
            << key;
    }
}

// The pulls a peer that is no member makes a node keep (it could become
// one, so they wait for it) are bounded in bytes: a peer naming addresses of
// a mebibyte in them has them refused, one naming the longest an address may
// have keeps at most the part budget, and the node serves as before.
TEST(NodeTrust, PullsOfAClientKeepNoMoreThanTheBudget) {
    Trio c;
    ASSERT_TRUE(eventually([&] { return c.listing(c.ids()); }));
    auto& target = c.nodes[0];
    const auto& kept = target.node().reach()->kept;
    Raw client(c.threads, false);
    const std::vector<core::placement::Range> ranges(64, core::placement::Range{0, 0});
    auto pull_with = [&](std::size_t address, std::uint64_t transfer) {
        NodeId named = client.id();
        named.address = std::string(address, 'a');
        return rwire::Message{pull::Pull{pull::PullRange{"t", named, transfer, ranges}}};
    };
    // What one pull naming the longest address weighs: both identities, the
    // type's name and the ranges.
    const std::uint64_t longest = 16 + core::node::address_limit + 16 + 1 + ranges.size() * sizeof(ranges[0]);
    // 256 pulls naming addresses of a mebibyte, then one naming the longest
    // an address may have: only that one is kept.
    for (std::uint64_t t = 1; t <= 256; ++t) {
        client.replicate(target.address(), pull_with(1 << 20, t));
        // Within what a connection queues.
        ASSERT_TRUE(eventually([&] { return client.pool()->backlog(target.node().id()) < (16u << 20); }));
    }
    client.replicate(target.address(), pull_with(core::node::address_limit, 1000));
    EXPECT_TRUE(eventually([&] { return kept.load() == longest; })) << kept.load();
    // As many as may be kept of the longest, and more: at most the budget.
    for (std::uint64_t t = 1; t <= 2 * 256; ++t)
        client.replicate(target.address(), pull_with(core::node::address_limit, 2000 + t));
    EXPECT_TRUE(eventually([&] { return kept.load() == 256 * longest; })) << kept.load();
    EXPECT_LE(kept.load(), target.node().reach()->message - 65'536);
    auto& pool = *target.node().reach()->pool;
    EXPECT_TRUE(eventually([&] { return pool.counters()->waiting.load() == 0; }));
    // Served as before.
    auto ids = c.ids();
    auto on_first = c.key(ids, [&](auto& r) { return r[0] == ids[0]; });
    EXPECT_TRUE(c.write(target, on_first, 5));
}

// Answers come from where they can come and go where they may: a peer that
// is no member settles no ask of a node, a member answers one whose reply
// slot was passed to it, and a node does not dial the address a stranger's
// reply slot names.
TEST(NodeTrust, AnswersKeepToMembersAndConnectedAskers) {
    Trio c;
    ASSERT_TRUE(eventually([&] { return c.listing(c.ids()); }));
    auto ids = c.ids();
    auto& asker = c.nodes[0];
    auto on_second = c.key(ids, [&](auto& r) { return r[0] == ids[1]; });
    c.nodes[1].host->silent = true;
    const core::node::Target slot = core::node::Reply{asker.node().id(), 4242};
    ASSERT_TRUE(asker.node().deliver("t", on_second, {7}, slot, {}));
    ASSERT_TRUE(eventually([&] { return c.nodes[1].host->handed.load() == 1; }));

    Raw raw(c.threads, true);
    raw.send(asker.address(), "replies", wire::encode_answer(4242, Outcome::missing("t", "forged")));
    // What the asker answers the peer after it shows the forged answer was
    // taken in (the same stream, in order): it settled nothing.
    auto on_first = c.key(ids, [&](auto& r) { return r[0] == ids[0]; });
    wire::Routed first{core::mailbox::Deliver{"t", on_first, {3}, core::node::Reply{raw.id(), 3}, {}}, raw.id(), 1};
    raw.send(asker.address(), "actors", wire::encode(wire::Message{first}));
    auto answered = [&] {
        std::size_t n = 0;
        for (auto& r : raw.heard()) n += r.kind == "replies";
        return n;
    };
    ASSERT_TRUE(eventually([&] { return answered() == 1; }));
    EXPECT_FALSE(asker.host->settled(4242));
    // A member the reply slot was handed to answers it: that one settles.
    c.nodes[2].node().answer(slot, core::outcome::Value{{8}});
    ASSERT_TRUE(eventually([&] { return asker.host->settled(4242).has_value(); }));
    EXPECT_EQ(asker.host->settled(4242), Outcome(core::outcome::Value{{8}}));

    // A delivery whose reply slot names another listener: its answer is not
    // sent there. One whose slot is the sender itself is answered.
    Raw elsewhere(c.threads, true);
    wire::Routed away{core::mailbox::Deliver{"t", on_first, {1}, core::node::Reply{elsewhere.id(), 1}, {}}, raw.id(), 1};
    wire::Routed back{core::mailbox::Deliver{"t", on_first, {2}, core::node::Reply{raw.id(), 2}, {}}, raw.id(), 1};
    raw.send(asker.address(), "actors", wire::encode(wire::Message{away}));
    raw.send(asker.address(), "actors", wire::encode(wire::Message{back}));
    ASSERT_TRUE(eventually([&] { return answered() == 2; }));
    auto pool = asker.node().reach()->pool;
    std::lock_guard lock(pool->mutex_for_tests());
    auto& state = pool->state_for_tests();
    const auto& address = *elsewhere.id().address;
    EXPECT_FALSE(state.dials.contains(address));
    EXPECT_FALSE(state.connections.contains(address));
    EXPECT_FALSE(state.backoffs.contains(address));
    EXPECT_FALSE(state.links.contains(elsewhere.id()));
}

// A member that says a node left is one voice: the node stays, warns, and is
// still served; dead nodes it never saw alive, from that member, are in no
// list of it.
TEST(NodeTrust, OneMemberNeitherRemovesANodeNorFillsItsList) {
    Trio c;
    ASSERT_TRUE(eventually([&] { return c.listing(c.ids()); }));
    Raw raw(c.threads, true);
    auto target = c.nodes[2].address();
    raw.gossip(target, ms::wire::Body{core::membership::views::View{core::membership::views::Join{}}});
    auto with = c.ids();
    with.push_back(raw.id());
    ASSERT_TRUE(eventually([&] { return c.listing(with); }));

    Record gone{c.nodes[2].node().id(), 0, {"t"}, Status::left};
    raw.gossip(target, ms::wire::Body{ms::wire::SyncReply{{gone}}});
    ASSERT_TRUE(eventually([&] {
        for (auto& t : c.nodes[2].host->told())
            if (t.what == "warn") return true;
        return false;
    }));
    // Dead nodes nobody here saw alive, from the same member: no list takes
    // them (a Sync after them, answered, shows they were read).
    std::vector<Record> invented;
    for (std::size_t i = 0; i < 500; ++i) {
        NodeId n{"10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":7000", {}};
        n.incarnation[0] = std::uint8_t(i);
        n.incarnation[1] = std::uint8_t(i >> 8);
        invented.push_back(Record{n, 0, {}, Status::dead});
    }
    raw.gossip(target, ms::wire::Body{ms::wire::SyncReply{invented}});
    raw.gossip(target, ms::wire::Body{ms::wire::Sync{{}}});
    ASSERT_TRUE(eventually([&] {
        for (auto& r : raw.heard())
            if (r.kind == "membership")
                if (auto m = ms::wire::decode(r.payload); m && std::holds_alternative<ms::wire::SyncReply>(m->body))
                    return true;
        return false;
    }));
    EXPECT_EQ(c.nodes[2].node().members().size(), 4u);
    for (auto& t : c.nodes[2].host->told()) EXPECT_NE(t.what, "removed");
    // Still a member everywhere, and the cluster still answers asks.
    auto ids = c.ids();
    for (auto& n : c.nodes)
        for (auto& m : n.node().members())
            if (m.node == ids[2]) {
                EXPECT_EQ(m.status, Status::alive);
            }
    auto on_second = c.key(with, [&](auto& r) { return r[0] == ids[1]; });
    ASSERT_TRUE(c.nodes[0].node().deliver("t", on_second, {5}, core::node::Reply{c.nodes[0].node().id(), 9}, {}));
    ASSERT_TRUE(eventually([&] { return c.nodes[0].host->settled(9).has_value(); }));
    EXPECT_EQ(c.nodes[0].host->settled(9), Outcome(core::outcome::Value{{5}}));
}

// A peer that says hello with a member's address and an incarnation of its
// own, and joins: it is listed, but the member whose address it claims
// stays a member everywhere and keeps serving. Its claim proves nothing.
TEST(NodeTrust, AJoinAtAMembersAddressExpelsNobody) {
    Trio c;
    ASSERT_TRUE(eventually([&] { return c.listing(c.ids()); }));
    auto ids = c.ids();
    NodeId claimed{c.nodes[1].address(), {}};
    claimed.incarnation.fill(0x5a);
    Posing impostor(c.threads, claimed);
    impostor.gossip(c.nodes[0].address(), ms::wire::Body{core::membership::views::View{core::membership::views::Join{}}});
    // Admitted where it joined, and spread from there: by then every node
    // took whatever the join made of the member at that address.
    auto listed = [&](Member& n) {
        for (auto& m : n.node().members())
            if (m.node == claimed) return true;
        return false;
    };
    ASSERT_TRUE(eventually([&] { return listed(c.nodes[0]) && listed(c.nodes[2]); }));
    for (auto& n : c.nodes) {
        bool alive = false;
        for (auto& m : n.node().members()) alive = alive || (m.node == ids[1] && m.status == Status::alive);
        EXPECT_TRUE(alive) << "at " << n.address();
        for (auto& t : n.host->told()) EXPECT_NE(t.what, "removed");
    }
    // The member keeps its keys: one it owns is written by it.
    auto mine = c.key(ids, [&](auto& r) { return r[0] == ids[1]; });
    EXPECT_TRUE(c.write(c.nodes[1], mine, 4));
    for (auto& n : c.nodes)
        for (auto& m : n.node().members())
            if (m.node == ids[1]) {
                EXPECT_EQ(m.status, Status::alive);
            }
}

// A hello that names a linked member's address and incarnation takes no
// link while that member answers: the peer is refused, hears nothing of
// what it asks (a promise with the key's pages), and the member's link is
// the one it was.
TEST(NodeTrust, AHelloAsALinkedMemberTakesNoLink) {
    Trio c;
    ASSERT_TRUE(eventually([&] { return c.listing(c.ids()); }));
    auto ids = c.ids();
    // The one asked has the greatest incarnation: crossing dials aside, it
    // would take any connection of the member's.
    std::vector<std::size_t> order{0, 1, 2};
    std::sort(order.begin(), order.end(), [&](auto x, auto y) { return ids[x].incarnation > ids[y].incarnation; });
    auto& asked = c.nodes[order[0]];
    const NodeId posed = ids[order[1]];
    auto& owner = c.nodes[order[2]];
    auto key = c.key(ids, [&](auto& r) { return r[0] == owner.node().id(); });
    ASSERT_TRUE(c.write(owner, key, 5));
    ASSERT_TRUE(eventually([&] { return link_of(asked, posed) != nullptr; }));
    auto link = link_of(asked, posed);

    Posing impostor(c.threads, posed);
    impostor.replicate(asked.address(), msg::Request{msg::Prepare{"t", key, {7, posed}}});
    ASSERT_TRUE(eventually([&] { return impostor.turned_away(asked.address()); }));
    EXPECT_FALSE(impostor.linked());
    EXPECT_TRUE(impostor.heard().empty());
    EXPECT_EQ(link_of(asked, posed), link);
    // The key is written by its owner as ever, at a round of its own.
    EXPECT_TRUE(c.write(owner, key, 6));
    EXPECT_TRUE(c.listing(ids));
}

// A node restarted on its address is the cluster's at once: its former run
// (held alive where the new one joined: nobody waits here for it to go
// silent) is retired once a dial to the address finds it gone, and every
// node lists the new run.
TEST(NodeTrust, ANodeRestartedOnItsAddressReplacesItsFormerRun) {
    Trio c;
    ASSERT_TRUE(eventually([&] { return c.listing(c.ids()); }));
    const NodeId former = c.nodes[1].node().id();
    const std::string address = c.nodes[1].address();
    c.threads.wait(Running::crash(std::move(*c.nodes[1].running)));
    c.nodes[1].running.reset();
    c.nodes[1].host = std::make_shared<Host>();
    auto cluster = patient({c.nodes[0].address()});
    cluster.bind = address;
    auto r = c.threads.wait(Running::start(std::move(cluster), {kind}, c.nodes[1].host, true));
    ASSERT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    c.nodes[1].running.emplace(std::move(*r));
    ASSERT_NE(c.nodes[1].node().id(), former);
    EXPECT_TRUE(eventually([&] { return c.listing(c.ids()); }));
}

// A client (its hello names no address) steers no overlay: its overlay
// messages, and a member record it sends as its own, make no node dial the
// address they name, nor list it; the cluster goes on serving.
TEST(NodeTrust, AClientNamesNoAddressToDial) {
    Trio c;
    ASSERT_TRUE(eventually([&] { return c.listing(c.ids()); }));
    Raw planted(c.threads, true);
    const NodeId there = planted.id();
    Raw client(c.threads, false);
    namespace v = core::membership::views;
    for (auto& n : c.nodes) {
        auto to = n.address();
        client.tell(to, ms::wire::Body{v::View{v::Neighbor{true}}});
        client.tell(to, ms::wire::Body{v::View{v::NeighborReply{true}}});
        client.tell(to, ms::wire::Body{v::View{v::ForwardJoin{there, 0}}});
        client.tell(to, ms::wire::Body{v::View{v::Shuffle{there, {there}, 0}}});
        client.tell(to, ms::wire::Body{v::View{v::ShuffleReply{{there}}}});
        client.gossip(to, ms::wire::Body{v::View{v::Join{}}});
        client.gossip(to, ms::wire::Body{ms::wire::Sync{{Record{there, 0, {}, Status::alive}}}});
    }
    // Every node answered a Sync sent after them all: it read them.
    for (auto& n : c.nodes) client.tell(n.address(), ms::wire::Body{ms::wire::Sync{{}}});
    ASSERT_TRUE(eventually([&] {
        std::size_t replies = 0;
        for (auto& r : client.heard())
            if (r.kind == "membership")
                if (auto m = ms::wire::decode(r.payload); m && std::holds_alternative<ms::wire::SyncReply>(m->body))
                    ++replies;
        return replies >= c.nodes.size();
    }));
    for (auto& n : c.nodes) {
        EXPECT_FALSE(touched(n, *there.address)) << "at " << n.address();
        EXPECT_EQ(n.node().members().size(), 3u);
    }
    EXPECT_TRUE(planted.heard().empty());
    EXPECT_TRUE(c.listing(c.ids()));
    auto ids = c.ids();
    auto key = c.key(ids, [&](auto& r) { return r[0] == ids[0]; });
    EXPECT_TRUE(c.write(c.nodes[0], key, 7));
}
