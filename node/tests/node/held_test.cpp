// The node task's handlers driven one event at a time, without a network:
// what is sent to other nodes waits in the pool (whose tasks never run), what
// a node sends itself comes back on its incoming channel, and the membership
// is a stand-in whose list and majority the test sets.
#include "harness.hpp"

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "tavox/node/node/asked.hpp"
#include "tavox/node/node/flush.hpp"
#include "tavox/node/node/received.hpp"
#include "tavox/node/node/run.hpp"
#include "tavox/node/replication/wire.hpp"

using namespace tavox;
using namespace std::chrono_literals;
using core::mailbox::Deliver;
using core::mailbox::Start;
using core::membership::table::Status;
using core::node::NodeId;
using core::node::Reply;
using core::node::Target;
using core::outcome::Outcome;
using node::node::Held;
using node::node::Instant;
using node::node::Member;
namespace ask = node::node::ask;
namespace wire = node::routing::wire;

namespace {

NodeId id(std::uint8_t n) {
    NodeId out{"127.0.0.1:" + std::to_string(7000 + n), {}};
    out.incarnation.fill(n);
    return out;
}

// The membership as the test sets it.
class Members final : public node::membership::Members {
public:
    std::vector<Member> list;
    bool joined_ = true, majority_ = true, changed_ = false, held_dead_ = false;
    int refreshed = 0;

    std::vector<Member> members() const override { return list; }
    std::vector<node::membership::service::Outgoing> take() override { return {}; }
    void receive(core::bytes::ByteView, const std::optional<NodeId>&, double) override {}
    bool changed() override { return std::exchange(changed_, false); }
    void mark() override { changed_ = true; }
    bool joined() const override { return joined_; }
    std::vector<core::membership::table::Transition> transitions() override { return {}; }
    void join() override {}
    void anti_entropy() override {}
    bool unreached(const NodeId&, double) override { return false; }
    bool removed() const override { return false; }
    bool majority() const override { return majority_; }
    void probe(double) override {}
    void expire(double) override {}
    void graft(double) override {}
    void shuffle(double) override {}
    void know(core::membership::table::Types types, double) override { known.insert(types.begin(), types.end()); }
    void leave(double) override {}
    void depart(double) override {}
    void heard(const NodeId&, double) override {}
    void lost(const NodeId&) override {}
    void refresh() override { ++refreshed; }
    bool held_dead() override { return std::exchange(held_dead_, false); }
    core::membership::table::Types known;
};

const node::node::Kind counted{"t", std::nullopt, std::nullopt, 3, false, core::replication::owner::Level::majority};
const node::node::Kind pinned{"p", std::nullopt, std::nullopt, 1, true, core::replication::owner::Level::majority};

class Bed {
public:
    const NodeId own = id(1), other = id(2), third = id(3);
    std::shared_ptr<test::Host> host = std::make_shared<test::Host>();
    Members* members = nullptr;
    std::optional<Held> held;

    explicit Bed(bool member = true, std::uint64_t waiting = node::routing::waiting::Waiting::default_capacity,
                 std::uint64_t waiting_bytes = node::routing::waiting::Waiting::default_bytes) {
        net::pool::Settings settings;
        settings.hello = {"tavox", own.address, own.incarnation, {}, limits_.frame, limits_.message, limits_.window};
        settings.limits = limits_;
        auto [tx, rx] = net::channel::make<net::connection::Incoming>();
        incoming_ = std::move(rx);
        pool_ = net::pool::Pool::make(settings, tx, idle_.get_executor());
        sender_.emplace(own, pool_, tx, limits_.message);
        auto [commands, queue] = net::channel::make<node::node::Ask>();
        commands_ = std::move(queue);
        auto reach = std::make_shared<node::node::Reach>();
        reach->id = own;
        reach->commands = commands;
        reach->pool = pool_;
        reach->message = limits_.message;
        auto fake = std::make_unique<Members>();
        members = fake.get();
        node::placement::Counts counts;
        node::node::Kinds kinds;
        for (auto& k : {counted, pinned}) {
            counts.learn(k.name, k.replicas);
            kinds.emplace(k.name, k);
        }
        held.emplace(Held{
            .node = node::node::Node(reach),
            .host = host,
            .members = std::move(fake),
            .placement = node::placement::Placement(member ? std::optional<NodeId>(own) : std::nullopt),
            .counts = std::move(counts),
            .handoff = node::handoff::service::Handoff(own, 1 << 20, core::backoff::Backoff{}, 30s),
            .routing = node::routing::service::Routing(own),
            // The node's own clock, which a test may set.
            .replication = node::replication::service::Replication(own, 1 << 20, 5s, 30s, [this] { return held->clock(); }),
            .kinds = std::move(kinds),
            .attached = {},
            .handed = std::nullopt,
            .pending = {},
            .waiting = node::routing::waiting::Waiting(waiting, waiting_bytes),
            .sent = node::routing::sent::Sent(),
            .write_timeout = 5s,
            .grace = 5s,
            .minority_since = std::nullopt,
            .may_own = true,
            .removed_reported = false,
            .member = member,
            .listed = {},
            .keeping = core::hold::Keeping(own, core::hold::counted(hold_span)),
            .granting = core::hold::Granting(own, hold_span),
        });
    }
    // How long a member bars others after it heard from a holder.
    static constexpr std::chrono::seconds hold_span{5};

    // The member list the next flush publishes.
    void list(std::vector<std::pair<NodeId, Status>> statuses, Instant now = node::instant::monotonic()) {
        members->list.clear();
        for (auto& [n, s] : statuses) members->list.push_back(Member{n, s, {"t", "p"}});
        members->changed_ = true;
        flush(now);
    }
    // All three alive, and every range this node pulls from the others
    // arrived (they hold nothing), so keys are placed by the ring of all.
    void all_alive(Instant now = node::instant::monotonic()) {
        list({{own, Status::alive}, {other, Status::alive}, {third, Status::alive}}, now);
        node::node::operations(*sender_, *held);  // the pulls go out
        flush(now);
        for (const auto& source : {other, third})
            for (auto& pull : pulls_to(source)) {
                core::handoff::messages::RangeKeys none{pull.actor, source, pull.transfer, 0, 0, true, false, {}};
                receive("replication", node::replication::wire::encode(core::handoff::messages::Pull{none}),
                        source);
            }
    }
    std::vector<core::handoff::messages::PullRange> pulls_to(const NodeId& to) {
        std::vector<core::handoff::messages::PullRange> out;
        std::lock_guard lock(pool_->mutex_for_tests());
        auto& dials = pool_->state_for_tests().dials;
        auto it = dials.find(*to.address);
        if (it == dials.end()) return out;
        for (auto& q : it->second.queue) {
            if (q.kind != "replication") continue;
            auto m = node::replication::wire::decode(q.payload);
            if (!m) continue;
            if (auto* p = std::get_if<core::handoff::messages::Pull>(&*m))
                if (auto* r = std::get_if<core::handoff::messages::PullRange>(p)) out.push_back(*r);
        }
        return out;
    }

