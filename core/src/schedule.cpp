#include "tavox/core/schedule.hpp"

#include <utility>

#include "tavox/core/wire.hpp"

namespace tavox::core::schedule {

namespace {

// One {"name", "message", "due", "every"} element.
Result<Schedule> read_one(wire::Reading& r) {
    auto n = r.read_map_len();
    if (!n) return std::unexpected(n.error());
    Schedule s;
    bool have_name = false, have_message = false, have_due = false;
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto key = r.read_str();
        if (!key) return std::unexpected(key.error());
        if (*key == "name") {
            auto v = r.text();
            if (!v) return std::unexpected(v.error());
            s.name = std::move(*v);
            have_name = true;
        } else if (*key == "message") {
            auto v = r.bytes();
            if (!v) return std::unexpected(v.error());
            s.message = std::move(*v);
            have_message = true;
        } else if (*key == "due") {
            auto v = r.int_();
            if (!v) return std::unexpected(v.error());
            s.due = *v;
            have_due = true;
        } else if (*key == "every") {
            auto is_nil = r.nil();
            if (!is_nil) return std::unexpected(is_nil.error());
            if (*is_nil) {
                s.every.reset();
            } else {
                auto v = r.unsigned_();
                if (!v) return std::unexpected(v.error());
                s.every = *v;
            }
        } else if (auto k = r.skip(); !k) {
            return std::unexpected(k.error());
        }
    }
    if (!have_name || !have_message || !have_due) return std::unexpected(Malformed::end());
    return s;
}

}  // namespace

Bytes encode(std::span<const Schedule> schedules) {
    Bytes out;
    wire::Writer w(out);
    w.tagged("Schedules", 1);
    w.str("schedules");
    w.array(schedules.size());
    for (const auto& s : schedules) {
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

Result<std::vector<Schedule>> decode(ByteView bytes) {
    wire::Reading r(bytes);
    auto head = r.tagged();
    if (!head) return std::unexpected(head.error());
    if (head->first != "Schedules") return std::unexpected(Malformed::marker(0));
    std::vector<Schedule> out;
    for (std::uint32_t i = 0; i < head->second; ++i) {
        auto key = r.read_str();
        if (!key) return std::unexpected(key.error());
        if (*key != "schedules") {
            if (auto s = r.skip(); !s) return std::unexpected(s.error());
            continue;
        }
        auto n = r.read_array_len();
        if (!n) return std::unexpected(n.error());
        for (std::uint32_t j = 0; j < *n; ++j) {
            auto s = read_one(r);
            if (!s) return std::unexpected(s.error());
            out.push_back(std::move(*s));
        }
    }
    return out;
}

}  // namespace tavox::core::schedule
