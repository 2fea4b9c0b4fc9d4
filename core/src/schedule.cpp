/*
 * Turns a list of schedules into one tagged wire record and back. encode writes a Schedules record
 * with the single field schedules, an array of four-entry maps; decode walks the fields of such a
 * record and hands each array element to read_one. Both readers go by key, so fields may come in
 * any order and unknown ones are skipped. The first error ends the whole decode, and no partial
 * list is returned.
 */
#include "tavox/core/schedule.hpp"

#include <utility>

#include "tavox/core/try.hpp"
#include "tavox/core/wire.hpp"

namespace tavox::core::schedule {

namespace {

// One {"name", "message", "due", "every"} element.
Result<Schedule> read_one(wire::Reading& r) {
    TAVOX_TRY(n, r.read_map_len());
    Schedule s;
    bool have_name = false, have_message = false, have_due = false;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(key, r.read_str());
        if (*key == "name") {
            TAVOX_TRY(v, r.text());
            s.name = std::move(*v);
            have_name = true;
        } else if (*key == "message") {
            TAVOX_TRY(v, r.bytes());
            s.message = std::move(*v);
            have_message = true;
        } else if (*key == "due") {
            TAVOX_TRY(v, r.int_());
            s.due = *v;
            have_due = true;
        } else if (*key == "every") {
            TAVOX_TRY(is_nil, r.nil());
            // Nil clears the value, so when the key comes twice the later one wins here too.
            if (*is_nil) {
                s.every.reset();
            } else {
                TAVOX_TRY(v, r.unsigned_());
                s.every = *v;
            }
        } else if (auto k = r.skip(); !k) {
            return std::unexpected(k.error());
        }
    }
    // A required field that never came is reported as a payload that ends too early; every may be
    // absent.
    if (!have_name || !have_message || !have_due) return std::unexpected(Malformed::end());
    return s;
}

}  // namespace

bytes::Bytes encode(std::span<const Schedule> schedules) {
    bytes::Bytes out;
    wire::Writer w(out);
    w.tagged("Schedules", 1);
    w.str("schedules");
    w.array(schedules.size());
    for (const auto& s : schedules) {
        // The count goes out before the pairs, so it must equal the number of key and value pairs
        // written below.
        w.map(4);
        w.str("name");
        w.str(s.name);
        w.str("message");
        w.bin(s.message);
        w.str("due");
        w.int_(s.due);
        w.str("every");
        w.optional(s.every, [](wire::Writer& w, std::uint64_t every) { w.uint(every); });
    }
    return out;
}

Result<std::vector<Schedule>> decode(bytes::ByteView bytes) {
    wire::Reading r(bytes);
    TAVOX_TRY(head, r.tagged());
    if (head->first != "Schedules") return std::unexpected(Malformed::shape("a Schedules record", "another record"));
    std::vector<Schedule> out;
    for (std::uint32_t i = 0; i < head->second; ++i) {
        TAVOX_TRY(key, r.read_str());
        if (*key != "schedules") {
            if (auto s = r.skip(); !s) return std::unexpected(s.error());
            continue;
        }
        TAVOX_TRY(n, r.read_array_len());
        for (std::uint32_t j = 0; j < *n; ++j) {
            TAVOX_TRY(s, read_one(r));
            out.push_back(std::move(*s));
        }
    }
    return out;
}

}  // namespace tavox::core::schedule