    const net::endpoint::Sender& sender() const { return *sender_; }
    // The deadline pass, and the flush after it.
    void pass() {
        node::node::operations(*sender_, *held);
        flush();
    }
    void flush(Instant now = node::instant::monotonic()) {
        std::optional<node::node::Report> none;
        node::node::flush(*sender_, *held, none, now);
    }
    bool ask(node::node::Ask command, bool then_flush = true) {
        bool go_on = node::node::asked(*sender_, *held, std::move(command), 0.0);
        if (then_flush) flush();
        return go_on;
    }
    void receive(std::string kind, core::bytes::Bytes payload, std::optional<NodeId> from) {
        node::node::received(*sender_, *held, net::endpoint::Received{std::move(kind), std::move(payload), from},
                             0.0);
        flush();
    }
    // Hands the node what it sent itself, as the endpoint's loopback would.
    void loop_back() {
        while (auto item = incoming_.try_recv()) {
            auto& local = std::get<net::connection::Local>(*item);
            receive(local.kind, local.payload, std::nullopt);
        }
    }
    // What waits in the pool for `to`, decoded as "actors" messages.
    std::vector<wire::Message> sent_to(const NodeId& to) {
        std::vector<wire::Message> out;
        std::lock_guard lock(pool_->mutex_for_tests());
        auto& dials = pool_->state_for_tests().dials;
        auto it = dials.find(*to.address);
        if (it == dials.end()) return out;
        for (auto& q : it->second.queue)
            if (q.kind == "actors") out.push_back(*wire::decode(q.payload));
        return out;
    }
    // What waits in the pool for `to` on "replication", decoded.
    std::vector<node::replication::wire::Message> replication_to(const NodeId& to) {
        std::vector<node::replication::wire::Message> out;
        std::lock_guard lock(pool_->mutex_for_tests());
        auto& dials = pool_->state_for_tests().dials;
        auto it = dials.find(*to.address);
        if (it == dials.end()) return out;
        for (auto& q : it->second.queue)
            if (q.kind == "replication") out.push_back(*node::replication::wire::decode(q.payload));
        return out;
    }
    std::size_t replies_to(const NodeId& to) {
        std::lock_guard lock(pool_->mutex_for_tests());
        auto& dials = pool_->state_for_tests().dials;
        auto it = dials.find(*to.address);
        if (it == dials.end()) return 0;
        return std::count_if(it->second.queue.begin(), it->second.queue.end(),
                             [](auto& q) { return q.kind == "replies"; });
    }
    // Keys of "t" the ring of the three nodes gives `owner` first.
    std::vector<std::string> keys_of(const NodeId& owner, std::size_t n) {
        auto ring = core::placement::Ring::build({own, other, third});
        std::vector<std::string> out;
        for (int i = 0; out.size() < n; ++i) {
            auto key = "k" + std::to_string(i);
            if (ring.replicas(core::placement::token("t", key), 3).front() == owner) out.push_back(key);
        }
        return out;
    }
    std::size_t told(std::string_view what) const {
        auto log = host->told();
        return std::count_if(log.begin(), log.end(), [&](auto& t) { return t.what == what; });
    }

private:
    net::limits::Limits limits_;
    asio::io_context idle_;  // never runs: what the pool would dial stays queued
    net::channel::Receiver<net::connection::Incoming> incoming_;
    net::channel::Receiver<node::node::Ask> commands_;
    std::shared_ptr<net::pool::Pool> pool_;
    std::optional<net::endpoint::Sender> sender_;
};

Deliver asked_of(const std::string& key, const NodeId& asker, std::int64_t request) {
    return Deliver{"t", key, core::bytes::Bytes{1}, Target{Reply{asker, request}}, {}};
}

}  // namespace

// Messages on "actors" are taken only from the node they name.
TEST(NodeHandlers, SendersAreChecked) {
    Bed bed;
    bed.all_alive();
    auto mine = bed.keys_of(bed.own, 4);
    // A command whose origin is not the node it came from is dropped.
    bed.receive("actors", wire::encode(wire::Routed{Deliver{"t", mine[0], {}, {}, {}}, bed.other, 1}), bed.third);
    bed.receive("actors", wire::encode(wire::Routed{Deliver{"t", mine[1], {}, {}, {}}, bed.third, 1}), bed.third);
    EXPECT_EQ(bed.host->handed.load(), 1u);
    // A cancel comes from the node whose request it cancels.
    bed.receive("actors", wire::encode(wire::Cancel{"t", mine[0], Target{Reply{bed.other, 1}}}), bed.third);
    EXPECT_EQ(bed.told("cancel"), 0u);
    bed.receive("actors", wire::encode(wire::Cancel{"t", mine[0], Target{Reply{bed.third, 1}}}), bed.third);
    EXPECT_EQ(bed.told("cancel"), 1u);

    // A bounce is taken for this node's own commands only, and only from the
    // node each went to.
    auto theirs = bed.keys_of(bed.other, 2);
    bed.ask(ask::Route{asked_of(theirs[0], bed.own, 5)});
    bed.ask(ask::Route{Start{"t", theirs[1], std::nullopt}});
    ASSERT_EQ(bed.sent_to(bed.other).size(), 2u);
    EXPECT_EQ(bed.held->pending.at(5).node, bed.other);
    auto bounced = [&](std::size_t i) { return wire::WrongOwner{std::get<wire::Routed>(bed.sent_to(bed.other)[i])}; };
    bed.receive("actors", wire::encode(bounced(0)), bed.third);
    bed.receive("actors", wire::encode(bounced(1)), bed.third);
    EXPECT_EQ(bed.held->waiting.count(), 0u);
    EXPECT_EQ(bed.members->refreshed, 0);
    EXPECT_TRUE(bed.held->pending.contains(5));
    bed.receive("actors", wire::encode(bounced(0)), bed.other);
    bed.receive("actors", wire::encode(bounced(1)), bed.other);
    EXPECT_EQ(bed.held->waiting.count(), 2u);
    EXPECT_EQ(bed.members->refreshed, 2);
    EXPECT_FALSE(bed.held->pending.contains(5));  // waiting, not in flight
}

// A replica's answer counts toward an owner's quorums only where the key is
// kept: from a node that has not joined, or that the key's replicas do not
// include (the owner sees the ring otherwise), it is marked receiving, as it
// is while the key still arrives by a handoff.
TEST(NodeHandlers, ReplicaAnswersCountOnlyWhereTheKeyIsKept) {
    namespace msg = core::replication::messages;
    struct Case {
        const char* name;
        bool joined;
        bool kept;
        bool receiving;
    };
    const std::vector<Case> cases = {
        {"a replica that keeps the key", true, true, false},
        {"a node the key's replicas do not include", true, false, true},
        {"a replica that has not joined", false, true, true},
    };
    for (const auto& c : cases) {
        Bed bed;
        bed.all_alive();
        // One replica a key: the ring keeps each key on one node.
        bed.ask(ask::Learn{node::node::Kind{"one", std::nullopt, std::nullopt, 1, false,
                                            core::replication::owner::Level::majority}});
        auto ring = core::placement::Ring::build({bed.own, bed.other, bed.third});
        std::string key;
        for (int i = 0; key.empty(); ++i) {
            auto k = "k" + std::to_string(i);
            if ((ring.replicas(core::placement::token("one", k), 1).front() == bed.own) == c.kept) key = k;
        }
        bed.members->joined_ = c.joined;
        // A node takes requests for a key only while it keeps an entry for it
        // or the key is its own: one it does not keep is one it kept on an
        // earlier ring.
        if (!c.kept)
            bed.held->replication.replica().receive(msg::Request{msg::Prepare{"one", key, msg::Epoch{6, bed.other}}},
                                                    false, bed.other);
        const msg::Epoch epoch{7, bed.other};
        bed.receive("replication", node::replication::wire::encode(msg::Request{msg::Prepare{"one", key, epoch}}),
                    bed.other);
        bed.receive("replication",
                    node::replication::wire::encode(msg::Request{
                        msg::Accept{"one", key, msg::Stamp{epoch, 1}, std::nullopt, 0, true, {{"v", {1}}}, {}}}),
                    bed.other);
        std::vector<msg::Reply> replies;
        for (auto& m : bed.replication_to(bed.other))
            if (auto* r = std::get_if<msg::Reply>(&m)) replies.push_back(*r);
        ASSERT_EQ(replies.size(), 2u) << c.name;
        auto* promise = std::get_if<msg::Promise>(&replies[0]);
        auto* accepted = std::get_if<msg::Accepted>(&replies[1]);
        ASSERT_TRUE(promise && accepted) << c.name;
        EXPECT_EQ(promise->receiving, c.receiving) << c.name;
        EXPECT_EQ(accepted->receiving, c.receiving) << c.name;
    }
}

