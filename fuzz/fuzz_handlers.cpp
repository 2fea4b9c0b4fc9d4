// The stateful handlers a peer's "replication" messages reach: this node's
// replica and owners (the replication service) and its handoff service,
// fed whatever decodes from the input as if from one of four members or
// from this node itself, with time passing, the timer passes, the sweep's
// hand-overs and the store's answers in between. A broken invariant, a
// sanitizer's report or a table that outgrows its bound is a finding.
//
// The input is a sequence of steps, each one byte of kind then its bytes:
//   0..159   a message: one byte of sender, two of length, the payload
//   160..199 time passes by the byte's milliseconds; the timer passes run
//   200..229 hand-overs of the keys this node keeps to a member it names
//   230..255 the store answers every request it was given
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "tavox/core/handoff/ranges.hpp"
#include "tavox/core/hold/granting.hpp"
#include "tavox/core/hold/keeping.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/core/placement.hpp"
#include "tavox/node/handoff/service/handoff.hpp"
#include "tavox/node/replication/service/replication.hpp"
#include "tavox/node/replication/wire.hpp"

namespace {

using namespace tavox;
using core::node::NodeId;
using core::overload::Overload;
namespace service = node::replication::service;
namespace handoff = node::handoff::service;
namespace msg = core::replication::messages;

NodeId member(std::uint8_t n) {
    NodeId id{"10.0.0." + std::to_string(n) + ":7000", {}};
    id.incarnation.fill(std::uint8_t(n + 1));
    return id;
}

constexpr std::uint64_t budget = 64 * 1024;
// Far more than an honest node keeps for so few keys and so short a run.
constexpr std::size_t most_outgoing = 1 << 16;

struct Node {
    node::instant::Instant now{std::chrono::seconds(1000)};
    std::vector<NodeId> members{member(0), member(1), member(2), member(3), member(4)};
    service::Replication replication{members[0], budget, std::chrono::seconds(5), std::chrono::seconds(30),
                                     [this] { return now; }};
    handoff::Handoff hand{members[0], budget, core::backoff::Backoff{}, std::chrono::seconds(30),
                          [this] { return now; }};
    std::vector<service::Storing> storing;
    // The hold's two sides, as the node task keeps them beside its replica.
    core::hold::Granting granting{members[0], std::chrono::seconds(5)};
    core::hold::Keeping keeping{members[0], core::hold::counted(std::chrono::seconds(5))};

    service::Around around() const {
        return service::Around{{members[0], members[1], members[2]}, std::nullopt, std::nullopt, 3,
                               core::replication::owner::Level::majority};
    }

    Node() {
        hand.knows(std::set<NodeId>(members.begin(), members.end()));
        // A ring step this node pulls ranges for, from the members before it.
        auto from = core::placement::Ring::build({members[1], members[2], members[3], members[4]});
        auto to = core::placement::Ring::build(members);
        auto ranges = core::handoff::ranges::gained(from, to, members[0], 3);
        hand.begin(node::placement::Step{"t", from, to, ranges},
                   handoff::Type{false, 3, core::replication::owner::Level::majority});
        // Keys this node owns: their owners take answers from the replicas.
        for (const char* key : {"a", "b"})
            replication.activate("t", key, msg::PageMap{{"p", core::bytes::Bytes{1, 2, 3}}}, around(),
                                 [](service::Taken) {}, now);
        drain();
    }

    void drain() {
        auto out = replication.outgoing();
        auto more = hand.outgoing();
        if (out.size() + more.size() > most_outgoing) __builtin_trap();
        (void)replication.accepted_from_others();
        (void)replication.events();
        (void)hand.observed();
        (void)hand.released();
        (void)hand.moved();
        for (auto& s : replication.storing()) storing.push_back(std::move(s));
        if (storing.size() > most_outgoing) __builtin_trap();
        replication.lay(now);
    }

    void message(std::uint8_t sender, core::bytes::ByteView payload) {
        auto decoded = node::replication::wire::decode(payload);
        if (!decoded) return;
        std::optional<NodeId> from;
        if (sender % 6 != 5) from = members[sender % 5];
        std::visit(
            [&](auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, msg::Request>) {
                    const auto& key = msg::key_of(m);
                    bool arriving = !core::placement::pinned(key) &&
                                    hand.arriving(msg::actor_of(m), core::placement::token(msg::actor_of(m), key));
                    replication.request(m, arriving, from);
                } else if constexpr (std::is_same_v<M, msg::Reply>) {
                    replication.answer(m, from);
                } else if constexpr (std::is_same_v<M, core::hold::Message>) {
                    hold(m, from.value_or(members[0]));
                } else {
                    hand.receive(std::move(m), replication.replica(), from);
                }
            },
            *decoded);
    }

    // As the node task takes each: a renewal answered, an answer counted, a
    // release only from the node its promise names.
    void hold(const core::hold::Message& m, const NodeId& peer) {
        std::visit(Overload{
                       [&](const core::hold::Hold& h) { (void)granting.hold(peer, h, 1, now); },
                       [&](const core::hold::Held& h) { keeping.held(peer, h, 1); },
                       [&](const core::hold::Released& r) {
                           if (r.epoch.node == peer) replication.replica().release(r.actor, r.key, r.epoch);
                       },
                       [&](const core::hold::Holding&) {},
                   },
                   m);
        granting.heard(peer, now);
        (void)keeping.covers(peer, now, now);
    }

    void pass(std::uint8_t ms) {
        now += std::chrono::milliseconds(ms) * 50;
        for (auto& key : replication.fired(now)) replication.again(key, around());
        for (auto& key : replication.burying(now)) replication.bury(key, around().replicas, false);
        hand.fired(now, replication.replica());
    }

    void hand_over(std::uint8_t to) {
        std::vector<core::handoff::sweep::Handover> handovers;
        for (auto& key : replication.replica().keys("t"))
            if (!core::placement::pinned(key)) handovers.push_back({"t", key, {members[1 + to % 4]}});
        hand.give(std::move(handovers), replication.replica(), now);
    }

    void answer_store() {
        for (auto& s : std::exchange(storing, {})) replication.stored(s.id, std::unexpected(std::string("no store")));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Node node;
    std::size_t at = 0;
    while (at < size) {
        std::uint8_t kind = data[at++];
        if (kind < 160) {
            if (size - at < 3) break;
            std::uint8_t sender = data[at];
            std::size_t length = std::size_t(data[at + 1]) << 8 | data[at + 2];
            at += 3;
            length = std::min(length, size - at);
            node.message(sender, core::bytes::ByteView(data + at, length));
            at += length;
        } else if (kind < 200) {
            node.pass(std::uint8_t(kind - 160));
        } else if (kind < 230) {
            node.hand_over(kind);
        } else {
            node.answer_store();
        }
        node.drain();
    }
    return 0;
}
