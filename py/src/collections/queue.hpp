// The durable queue: a FIFO of byte items spread over a run of segment keys,
// so that no key grows without bound. The coordinator keeps the index of the
// first segment still being read (head) and of the one being written (tail);
// a segment keeps a bounded run of items, how many were taken, and whether it
// is sealed. A sealed segment whose items were all taken needs no record.
#pragma once

#include <vector>

#include "collections/mod.hpp"

namespace tavox::py::collections::queue {

// A run seals at this many items, or at this many bytes of items.
inline constexpr std::size_t run_items = 1024;
inline constexpr std::size_t run_bytes = 65536;

struct Run {
    std::vector<Bytes> items;  // oldest first
    std::uint64_t taken = 0;   // how many of the first items were handed out
    bool sealed = false;

    static Run of(const Fields& state);
    Fields pages() const;
    // Appends the item unless the run is sealed or would grow too large
    // (which seals it); whether it was accepted.
    bool offer(ByteView item);
    void clear();

    bool operator==(const Run&) const = default;
};

// [items, sealed]: an array of bins and a boolean.
Bytes listed(std::span<const Bytes> items, bool sealed);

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