// An ask this node routes to itself and hands its own host leaves no pending
// entry: its answer settles on the host, never through the node task.
TEST(NodeHandlers, AsksAnsweredHereLeaveNothingPending) {
    Bed bed;
    bed.all_alive();
    for (auto& key : bed.keys_of(bed.own, 3)) bed.ask(ask::Route{asked_of(key, bed.own, 9)});
    EXPECT_EQ(bed.held->pending.size(), 1u);  // in flight through the loopback
    bed.loop_back();
    EXPECT_EQ(bed.host->handed.load(), 3u);
    EXPECT_TRUE(bed.held->pending.empty());
}

// An ask sent to another node, whose body passed the reply on to a key of
// this node, is answered on this node's host without the node task: told so,
// the node task keeps it in flight no more.
TEST(NodeHandlers, AnAskAnsweredOnTheHostIsInFlightNoMore) {
    Bed bed;
    bed.all_alive();
    auto theirs = bed.keys_of(bed.other, 1);
    bed.ask(ask::Route{asked_of(theirs[0], bed.own, 5)});
    EXPECT_EQ(bed.held->pending.at(5).node, bed.other);
    bed.ask(ask::Settled{5});
    EXPECT_TRUE(bed.held->pending.empty());
}

// An ask in flight to a node whose connection ended, or that left the
// cluster, cannot get its answer: it is forsaken at once (its outcome is
// not known), as at a dead node. Asks at other nodes stay in flight.
TEST(NodeHandlers, AsksAtALostNodeAreForsaken) {
    Bed bed;
    bed.all_alive();
    auto others = bed.keys_of(bed.other, 2);
    auto thirds = bed.keys_of(bed.third, 1);
    bed.ask(ask::Route{asked_of(others[0], bed.own, 1)});
    bed.ask(ask::Route{asked_of(thirds[0], bed.own, 2)});
    bed.ask(ask::Contact{net::pool::Lost{bed.other}});
    auto forsaken = [&] {
        std::vector<std::int64_t> out;
        for (auto& t : bed.host->told())
            if (t.what == "forsaken") {
                EXPECT_TRUE(std::holds_alternative<core::outcome::Unreached>(t.outcome));
                out.push_back(t.id);
            }
        return out;
    };
    EXPECT_EQ(forsaken(), std::vector<std::int64_t>{1});
    EXPECT_EQ(bed.held->pending.size(), 1u);

    bed.ask(ask::Route{asked_of(others[1], bed.own, 3)});
    bed.list({{bed.own, Status::alive}, {bed.third, Status::alive}});  // the other node left
    EXPECT_EQ(forsaken(), (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(bed.held->pending.size(), 1u);
    EXPECT_EQ(bed.told("settle"), 0u);
}

// An ask is cancelled at the node it went to, also when its key has another
// owner by then: only that node can withdraw it.
TEST(NodeHandlers, ACancelGoesWhereTheAskWent) {
    Bed bed;
    bed.all_alive();
    auto key = bed.keys_of(bed.other, 1)[0];
    bed.ask(ask::Route{asked_of(key, bed.own, 4)});
    // The owner leaves: its keys go to the next replica while it hands them over.
    bed.list({{bed.own, Status::alive}, {bed.other, Status::leaving}, {bed.third, Status::alive}});
    ASSERT_NE(bed.held->owner("t", key), std::optional<NodeId>(bed.other));
    bed.ask(ask::Cancel{"t", key, Target{Reply{bed.own, 4}}});
    auto sent = bed.sent_to(bed.other);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<wire::Cancel>(sent[1]));
    EXPECT_TRUE(bed.held->pending.empty());
}

// A client owns no key: a command another node routed to it goes back to its
// origin, also before the client has its first member list.
TEST(NodeHandlers, AClientSendsOtherNodesCommandsBack) {
    for (bool joined : {false, true}) {
        Bed bed(false);
        bed.members->joined_ = joined;
        if (joined) bed.all_alive();
        auto key = bed.keys_of(bed.other, 1)[0];
        bed.receive("actors", wire::encode(wire::Routed{asked_of(key, bed.other, 3), bed.other, 2}), bed.other);
        auto back = bed.sent_to(bed.other);
        ASSERT_EQ(back.size(), 1u) << joined;
        EXPECT_EQ(std::get<wire::WrongOwner>(back[0]).routed.attempt, 2u);
        EXPECT_EQ(bed.held->waiting.count(), 0u);
        EXPECT_EQ(bed.host->handed.load(), 0u);
    }
}

// Without a majority a node keeps owning for its grace, then lets go of the
// keys that are not pinned; regaining the majority makes it the owner again.
TEST(NodeHandlers, MinorityGate) {
    Bed bed;
    const auto t0 = node::instant::monotonic();
    bed.all_alive(t0);
    auto mine = bed.keys_of(bed.own, 2);
    auto pin = core::placement::pin(*bed.own.address, "k");
    for (auto& key : mine) bed.ask(ask::Attached{"t", key});
    bed.ask(ask::Attached{"p", pin});
    EXPECT_EQ(bed.told("release"), 0u);

    bed.members->majority_ = false;
    bed.list({{bed.own, Status::alive}, {bed.other, Status::suspect}, {bed.third, Status::suspect}}, t0);
    EXPECT_TRUE(bed.held->may_own);
    EXPECT_EQ(node::node::earliest(*bed.held), t0 + 5s);
    bed.flush(t0 + 5s - 1ns);
    EXPECT_TRUE(bed.held->may_own);
    EXPECT_EQ(bed.told("release"), 0u);
    bed.flush(t0 + 5s);
    EXPECT_FALSE(bed.held->may_own);
    std::set<std::string> released;
    for (auto& t : bed.host->told())
        if (t.what == "release") released.insert(t.key);
    EXPECT_EQ(released, std::set<std::string>(mine.begin(), mine.end()));
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Nobody>(bed.held->place("t", mine[0])));
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Here>(bed.held->place("p", pin)));

    bed.members->majority_ = true;
    bed.flush(t0 + 6s);
    EXPECT_TRUE(bed.held->may_own);
    EXPECT_FALSE(bed.held->minority_since);
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Here>(bed.held->place("t", mine[0])));
}

// A node that has not joined knows only part of the cluster: a ring of that
// part would have it pull the keys it gains from the few members it knows,
// and then count itself a replica of keys the others hold newer. Its
// placement takes no ring until it joins, and then pulls what it gains from
// every member it knows.
TEST(NodeHandlers, PlacementWaitsForTheJoin) {
    Bed bed;
    bed.members->joined_ = false;
    bed.list({{bed.own, Status::alive}, {bed.other, Status::alive}});
    bed.pass();
    EXPECT_FALSE(bed.held->placement.ring());
    EXPECT_TRUE(bed.pulls_to(bed.other).empty());
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Wait>(bed.held->place("t", "k")));

    bed.members->joined_ = true;
    bed.list({{bed.own, Status::alive}, {bed.other, Status::alive}, {bed.third, Status::alive}});
    bed.pass();
    ASSERT_TRUE(bed.held->placement.ring());
    EXPECT_EQ(bed.held->placement.ring()->members.size(), 3u);
    EXPECT_FALSE(bed.pulls_to(bed.other).empty());
    EXPECT_FALSE(bed.pulls_to(bed.third).empty());
}

