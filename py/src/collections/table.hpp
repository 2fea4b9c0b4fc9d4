// The durable table: a hash table spread over segment keys by linear hashing,
// so that no key grows without bound. The coordinator counts the segments; a
// segment keeps the table keys that hash to it, each with a set of values or
// a listing generation. The table grows one segment at a time: the
// coordinator asks a segment to split, that segment hands the moving keys to
// the new segment, and only then the coordinator counts it.
#pragma once

#include <deque>
#include <vector>

#include "collections/mod.hpp"

namespace tavox::py::collections::table {

// A table key and its values, as views of the bytes they were read from.
using Entry = std::pair<ByteView, std::vector<ByteView>>;

// A segment's state. Its keys and values are views into the state it was read
// from (which must outlive it), into a message, or into `owned`.
struct Bucket {
    std::vector<Entry> entries;  // in insertion order, keys unique
    std::int64_t modulus = 1;
    std::int64_t id = 0;
    std::int64_t version = 0;
    std::deque<Bytes> owned;  // bytes of keys and values added since it was read

    Bucket() = default;
    Bucket(std::int64_t modulus, std::int64_t id, std::int64_t version)
        : modulus(modulus), id(id), version(version) {}
    Bucket(const Bucket&) = delete;
    Bucket& operator=(const Bucket&) = delete;
    Bucket(Bucket&&) = default;  // the deque keeps its bytes where they are
    Bucket& operator=(Bucket&&) = default;

    static Bucket of(const Fields& state);
    Fields pages() const;
    // Whether a table key belongs to a segment with this modulus and id.
    bool holds(ByteView key) const;
    // The entries that stay with (modulus, id) and those that move, in order.
    std::pair<std::vector<Entry>, std::vector<Entry>> parted(std::int64_t modulus) const;
    // A view of a copy of `bytes` that lives as long as the bucket.
    ByteView keep(ByteView bytes);
};

// h mod m = i, h the first 4 bytes (big-endian) of the key's 8-byte BLAKE2b.
bool hashes(ByteView key, std::int64_t modulus, std::int64_t id);

// The greatest integer among the values (those that read as one); 0 if none.
std::int64_t listed_under(const std::vector<ByteView>& values);

// A segment holding more keys than this is crowded: the table should grow.
inline constexpr std::size_t crowded_above = 512;

// Segments and Grow {"seen", "split", "into"}.
class Table final : public Native {
public:
    std::string_view name() const override { return "Table"; }
    Fields initial() const override;
    std::optional<Turn> turn(const Fields& state, const Input& input, double now) const override;
};

// Get, Add, Remove, List, Unlist (by "key"), Size, Scan, Clear, and the
// growth steps Split and Adopt.
class Segment final : public Native {
public:
    std::string_view name() const override { return "Segment"; }
    Fields initial() const override;
    std::optional<Turn> turn(const Fields& state, const Input& input, double now) const override;
};

}  // namespace tavox::py::collections::table
