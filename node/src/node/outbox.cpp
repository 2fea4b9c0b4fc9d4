#include "tavox/node/node/outbox.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

namespace tavox::node::node {

namespace {

// How long a held message waits at most before the node looks again.
constexpr instant::Duration rest = std::chrono::milliseconds(5);

// Lanes that hold nothing are kept for their credit; past this many the
// idle ones go (a look at the backlog brings a lane back).
constexpr std::size_t kept_lanes = 256;

// Pulled ranges' answers waiting for one node, each of its own transfer.
constexpr std::size_t kept_streams = 16;

}  // namespace

Outbox::Outbox(std::uint64_t room) : room_(room) {}

void Outbox::look(const net::endpoint::Sending& sender, const core::node::NodeId& to, Lane& lane) {
    auto backlog = sender.backlog(to);
    lane.credit = backlog < room_ ? room_ - backlog : 0;
}

bool Outbox::drain(const net::endpoint::Sending& sender, const core::node::NodeId& to, Lane& lane) {
    bool looked = false;
    while (!lane.waiting.empty()) {
        auto& front = lane.waiting.front();
        const auto size = std::max<std::uint64_t>(front.bytes.size(), 1);
        if (size > lane.credit) {
            if (looked) return false;
            look(sender, to, lane);
            looked = true;
            // One message larger than the room goes alone onto an empty queue.
            if (size > lane.credit && !(lane.credit == room_ && size > room_)) return false;
        }
        (void)sender.send(net::pool::Node{to}, "replication", front.bytes);
        lane.credit -= std::min(lane.credit, size);
        bytes_ -= front.bytes.size();
        --held_;
        lane.waiting.pop_front();
    }
    return true;
}

void Outbox::put(const net::endpoint::Sending& sender, const core::node::NodeId& to, std::optional<Series> series,
                 bool fresh, core::bytes::ByteView bytes) {
    if (lanes_.size() > kept_lanes) std::erase_if(lanes_, [](const auto& e) { return e.second.waiting.empty(); });
    auto& lane = lanes_[to];
    if (fresh && series) {
        // The receiver starts the series over with this one: the rest of
        // the older one is of no use to it.
        std::erase_if(lane.waiting, [&](const Waiting& w) {
            if (w.series != series) return false;
            bytes_ -= w.bytes.size();
            --held_;
            return true;
        });
    }
    if (fresh && series && series->kind == Series::range) {
        // A puller names its transfers: past a few at once, the oldest
        // waiting answer goes (the puller asks again for what it lacks).
        std::vector<std::uint64_t> transfers;
        for (const auto& w : lane.waiting)
            if (w.series && w.series->kind == Series::range &&
                std::find(transfers.begin(), transfers.end(), w.series->transfer) == transfers.end())
                transfers.push_back(w.series->transfer);
        if (transfers.size() >= kept_streams) {
            auto oldest = transfers.front();
            std::erase_if(lane.waiting, [&](const Waiting& w) {
                if (!w.series || w.series->kind != Series::range || w.series->transfer != oldest) return false;
                bytes_ -= w.bytes.size();
                --held_;
                return true;
            });
        }
    }
    const auto size = std::max<std::uint64_t>(bytes.size(), 1);
    if (lane.waiting.empty()) {
        if (size > lane.credit) look(sender, to, lane);
        if (size <= lane.credit || (lane.credit == room_ && size > room_)) {
            (void)sender.send(net::pool::Node{to}, "replication", bytes);
            lane.credit -= std::min(lane.credit, size);
            return;
        }
    }
    lane.waiting.push_back(Waiting{std::move(series), core::bytes::Bytes(bytes.begin(), bytes.end())});
    bytes_ += bytes.size();
    ++held_;
}

void Outbox::pour(const net::endpoint::Sending& sender, instant::Instant now) {
    poured_ = now;
    if (held_ == 0) return;
    for (auto& [to, lane] : lanes_)
        if (!lane.waiting.empty()) (void)drain(sender, to, lane);
}

bool Outbox::idle(const core::node::NodeId& to) const {
    auto it = lanes_.find(to);
    return it == lanes_.end() || it->second.waiting.empty();
}

std::optional<instant::Instant> Outbox::due() const {
    if (held_ == 0) return std::nullopt;
    return poured_ ? instant::later(*poured_, rest) : instant::Instant{};
}

}  // namespace tavox::node::node