// The grace is for a node that had a majority and lost it: the others cannot
// have taken it for dead before the grace ends. A node that joined a side
// without a majority (a partition's smaller side, the others there long
// taken for dead on the larger one) never had one, and owns nothing until it
// has one.
TEST(NodeHandlers, ANodeThatNeverHadAMajorityOwnsNothing) {
    Bed bed;
    const auto t0 = node::instant::monotonic();
    bed.members->majority_ = false;
    bed.list({{bed.own, Status::alive}, {bed.other, Status::dead}, {bed.third, Status::dead}}, t0);
    EXPECT_FALSE(bed.held->may_own);
    auto key = bed.keys_of(bed.own, 1)[0];
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Nobody>(bed.held->place("t", key)));
    bed.members->majority_ = true;
    bed.list({{bed.own, Status::alive}, {bed.other, Status::alive}, {bed.third, Status::alive}}, t0 + 1s);
    EXPECT_TRUE(bed.held->may_own);
    // Once it has had one, losing it leaves the grace.
    bed.members->majority_ = false;
    bed.list({{bed.own, Status::alive}, {bed.other, Status::suspect}, {bed.third, Status::suspect}}, t0 + 2s);
    EXPECT_TRUE(bed.held->may_own);
    bed.flush(t0 + 7s);
    EXPECT_FALSE(bed.held->may_own);
}

// A node task that did not run for its grace (its process was stopped) may
// have been taken for dead meanwhile and its keys written on another node,
// while its activations kept the state they had: before it handles anything
// it took after the stall, it lets go of the activation of every key that is
// not pinned, so that the next command activates the key anew. A shorter gap,
// or a sleep the loop chose, lets go of nothing.
TEST(NodeHandlers, AStalledNodeLetsGoOfItsActivations) {
    Bed bed;
    const auto t0 = node::instant::monotonic();
    bed.all_alive(t0);
    auto mine = bed.keys_of(bed.own, 2);
    auto pin = core::placement::pin(*bed.own.address, "k");
    for (auto& key : mine) bed.ask(ask::Attached{"t", key});
    bed.ask(ask::Attached{"p", pin});

    EXPECT_FALSE(node::node::awake(*bed.held, t0));
    EXPECT_FALSE(node::node::awake(*bed.held, t0 + 5s - 1ns));
    bed.held->ran = t0 + 20s;  // the loop went to sleep until then
    EXPECT_FALSE(node::node::awake(*bed.held, t0 + 25s - 1ns));
    EXPECT_EQ(bed.told("release"), 0u);

    EXPECT_TRUE(node::node::awake(*bed.held, t0 + 30s - 1ns));
    std::set<std::string> released;
    for (auto& t : bed.host->told())
        if (t.what == "release") released.insert(t.key);
    EXPECT_EQ(released, std::set<std::string>(mine.begin(), mine.end()));
    // Still the owner: a command for the key is handed here, after the release.
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Here>(bed.held->place("t", mine[0])));
    bed.receive("actors", wire::encode(wire::Routed{asked_of(mine[0], bed.other, 4), bed.other, 1}), bed.other);
    std::vector<std::string> told;
    for (auto& t : bed.host->told())
        if (t.what == "release" || t.what == "hand") told.push_back(t.what + " " + t.key);
    EXPECT_EQ(told.back(), "hand " + mine[0]);
    EXPECT_EQ(told.size(), 3u);
    EXPECT_FALSE(node::node::awake(*bed.held, t0 + 30s));
}

// A node that hears it was taken for dead (a cut only the others saw: it
// heard them all along) may have had its keys activated and written
// elsewhere: it lets go of every activation but a pinned key's, once, and
// the next command activates the key anew.
TEST(NodeHandlers, ANodeTakenForDeadLetsGoOfItsActivations) {
    Bed bed;
    const auto t0 = node::instant::monotonic();
    bed.all_alive(t0);
    auto mine = bed.keys_of(bed.own, 2);
    auto pin = core::placement::pin(*bed.own.address, "k");
    for (auto& key : mine) bed.ask(ask::Attached{"t", key});
    bed.ask(ask::Attached{"p", pin});
    bed.flush(t0 + 1s);
    EXPECT_EQ(bed.told("release"), 0u);

    bed.members->held_dead_ = true;
    bed.flush(t0 + 2s);
    std::set<std::string> released;
    for (auto& t : bed.host->told())
        if (t.what == "release") released.insert(t.key);
    EXPECT_EQ(released, std::set<std::string>(mine.begin(), mine.end()));
    bed.flush(t0 + 3s);
    EXPECT_EQ(bed.told("release"), 2u);
}

// A grace of nothing (a dead_after of zero or nearly) would make every event
// a stall, and let go of every activation each time: a stall lasts a
// heartbeat period at least, the longest the loop sleeps.
TEST(NodeHandlers, AStallIsLongerThanAHeartbeatWhateverTheGrace) {
    Bed bed;
    const auto t0 = node::instant::monotonic();
    bed.all_alive(t0);
    auto mine = bed.keys_of(bed.own, 1);
    bed.ask(ask::Attached{"t", mine[0]});
    bed.held->grace = 0s;
    bed.held->heartbeat = 1s;
    EXPECT_FALSE(node::node::awake(*bed.held, t0));
    EXPECT_FALSE(node::node::awake(*bed.held, t0 + 1ms));
    EXPECT_FALSE(node::node::awake(*bed.held, t0 + 1s));
    EXPECT_EQ(bed.told("release"), 0u);
    EXPECT_TRUE(node::node::awake(*bed.held, t0 + 2s));
    EXPECT_EQ(bed.told("release"), 1u);
}

// The loop checks for a stall with the coarse clock: it must count from the
// monotonic clock's origin and never be ahead of it, or a stall would be
// seen where there was none (or missed).
TEST(NodeHandlers, TheCoarseClockIsTheMonotonicOneAtItsLastTick) {
    for (int i = 0; i < 10'000; ++i) {
        auto before = node::instant::monotonic();
        auto coarse = node::instant::coarse();
        auto after = node::instant::monotonic();
        ASSERT_LE(coarse, after) << "read " << i;
        // A tick is milliseconds long; a second is far beyond any.
        ASSERT_GE(coarse, before - 1s) << "read " << i;
    }
}

TEST(NodeHandlers, Commands) {
    Bed bed;
    bed.all_alive();
    // Learning a type announces it once; learning it again replaces its settings.
    node::node::Kind fresh{"u", 2s, std::nullopt, 2, false, core::replication::owner::Level::one};
    bed.ask(ask::Learn{fresh});
    EXPECT_TRUE(bed.members->known.contains("u"));
    bed.members->known.clear();
    fresh.replicas = 5;
    fresh.write_timeout = 3s;
    bed.ask(ask::Learn{fresh});
    EXPECT_FALSE(bed.members->known.contains("u"));
    EXPECT_EQ(bed.held->timeout("u"), 3s);
    EXPECT_EQ(bed.held->timeout("unknown"), 5s);

    // A waiter of handed keys is answered once nothing is owed; a newer one
    // closes an older one; Owed without a waiter does nothing.
    auto [first, first_rx] = net::oneshot::make<std::vector<core::node::Entity>>();
    auto [second, second_rx] = net::oneshot::make<std::vector<core::node::Entity>>();
    bed.ask(ask::Handed{std::move(first)}, false);
    bed.ask(ask::Handed{std::move(second)});
    EXPECT_FALSE(first_rx.try_recv());
    EXPECT_EQ(second_rx.try_recv(), std::vector<core::node::Entity>{});
    auto observed = bed.told("observe");
    bed.ask(ask::Owed{});
    EXPECT_EQ(bed.told("observe"), observed);

    // An activation of a type no member hosts fails at once.
    bed.list({});
    auto [reply, taken] = net::oneshot::make<node::node::Taken>();
    bed.ask(ask::Activate{std::move(reply), "t", "k", std::nullopt});
    auto answer = taken.try_recv();
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error().message, "no member hosts t");
    auto log = bed.host->told();
    ASSERT_FALSE(log.empty());
    auto* failed = std::get_if<node::events::WriteFailed>(&log.back().event);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->operation, node::events::Operation::activate);

    // An answer from a member for an id nothing waits for still settles;
    // Stop ends the loop.
    bed.list({{bed.own, Status::alive}, {bed.other, Status::alive}, {bed.third, Status::alive}});
    bed.receive("replies", wire::encode_answer(77, Outcome::missing("t", "k")), bed.other);
    EXPECT_EQ(bed.host->settled(77), Outcome::missing("t", "k"));
    EXPECT_FALSE(bed.ask(ask::Stop{}));
}

