// The durable queue: a FIFO of byte items spread over a run of segment keys,
// so that no key grows without bound. The coordinator keeps the index of the
// first segment still being read (head) and of the one being written (tail);
// a segment keeps a bounded run of items, how many were taken, and whether it
// is sealed. A sealed segment whose items were all taken needs no record.
#pragma once

#include <deque>
#include <span>
#include <vector>

#include "collections/mod.hpp"

namespace tavox::py::collections::queue {

// A run seals at this many items, or at this many bytes of items.
inline constexpr std::size_t run_items = 1024;
inline constexpr std::size_t run_bytes = 65536;

// A segment's state. Its items are views into the state it was read from
// (which must outlive it) or into the items offered since.
struct Run {
    std::vector<ByteView> items;  // oldest first
    std::uint64_t taken = 0;      // how many of the first items were handed out
    bool sealed = false;
    std::deque<Bytes> added;  // the bytes of the items offered since it was read

    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    Run(Run&&) = default;  // the deque keeps its items where they are
    Run& operator=(Run&&) = default;

    static Run of(const Fields& state);
    Fields pages() const;
    // Appends the item unless the run is sealed or would grow too large
    // (which seals it); whether it was accepted.
    bool offer(ByteView item);
    void clear();
};

// [items, sealed]: an array of bins and a boolean.
Bytes listed(std::span<const ByteView> items, bool sealed);

// Advance {"head"?, "tail"?}: both only ever rise; answers [head, tail].
class Queue final : public Native {
public:
    std::string_view name() const override { return "Queue"; }
    Fields initial() const override;
    std::optional<Turn> turn(const Fields& state, const Input& input, double now) const override;
};

// Offer {"value"}, Take {"limit"?}, Peek, Size and Clear. A segment never
// written first asks the coordinator ("index") where the queue stands, and
// one that lies below the tail ("at" < tail) answers as finished.
class Segment final : public Native {
public:
    std::string_view name() const override { return "Segment"; }
    // The empty map: a segment never written.
    Fields initial() const override { return {}; }
    std::optional<Turn> turn(const Fields& state, const Input& input, double now) const override;
    // Never written, or sealed with every item taken.
    bool disposable(const Fields& state) const override;
};

}  // namespace tavox::py::collections::queue
