// The outbox over a real pool whose tasks never run: what is sent to another
// node waits for its dial, and that is the backlog the outbox looks at; a
// failed dial empties it, as a connection that drains does.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "tavox/net/endpoint.hpp"
#include "tavox/node/node/outbox.hpp"

using namespace tavox;
using core::bytes::Bytes;
using core::node::NodeId;
using node::node::Outbox;

namespace {

NodeId id(std::uint8_t n) {
    NodeId out{"127.0.0.1:" + std::to_string(7000 + n), {}};
    out.incarnation.fill(n);
    return out;
}

class Bed {
public:
    const NodeId own = id(1), other = id(2);
    std::shared_ptr<net::pool::Pool> pool;
    std::optional<net::endpoint::Sender> sender;

    Bed() {
        net::pool::Settings settings;
        settings.hello = {"tavox", own.address, own.incarnation, {}, limits_.frame, limits_.message, limits_.window};
        settings.limits = limits_;
        auto [tx, rx] = net::channel::make<net::connection::Incoming>();
        incoming_ = std::move(rx);
        pool = net::pool::Pool::make(settings, tx, idle_.get_executor());
        sender.emplace(own, pool, tx, limits_.message);
    }

    std::uint64_t backlog() const { return sender->backlog(other); }
    // The dial gives up: what waited for it is gone, as if it went out.
    void drained() { (void)pool->fail(*other.address); }

    // The messages waiting for the dial, by the first byte of each.
    std::vector<std::uint8_t> waiting() {
        std::vector<std::uint8_t> out;
        std::lock_guard lock(pool->mutex_for_tests());
        auto& dials = pool->state_for_tests().dials;
        if (auto d = dials.find(*other.address); d != dials.end())
            for (auto& q : d->second.queue) out.push_back(q.payload.front());
        return out;
    }

private:
    net::limits::Limits limits_;
    asio::io_context idle_;
    net::channel::Receiver<net::connection::Incoming> incoming_;
};

// A message of `size` bytes whose first byte names it.
Bytes message(std::uint8_t name, std::size_t size = 400) {
    Bytes out(size, 0);
    out.front() = name;
    return out;
}

const auto envelope = [](std::size_t payload) { return 5 + std::string_view("replication").size() + payload; };

}  // namespace

// Messages go out while the node has room, wait here once it has none, in
// order, and go on as the backlog drains.
TEST(Outbox, HoldsWhatTheNodeHasNoRoomForAndSendsItAsItDrains) {
    Bed bed;
    Outbox box(1000);
    for (std::uint8_t n = 1; n <= 5; ++n) {
        box.put(*bed.sender, bed.other, std::nullopt, false, message(n));
        EXPECT_LE(bed.backlog(), 1000u + envelope(400)) << int(n);
    }
    EXPECT_EQ(bed.waiting(), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(box.bytes(), 3u * 400);
    EXPECT_TRUE(box.due());
    box.pour(*bed.sender, node::instant::monotonic());
    EXPECT_EQ(bed.waiting(), (std::vector<std::uint8_t>{1, 2}));  // still no room
    bed.drained();
    box.pour(*bed.sender, node::instant::monotonic());
    EXPECT_EQ(bed.waiting(), (std::vector<std::uint8_t>{3, 4}));
    bed.drained();
    box.pour(*bed.sender, node::instant::monotonic());
    EXPECT_EQ(bed.waiting(), (std::vector<std::uint8_t>{5}));
    EXPECT_TRUE(box.empty());
    EXPECT_FALSE(box.due());
    // One message larger than the room goes alone, once nothing waits.
    bed.drained();
    box.put(*bed.sender, bed.other, std::nullopt, false, message(6, 5000));
    EXPECT_EQ(bed.waiting(), (std::vector<std::uint8_t>{6}));
}

// A message that begins a series anew replaces what of the older one waits,
// and leaves the other series and the plain messages as they were.
TEST(Outbox, ANewerSeriesReplacesWhatOfTheOlderWaits) {
    Bed bed;
    Outbox box(1000);
    Outbox::Series write{Outbox::Series::write, "t", "k"};
    Outbox::Series other_key{Outbox::Series::write, "t", "j"};
    Outbox::Series stream{Outbox::Series::range, "t", {}, 7};
    box.put(*bed.sender, bed.other, write, true, message(1));
    box.put(*bed.sender, bed.other, write, false, message(2));
    box.put(*bed.sender, bed.other, write, false, message(3));  // waits from here on
    box.put(*bed.sender, bed.other, other_key, true, message(4));
    box.put(*bed.sender, bed.other, stream, true, message(5));
    box.put(*bed.sender, bed.other, std::nullopt, false, message(6));
    box.put(*bed.sender, bed.other, write, false, message(7));
    box.put(*bed.sender, bed.other, stream, false, message(8));
    EXPECT_EQ(box.bytes(), 6u * 400);
    // The write of "k" begins again: its parts 3 and 7 are of no use now.
    box.put(*bed.sender, bed.other, write, true, message(9));
    // So does the stream of transfer 7.
    box.put(*bed.sender, bed.other, stream, true, message(10));
    EXPECT_EQ(box.bytes(), 4u * 400);
    // What reaches the node, in order: the two parts sent at first, then the
    // rest as the backlog drains.
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 5; ++i) {
        auto now = bed.waiting();
        sent.insert(sent.end(), now.begin(), now.end());
        bed.drained();
        box.pour(*bed.sender, node::instant::monotonic());
    }
    EXPECT_TRUE(box.empty());
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{1, 2, 4, 6, 9, 10}));
}

// Answers to a puller's transfers wait at most sixteen at a time: the oldest
// goes when a seventeenth begins.
TEST(Outbox, AnswersToManyTransfersDoNotPileUp) {
    Bed bed;
    Outbox box(1000);
    box.put(*bed.sender, bed.other, std::nullopt, false, message(1, 990));  // fills the room
    for (std::uint8_t t = 1; t <= 17; ++t)
        box.put(*bed.sender, bed.other, Outbox::Series{Outbox::Series::range, "t", {}, t}, true, message(t + 1));
    EXPECT_EQ(box.bytes(), 16u * 400);
    std::vector<std::uint8_t> sent;
    for (int i = 0; i < 20 && !box.empty(); ++i) {
        bed.drained();
        box.pour(*bed.sender, node::instant::monotonic());
        auto now = bed.waiting();
        sent.insert(sent.end(), now.begin(), now.end());
    }
    std::vector<std::uint8_t> expected;
    for (std::uint8_t t = 2; t <= 17; ++t) expected.push_back(t + 1);
    EXPECT_EQ(sent, expected);
}