// Commands wait while the node has not joined; past the queue's capacity they
// fail with a text that names the usual capacity.
TEST(NodeHandlers, WaitingQueueIsBounded) {
    Bed bed(true, 2);
    bed.members->joined_ = false;
    for (std::int64_t i = 0; i < 3; ++i) bed.ask(ask::Route{asked_of("k" + std::to_string(i), bed.own, i)});
    const std::string full = "100000 messages wait on this node for their keys already";
    // The asker reads why.
    EXPECT_EQ(bed.host->settled(2), Outcome::unreached("t", "k2", full));
    bed.ask(ask::Route{Start{"t", "s", core::bytes::Bytes{1}}});
    EXPECT_EQ(bed.held->waiting.count(), 2u);
    auto log = bed.host->told();
    auto* dropped = std::get_if<node::events::MessageDropped>(&log.back().event);
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->reason, full);
    // A start without a state, which only wakes its key early, goes without a report.
    auto drops = [&] {
        std::size_t n = 0;
        for (const auto& t : bed.host->told()) n += std::holds_alternative<node::events::MessageDropped>(t.event);
        return n;
    };
    auto before = drops();
    bed.ask(ask::Route{Start{"t", "s", std::nullopt}});
    EXPECT_EQ(bed.held->waiting.count(), 2u);
    EXPECT_EQ(drops(), before);
}

// The waiting queue is bounded in bytes too: large commands that wait for
// their keys take it to its byte capacity, and the next one fails at once
// (an ask answered unreached, a start reported dropped) while small ones
// still fit; what left the queue frees its bytes.
TEST(NodeHandlers, WaitingQueueIsBoundedInBytes) {
    const std::uint64_t capacity = 10 << 20;
    Bed bed(true, node::routing::waiting::Waiting::default_capacity, capacity);
    bed.members->joined_ = false;
    const core::bytes::Bytes big(4 << 20, 1);
    for (std::int64_t i = 0; i < 3; ++i)
        bed.ask(ask::Route{Deliver{"t", "k" + std::to_string(i), big, Target{Reply{bed.own, i}}, {}}});
    EXPECT_EQ(bed.held->waiting.count(), 2u);
    EXPECT_LE(bed.held->waiting.bytes(), capacity);
    EXPECT_EQ(bed.host->settled(2),
              Outcome::unreached("t", "k2",
                                 fmt::format("{} bytes of messages wait on this node for their keys already",
                                             bed.held->waiting.bytes())));
    bed.ask(ask::Route{Start{"t", "s", big}});
    auto log = bed.host->told();
    auto* dropped = std::get_if<node::events::MessageDropped>(&log.back().event);
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->reason, fmt::format("{} bytes of messages wait on this node for their keys already",
                                           bed.held->waiting.bytes()));
    // A small command still fits.
    bed.ask(ask::Route{asked_of("small", bed.own, 9)});
    EXPECT_EQ(bed.held->waiting.count(), 3u);
    // A cancel takes one out, and its bytes with it: a large one fits again.
    bed.ask(ask::Cancel{"t", "k0", Target{Reply{bed.own, 0}}});
    EXPECT_EQ(bed.held->waiting.count(), 2u);
    bed.ask(ask::Route{Deliver{"t", "k3", big, Target{Reply{bed.own, 3}}, {}}});
    EXPECT_EQ(bed.held->waiting.count(), 3u);
    EXPECT_LE(bed.held->waiting.bytes(), capacity);
}

// The table of asks in flight recycles its nodes: through rounds of inserts
// and erases it holds what a plain map would, a copy keeps spares of its own,
// and no more than `Spares::kept` freed nodes are kept.
TEST(NodeHandlers, ThePendingTableRecyclesAtMostItsBoundOfNodes) {
    struct Round {
        int insert, erase;
    };
    const std::vector<Round> rounds = {{1, 1}, {10, 3}, {100, 90}, {2000, 2000}, {1500, 0}, {0, 1500}, {7, 7}};
    node::node::PendingAsks table;
    std::map<std::int64_t, std::string> model;
    std::int64_t next = 0;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        for (int i = 0; i < rounds[r].insert; ++i, ++next) {
            auto key = "key of a long enough name " + std::to_string(next);
            table.insert_or_assign(next, node::node::Pending{id(std::uint8_t(next % 7)), Outcome::unreached("t", key)});
            model[next] = key;
        }
        for (int i = 0; i < rounds[r].erase && !model.empty(); ++i) {
            // From both ends, so that old and new nodes are freed.
            auto it = i % 2 ? std::prev(model.end()) : model.begin();
            EXPECT_EQ(table.erase(it->first), 1u) << "round " << r;
            model.erase(it);
        }
        ASSERT_EQ(table.size(), model.size()) << "round " << r;
        for (const auto& [key, text] : model) {
            auto it = table.find(key);
            ASSERT_NE(it, table.end()) << "round " << r << ", ask " << key;
            EXPECT_EQ(it->second.outcome, Outcome::unreached("t", text)) << "round " << r;
            EXPECT_EQ(it->second.node, id(std::uint8_t(key % 7))) << "round " << r;
        }
        EXPECT_LE(table.get_allocator().spares->spare(), node::node::Spares::kept) << "round " << r;
    }
    // After 2,000 erases in one round the bound was reached.
    auto copy = table;
    EXPECT_NE(copy.get_allocator().spares, table.get_allocator().spares);
    EXPECT_EQ(copy.size(), table.size());
    table.clear();
    EXPECT_EQ(table.get_allocator().spares->spare(), node::node::Spares::kept);
}

namespace {

namespace msg = core::replication::messages;
namespace pull = core::handoff::messages;

core::bytes::Bytes replicated(node::replication::wire::Message m) { return node::replication::wire::encode(m); }

// The replies a replica sent `to`, by kind name.
std::vector<std::string> replied(Bed& bed, const NodeId& to) {
    std::vector<std::string> out;
    for (auto& m : bed.replication_to(to))
        if (auto* r = std::get_if<msg::Reply>(&m)) out.emplace_back(msg::kind_of(*r));
    return out;
}

}  // namespace

// An answer settles an ask only when it comes from the node the ask went
// to, or from a member a reply slot was handed to; and an answer goes out
// only to a member or over a connection its asker keeps here, never to an
// address a reply slot names.
TEST(NodeHandlers, AnswersComeFromAndGoToWhereTheyMay) {
    Bed bed;
    bed.all_alive();
    const NodeId stranger = id(9);
    auto theirs = bed.keys_of(bed.other, 1);
    bed.ask(ask::Route{asked_of(theirs[0], bed.own, 5)});
    ASSERT_EQ(bed.held->pending.at(5).node, bed.other);

    // A stranger names the ask's id: nothing settles, the ask stays in flight.
    bed.receive("replies", wire::encode_answer(5, Outcome::missing("t", "forged")), stranger);
    EXPECT_FALSE(bed.host->settled(5));
    EXPECT_TRUE(bed.held->pending.contains(5));
    // A member a body handed the reply slot to answers it.
    bed.receive("replies", wire::encode_answer(6, Outcome::missing("t", "passed")), bed.third);
    EXPECT_EQ(bed.host->settled(6), Outcome::missing("t", "passed"));
    // The node the ask went to answers it.
    bed.receive("replies", wire::encode_answer(5, Outcome::missing("t", theirs[0])), bed.other);
    EXPECT_EQ(bed.host->settled(5), Outcome::missing("t", theirs[0]));
    EXPECT_FALSE(bed.held->pending.contains(5));
    // Once that node has left, its asks are forsaken here, and a late answer
    // from it changes nothing.
    bed.ask(ask::Route{asked_of(theirs[0], bed.own, 7)});
    ASSERT_EQ(bed.held->pending.at(7).node, bed.other);
    bed.list({{bed.own, Status::alive}, {bed.third, Status::alive}});
    auto forsaken = bed.host->settled(7);
    ASSERT_TRUE(forsaken);
    EXPECT_NE(forsaken, Outcome::missing("t", theirs[0]));
    bed.receive("replies", wire::encode_answer(7, Outcome::missing("t", theirs[0])), bed.other);
    EXPECT_EQ(bed.host->settled(7), forsaken);

    // A delivery whose reply slot names a stranger's address: no dial, no answer.
    bed.all_alive();
    auto mine = bed.keys_of(bed.own, 2);
    bed.receive("actors", wire::encode(wire::Routed{Deliver{"t", mine[0], {}, Target{Reply{stranger, 1}}, {}}, bed.third, 1}),
                bed.third);
    bed.loop_back();
    EXPECT_EQ(bed.host->handed.load(), 1u);
    bed.ask(ask::Answer{Target{Reply{stranger, 1}}, Outcome::missing("t", mine[0])});
    EXPECT_EQ(bed.replies_to(stranger), 0u);
    // One naming a member is answered.
    bed.ask(ask::Answer{Target{Reply{bed.third, 2}}, Outcome::missing("t", mine[1])});
    EXPECT_EQ(bed.replies_to(bed.third), 1u);
}

// Replica and handoff requests are served to live members only: never to a
// stranger or a client, and never by a client, which keeps no replica. A
// prepare or a write makes no entry for a key this node does not keep.
TEST(NodeHandlers, ReplicationIsBetweenMembers) {
    const NodeId stranger = id(9);
    NodeId client{std::nullopt, {}};
    client.incarnation.fill(8);
    for (bool member : {true, false}) {
        Bed bed(member);
        bed.all_alive();
        auto key = bed.keys_of(bed.own, 1)[0];
        const msg::Stamp stamp{{1, bed.other}, 1};
        std::vector<std::pair<NodeId, std::vector<node::replication::wire::Message>>> tries;
        for (const NodeId& from : {stranger, client, bed.other}) {
            msg::Stamp theirs{{1, from}, 1};
            tries.push_back({from,
                             {msg::Request{msg::Prepare{"t", key, {1, from}}},
                              msg::Request{msg::Accept{"t", key, theirs, {}, 0, true, {{"x", {1}}}, {}}},
                              msg::Request{msg::FetchPages{"t", key, {1, from}, {"x"}, 0}},
                              msg::Request{msg::Bury{"t", key, stamp, from}},
                              pull::Pull{pull::PullRange{"t", from, 1, {{0, 0}}}}}});
        }
        for (auto& [from, messages] : tries) {
            if (from == bed.other) continue;
            for (auto& m : messages) bed.receive("replication", replicated(m), from);
        }
        EXPECT_FALSE(bed.held->replication.replica().entry("t", key)) << member;
        EXPECT_TRUE(bed.replication_to(stranger).empty()) << member;
        // The same from a member: a member answers each, a client none.
        for (auto& m : tries.back().second) bed.receive("replication", replicated(m), bed.other);
        auto answers = replied(bed, bed.other);
        if (member) {
            EXPECT_EQ(answers, (std::vector<std::string>{"Promise", "Accepted", "Pages", "Buried"}));
            EXPECT_TRUE(bed.held->replication.replica().entry("t", key));
        } else {
            EXPECT_TRUE(answers.empty());
            EXPECT_FALSE(bed.held->replication.replica().entry("t", key));
        }
    }

    // With a fourth member, keys of "t" (three replicas) that this node does
    // not keep: a member's prepare or write makes no entry for them.
    Bed bed;
    const NodeId fourth = id(4);
    bed.list({{bed.own, Status::alive}, {bed.other, Status::alive}, {bed.third, Status::alive}, {fourth, Status::alive}});
    auto ring = core::placement::Ring::build({bed.own, bed.other, bed.third, fourth});
    std::string elsewhere;
    for (int i = 0; elsewhere.empty(); ++i) {
        auto key = "e" + std::to_string(i);
        auto r = ring.replicas(core::placement::token("t", key), 3);
        if (std::find(r.begin(), r.end(), bed.own) == r.end()) elsewhere = key;
    }
    bed.receive("replication", replicated(msg::Request{msg::Prepare{"t", elsewhere, {1, bed.other}}}), bed.other);
    bed.receive("replication",
                replicated(msg::Request{msg::Accept{"t", elsewhere, {{1, bed.other}, 1}, {}, 0, true, {{"x", {1}}}, {}}}),
                bed.other);
    EXPECT_FALSE(bed.held->replication.replica().entry("t", elsewhere));
    // The member may see a ring this node keeps the key on and has not
    // learned: it is answered as by a replica still receiving the key, which
    // counts toward no quorum.
    std::vector<msg::Reply> answers;
    for (auto& m : bed.replication_to(bed.other))
        if (auto* r = std::get_if<msg::Reply>(&m)) answers.push_back(*r);
    ASSERT_EQ(answers.size(), 2u);
    auto* promise = std::get_if<msg::Promise>(&answers[0]);
    auto* accepted = std::get_if<msg::Accepted>(&answers[1]);
    ASSERT_TRUE(promise && accepted);
    EXPECT_TRUE(promise->receiving);
    EXPECT_TRUE(accepted->receiving);
    // Once this node keeps the key, what it was sent is its replica's: the
    // write, and the promise that refuses an older owner.
    bed.list({{bed.own, Status::alive}, {bed.other, Status::alive}, {bed.third, Status::alive}});
    const auto* kept = bed.held->replication.replica().entry("t", elsewhere);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->accepted, std::optional(msg::Stamp{{1, bed.other}, 1}));
    EXPECT_EQ(kept->pages.at("x"), core::bytes::Bytes({1}));
    EXPECT_EQ(bed.held->unkept.size(), 0u);
}

// A joiner may pull before this node has heard it is live (it joined through
// another member): the pull waits and is served once it is listed, so the
// joiner need not ask again; a stranger never listed is served nothing.
TEST(NodeHandlers, APullFromANodeNotYetLiveIsServedOnceItIs) {
    namespace hm = core::handoff::messages;
    Bed bed;
    bed.list({{bed.own, Status::alive}, {bed.other, Status::alive}});
    const NodeId stranger = id(9);
    for (const NodeId& from : {bed.third, stranger}) {
        hm::PullRange all{"t", from, 5, {core::placement::Range{0, 0}}};
        bed.receive("replication", node::replication::wire::encode(hm::Pull{all}), from);
    }
    auto served = [&](const NodeId& to) {
        std::size_t n = 0;
        for (auto& m : bed.replication_to(to))
            if (auto* p = std::get_if<hm::Pull>(&m))
                if (auto* r = std::get_if<hm::RangeKeys>(p); r && r->transfer == 5 && r->final) ++n;
        return n;
    };
    EXPECT_EQ(served(bed.third), 0u);
    bed.list({{bed.own, Status::alive}, {bed.other, Status::alive}, {bed.third, Status::alive}});
    EXPECT_EQ(served(bed.third), 1u);
    EXPECT_EQ(served(stranger), 0u);
}

// A node keeps aside what it is sent for keys it does not keep within its
// bounds: past them the key held longest goes.
TEST(NodeHandlers, WhatIsHeldAsideIsBounded) {
    namespace msg = core::replication::messages;
    const NodeId owner = id(2);
    core::replication::replica::Replica replica(id(1), 1'000'000);
    node::node::Unkept unkept(100);
    for (int i = 0; i < 10; ++i) {
        auto key = "k" + std::to_string(i);
        (void)unkept.hold(msg::Request{msg::Accept{"t", key, {{1, owner}, 1}, {}, 0, true, {{"x", core::bytes::Bytes(20, 1)}}, {}}},
                          replica, owner);
    }
    EXPECT_LE(unkept.size(), 4u);  // each costs 24 bytes of 100
    // A state larger than a part moves whole.
    core::replication::replica::Replica small(id(1), 400);
    node::node::Unkept roomy(1'000'000);
    const msg::PageMap pages{{"a", core::bytes::Bytes(300, 2)}, {"b", core::bytes::Bytes(300, 3)}};
    (void)roomy.hold(msg::Request{msg::Accept{"t", "big", {{1, owner}, 1}, {}, 0, false, {{"a", pages.at("a")}}, {}}},
                     small, owner);
    (void)roomy.hold(msg::Request{msg::Accept{"t", "big", {{1, owner}, 1}, {}, 1, true, {{"b", pages.at("b")}}, {}}},
                     small, owner);
    roomy.settle("t", "big", small);
    ASSERT_TRUE(small.entry("t", "big"));
    EXPECT_EQ(small.entry("t", "big")->pages, pages);
    unkept.settle(replica, [](std::string_view, std::string_view) { return true; });
    EXPECT_FALSE(replica.entry("t", "k0"));
    EXPECT_TRUE(replica.entry("t", "k9"));
    EXPECT_EQ(unkept.size(), 0u);
}

// A type this node could not resolve is kept (without a count) only when a
// member hosts it, and only so many: a name a peer made up leaves nothing in
// the counts and no ring.
TEST(NodeHandlers, GivenUpNamesNoMemberHostsLeaveNothing) {
    Bed bed;
    bed.all_alive();
    for (int i = 0; i < 100; ++i) bed.ask(ask::GiveUp{"made.up:" + std::to_string(i)});
    EXPECT_EQ(bed.held->counts.all().size(), 2u);
    // Hosted by a member, it is counted (every member keeps its keys).
    bed.members->list.back().types.insert("elsewhere:x");
    bed.members->changed_ = true;
    bed.flush();
    bed.ask(ask::GiveUp{"elsewhere:x"});
    EXPECT_TRUE(bed.held->counts.contains("elsewhere:x"));
    EXPECT_EQ(bed.held->counts.count("elsewhere:x"), std::nullopt);

    // However many a member hosts, a bounded number is kept without a count;
    // past it a name stays unknown, and learning one frees its place.
    const auto limit = node::placement::Counts::uncounted_limit;
    auto& hosted = bed.members->list.back().types;
    for (std::size_t i = 0; i < limit + 50; ++i) hosted.insert("elsewhere:" + std::to_string(i));
    bed.members->changed_ = true;
    bed.flush();
    for (std::size_t i = 0; i < limit + 50; ++i) bed.ask(ask::GiveUp{"elsewhere:" + std::to_string(i)});
    EXPECT_EQ(bed.held->counts.all().size(), 2u + limit);
    EXPECT_FALSE(bed.held->counts.contains("elsewhere:" + std::to_string(limit + 10)));
    bed.ask(ask::Learn{node::node::Kind{"elsewhere:0", std::nullopt, std::nullopt, 2, false,
                                        core::replication::owner::Level::one}});
    EXPECT_EQ(bed.held->counts.count("elsewhere:0"), 2u);
    bed.ask(ask::GiveUp{"elsewhere:" + std::to_string(limit + 10)});
    EXPECT_TRUE(bed.held->counts.contains("elsewhere:" + std::to_string(limit + 10)));
    bed.ask(ask::GiveUp{"elsewhere:" + std::to_string(limit + 11)});
    EXPECT_FALSE(bed.held->counts.contains("elsewhere:" + std::to_string(limit + 11)));
    // Its own types the node learns whatever it gave up.
    bed.ask(ask::Learn{node::node::Kind{"own:t", std::nullopt, std::nullopt, 3, false,
                                        core::replication::owner::Level::majority}});
    EXPECT_EQ(bed.held->counts.count("own:t"), 3u);
}

// A member pulls a range of many keys: the node's answer goes out only as
// fast as the member's backlog leaves room, the rest waits in the outbox;
// asked again, the new stream replaces what of the old one waited, so
// asking over and over never piles answers up.
TEST(NodeHandlers, BulkAnswersWaitForRoomAndANewerStreamReplacesTheOlder) {
    Bed bed;
    bed.all_alive();
    const std::uint64_t room = 1'500'000;
    bed.held->outbox = node::node::Outbox(room);
    // 64 keys of 64 KiB each, handed to this node by the other member.
    const core::replication::messages::Stamp stamp{{1, bed.other}, 1};
    for (int batch = 0; batch < 2; ++batch) {
        core::handoff::messages::HandKeys hand{"t", bed.other, 1, std::uint32_t(batch), batch == 1, {}};
        for (int i = 0; i < 32; ++i) {
            core::replication::messages::Copy c;
            c.key = "bulk" + std::to_string(batch * 32 + i);
            c.accepted = stamp;
            c.pages["p"] = core::bytes::Bytes(65'536, std::uint8_t(i));
            c.final = true;
            hand.keys.push_back(std::move(c));
        }
        bed.receive("replication", node::replication::wire::encode(core::handoff::messages::Pull{hand}), bed.other);
    }
    ASSERT_EQ(bed.held->replication.replica().keys("t").size(), 64u);
    // The batches of each stream that wait for the other member's dial.
    auto batches = [&] {
        std::map<std::uint64_t, std::size_t> out;
        auto& pool = *bed.held->node.reach()->pool;
        std::lock_guard lock(pool.mutex_for_tests());
        auto& dials = pool.state_for_tests().dials;
        if (auto d = dials.find(*bed.other.address); d != dials.end())
            for (auto& q : d->second.queue) {
                auto m = node::replication::wire::decode(q.payload);
                auto* p = m ? std::get_if<core::handoff::messages::Pull>(&*m) : nullptr;
                auto* r = p ? std::get_if<core::handoff::messages::RangeKeys>(p) : nullptr;
                if (r) ++out[r->stream];
            }
        return out;
    };
    auto pull = [&] {
        core::handoff::messages::PullRange all{"t", bed.other, 9, {core::placement::Range{0, 0}}};
        bed.receive("replication", node::replication::wire::encode(core::handoff::messages::Pull{all}), bed.other);
    };
    pull();
    const auto backlog = bed.held->node.reach()->pool->backlog(bed.other);
    EXPECT_LE(backlog, room + (1u << 20) + 65'536);
    auto sent = batches();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GE(sent.begin()->second, 1u);
    EXPECT_LT(sent.begin()->second, 4u);  // of 5
    const auto held_first = bed.held->outbox.bytes();
    EXPECT_GT(held_first, 2u << 20);
    pull();
    // What waited of the first stream is gone; the second waits whole.
    EXPECT_EQ(batches(), sent);
    EXPECT_GE(bed.held->outbox.bytes(), 4u << 20);
    EXPECT_LE(bed.held->outbox.bytes(), held_first + (2u << 20));
}

namespace {

namespace msg = core::replication::messages;
namespace hold = core::hold;
namespace rwire = node::replication::wire;

// The node's clock, set by the test.
struct Clocked {
    Instant now = node::instant::monotonic();
    explicit Clocked(Bed& bed) { bed.held->clock = [this] { return now; }; }
};

// Answers as replica `from` every prepare and write of the key that waits in
// the pool for it, and hands its answers to the node.
void answer_as(Bed& bed, const NodeId& from, const std::string& key) {
    for (auto& m : bed.replication_to(from)) {
        auto* r = std::get_if<msg::Request>(&m);
        if (!r || msg::key_of(*r) != key) continue;
        if (auto* p = std::get_if<msg::Prepare>(r))
            bed.receive("replication", rwire::encode(msg::Reply{msg::Promise{"t", key, p->epoch, from, {}, {}, {}, false}}),
                        from);
        if (auto* a = std::get_if<msg::Accept>(r); a && a->final)
            bed.receive("replication", rwire::encode(msg::Reply{msg::Accepted{"t", key, a->stamp, from, false}}), from);
    }
}

// The hold's messages waiting in the pool for `to`.
std::vector<hold::Message> holds_to(Bed& bed, const NodeId& to) {
    std::vector<hold::Message> out;
    for (auto& m : bed.replication_to(to))
        if (auto* h = std::get_if<hold::Message>(&m)) out.push_back(*h);
    return out;
}

template <class T>
std::size_t count_of(const std::vector<hold::Message>& ms) {
    return std::count_if(ms.begin(), ms.end(), [](auto& m) { return std::holds_alternative<T>(m); });
}

std::size_t promises_to(Bed& bed, const NodeId& to, const std::string& key) {
    std::size_t n = 0;
    for (auto& m : bed.replication_to(to))
        if (auto* r = std::get_if<msg::Reply>(&m))
            if (auto* p = std::get_if<msg::Promise>(r); p && p->key == key) ++n;
    return n;
}

}  // namespace

// A replica promises a key to another owner only once the node it promised
// the key to lets it go (Released, which it asks for with Holding) or its
// hold lapses here; a holder answers Holding only for a key it has no
// activation of, and lets its keys go at its replicas when an activation ends.
TEST(NodeHandlers, APrepareWaitsForTheKeysHolder) {
    Bed bed;
    bed.all_alive();
    Clocked clock(bed);
    auto theirs = bed.keys_of(bed.other, 2);
    // `other` takes its key: this replica promises it, and heard from it.
    bed.receive("replication", rwire::encode(msg::Request{msg::Prepare{"t", theirs[0], {1, bed.other}}}), bed.other);
    ASSERT_EQ(promises_to(bed, bed.other, theirs[0]), 1u);

    // `third` asks for it: kept back, and `other` is asked whether it still holds it.
    bed.receive("replication", rwire::encode(msg::Request{msg::Prepare{"t", theirs[0], {2, bed.third}}}), bed.third);
    EXPECT_EQ(promises_to(bed, bed.third, theirs[0]), 0u);
    auto asked = holds_to(bed, bed.other);
    ASSERT_EQ(count_of<hold::Holding>(asked), 1u);
    // The loop wakes when the holder's hold lapses here, at the latest.
    auto due = node::node::earliest(*bed.held);
    ASSERT_TRUE(due);
    EXPECT_LE(*due, clock.now + Bed::hold_span);
    // A release by anyone but the holder, or of another epoch, frees nothing.
    bed.receive("replication", rwire::encode(hold::Message{hold::Released{"t", theirs[0], {1, bed.other}}}), bed.third);
    bed.receive("replication", rwire::encode(hold::Message{hold::Released{"t", theirs[0], {0, bed.other}}}), bed.other);
    EXPECT_EQ(promises_to(bed, bed.third, theirs[0]), 0u);
    // The holder lets it go: the kept prepare is answered at once.
    bed.receive("replication", rwire::encode(hold::Message{hold::Released{"t", theirs[0], {1, bed.other}}}), bed.other);
    EXPECT_EQ(promises_to(bed, bed.third, theirs[0]), 1u);

    // Another key: its holder never answers, and its hold lapses here.
    bed.receive("replication", rwire::encode(msg::Request{msg::Prepare{"t", theirs[1], {1, bed.other}}}), bed.other);
    clock.now += 1s;
    bed.receive("replication", rwire::encode(msg::Request{msg::Prepare{"t", theirs[1], {2, bed.third}}}), bed.third);
    EXPECT_EQ(promises_to(bed, bed.third, theirs[1]), 0u);
    clock.now += Bed::hold_span - 1s - 1ns;
    bed.pass();
    EXPECT_EQ(promises_to(bed, bed.third, theirs[1]), 0u);
    clock.now += 1ns;
    bed.pass();
    EXPECT_EQ(promises_to(bed, bed.third, theirs[1]), 1u);

    // Asked about a key of its own: answered only once it has no activation,
    // and never about another node's epoch.
    auto mine = bed.keys_of(bed.own, 1);
    bed.ask(ask::Attached{"t", mine[0]});
    const msg::Epoch epoch{4, bed.own};
    bed.receive("replication", rwire::encode(hold::Message{hold::Holding{"t", mine[0], epoch}}), bed.third);
    bed.receive("replication", rwire::encode(hold::Message{hold::Holding{"t", "x", {4, bed.other}}}), bed.third);
    EXPECT_EQ(count_of<hold::Released>(holds_to(bed, bed.third)), 0u);
    bed.ask(ask::Detached{"t", mine[0]});
    bed.receive("replication", rwire::encode(hold::Message{hold::Holding{"t", mine[0], epoch}}), bed.third);
    EXPECT_EQ(count_of<hold::Released>(holds_to(bed, bed.third)), 1u);
}

// An activation answers only while enough of its key's replicas bar other
// owners, each without a break since it answered the activation's take: a
// command waits while they do not, and the activation is let go; renewals
// that its replicas answer keep the hold standing.
TEST(NodeHandlers, AnActivationAnswersOnlyWhileItsHoldStands) {
    Bed bed;
    bed.all_alive();
    Clocked clock(bed);
    auto mine = bed.keys_of(bed.own, 1);
    const auto& key = mine[0];
    // `third` is suspect: a take decides on two promises, and it answers nothing.
    bed.list({{bed.own, Status::alive}, {bed.other, Status::alive}, {bed.third, Status::dead}}, clock.now);
    auto [reply, taken] = net::oneshot::make<node::replication::service::Taken>();
    bed.ask(ask::Attached{"t", key});
    bed.ask(ask::Activate{std::move(reply), "t", key, std::nullopt});
    // Nothing is answered from memory before the take ends.
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Here>(bed.held->place("t", key)));
    bed.loop_back();
    answer_as(bed, bed.other, key);
    bed.loop_back();
    answer_as(bed, bed.other, key);
    bed.loop_back();
    ASSERT_TRUE(taken.ready());
    const auto took = clock.now;
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Here>(bed.held->place("t", key)));

    // Two of three replicas (this one and `other`) vouched, and both bar every
    // other owner while it stands, so no take can gather two promises: it stands for
    // the span counted on after the take went out, and no longer without renewals.
    const auto counted = core::hold::counted(Bed::hold_span);
    clock.now = took + counted - 1ns;
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Here>(bed.held->place("t", key)));
    // Renewals `other` answers keep it standing, from when they went out.
    clock.now = took + 1s;
    node::node::renewing(bed.sender(), *bed.held, clock.now);
    auto renewals = holds_to(bed, bed.other);
    ASSERT_EQ(count_of<hold::Hold>(renewals), 1u);
    for (auto& m : renewals)
        if (auto* h = std::get_if<hold::Hold>(&m))
            bed.receive("replication", rwire::encode(hold::Message{hold::Held{h->round, h->view}}), bed.other);
    clock.now = took + counted + 1s - 1ns;
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Here>(bed.held->place("t", key)));
    node::node::renewing(bed.sender(), *bed.held, clock.now);
    EXPECT_EQ(bed.told("release"), 0u);
    // Then no answer: a command waits, and the activation is let go.
    clock.now = took + counted + 1s;
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Wait>(bed.held->place("t", key)));
    node::node::renewing(bed.sender(), *bed.held, clock.now);
    EXPECT_EQ(bed.told("release"), 1u);

    // Its activation ends: the key is let go at every replica.
    bed.ask(ask::Detached{"t", key});
    for (const auto& to : {bed.other, bed.third})
        EXPECT_EQ(count_of<hold::Released>(holds_to(bed, to)), 1u);
    EXPECT_TRUE(std::holds_alternative<node::routing::service::place::Here>(bed.held->place("t", key)));
}
