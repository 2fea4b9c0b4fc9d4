// The readers of the cluster settings objects: each attribute read in a fixed
// order into the node configuration, every value checked on the way.
#include "node/cluster/settings.hpp"

#include <Python.h>

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <tavox/core/quote.hpp>
#include <tavox/net/limits.hpp>

#include "actor.hpp"
#include "node/defaults.hpp"

namespace tavox::py::node::cluster {

namespace {

// What a state part leaves for the rest of its message: a smaller message
// limit would leave parts no room at all.
constexpr std::uint64_t part_room = 65'536;

std::string repr_of(nb::handle o) { return nb::cast<std::string>(nb::repr(o)); }

// Subclasses of str pass, and so does an empty string. None is refused with the same TypeError, so
// an optional setting has to go through maybe_text.
std::string text(const char* name, nb::handle value) {
    if (!PyUnicode_Check(value.ptr()))
        throw nb::type_error(fmt::format("{} is {}, which is not a str", name, repr_of(value)).c_str());
    return nb::cast<std::string>(value);
}

// Only None means unset; an empty string comes back as a present, empty value.
std::optional<std::string> maybe_text(const char* name, nb::handle value) {
    if (value.is_none()) return std::nullopt;
    return text(name, value);
}

// A sequence of texts; a single text is refused, as for any list of texts.
std::vector<std::string> texts(const char* name, nb::handle value) {
    // A str is itself a sequence, so without the first test "ab" would be read as the two entries
    // "a" and "b". Sets and generators fail the second test.
    if (PyUnicode_Check(value.ptr()) || !PySequence_Check(value.ptr()))
        throw nb::type_error(fmt::format("{} is {}, which is not a sequence of str", name, repr_of(value)).c_str());
    std::vector<std::string> out;
    // One bad item refuses the whole list; the error shows the item's repr under the list's name,
    // without its position.
    for (nb::handle item : nb::borrow<nb::sequence>(value)) out.push_back(text(name, item));
    return out;
}

std::uint64_t count(const char* name, nb::handle value, std::uint64_t max = UINT64_MAX) {
    return actor::count(name, value, max);
}

// Adds no test for zero, unlike every(); a caller for which zero is wrong has to refuse it, as
// settings() does for dead_after.
std::chrono::nanoseconds span(const char* name, nb::handle value) { return actor::period(name, value).chrono(); }

// Both bounds are inclusive. `why` follows the value and a comma in the message, so it must be
// worded as a clause that continues the sentence.
std::uint64_t between(const char* name, nb::handle value, std::uint64_t low, std::uint64_t high, const char* why) {
    std::uint64_t v = count(name, value);
    if (v < low || v > high) throw nb::value_error(fmt::format("{} is {}, {}", name, v, why).c_str());
    return v;
}

}  // namespace

std::chrono::nanoseconds every(const char* name, nb::handle value) {
    auto d = actor::period(name, value);
    if (d == core::backoff::Duration{})
        throw nb::value_error(
            fmt::format("{} is {}, and a period of zero would never wait between two rounds", name,
                        nb::cast<std::string>(nb::str(value)))
                .c_str());
    return d.chrono();
}

std::optional<net::tls::Tls> tls(nb::handle value) {
    if (value.is_none()) return std::nullopt;
    net::tls::Tls t;
    t.cert = text("tls.cert", value.attr("cert"));
    t.key = text("tls.key", value.attr("key"));
    t.ca = maybe_text("tls.ca", value.attr("ca"));
    // Only a real bool is accepted, so that 1 or a non-empty string is not taken as a yes. After
    // the check, comparing with Py_True is enough to tell the two values apart.
    nb::object require = value.attr("require_client_cert");
    if (!PyBool_Check(require.ptr()))
        throw nb::type_error(
            fmt::format("tls.require_client_cert is {}, which is not a bool", repr_of(require)).c_str());
    t.require_client_cert = require.is(Py_True);
    return t;
}

// None gives nullopt, while an empty sequence gives an empty list; the two stay distinct for the
// reader of the configuration. Names keep their order, and duplicates are not removed.
std::optional<std::vector<net::compress::Name>> compressed(nb::handle compression) {
    nb::object codecs = compression.attr("codecs");
    if (codecs.is_none()) return std::nullopt;
    std::vector<net::compress::Name> out;
    for (const auto& name : texts("compression.codecs", codecs)) {
        auto codec = net::compress::Name::of(name);
        if (!codec)
            throw nb::value_error(
                fmt::format("compression codec {} is not one of zstd, lz4, zlib", core::quote::quote(name)).c_str());
        out.push_back(*codec);
    }
    return out;
}

net::limits::Limits limits(nb::handle value) {
    constexpr std::uint64_t u32 = 0xffff'ffffu;
    const char* sized = "which is not between 1 and 4294967295";
    net::limits::Limits l;  // the six durations stay the fixed ones
    l.frame = between("limits.frame", value.attr("frame"), 1, u32, sized);
    // The message limit is checked in two passes so that each bound fails with its own reason.
    // 65536 is refused here and 65537 passes; the second pass has a lower bound of 0 and so can
    // fail only on the upper one.
    l.message = between("limits.message", value.attr("message"), part_room + 1, UINT64_MAX,
                        "which leaves no room for a part of a state: it must be more than 65536");
    l.message = between("limits.message", value.attr("message"), 0, net::limits::message_most,
                        "which is more than a connection can carry: it must be at most 4294967039");
    l.window = between("limits.window", value.attr("window"), 1, u32, sized);
    return l;
}

// The order of the reads decides which error a caller with several bad settings sees. The overlay
// and compression objects are fetched first, so a missing one is reported before a bad bind.
// enter() adds the address map and the failure hook to the result afterwards.
Config settings(nb::handle cluster, const Settings& system) {
    nb::object overlay = cluster.attr("overlay");
    nb::object compression = cluster.attr("compression");
    Config c;
    c.bind = text("bind", cluster.attr("bind"));
    c.advertise = maybe_text("advertise", cluster.attr("advertise"));
    c.seeds = texts("seeds", cluster.attr("seeds"));
    c.name = text("name", cluster.attr("name"));
    c.heartbeat = every("heartbeat", cluster.attr("heartbeat"));
    c.suspect_after = span("suspect_after", cluster.attr("suspect_after"));
    // The Python object is kept because the error below prints the value as the user wrote it, not
    // the converted nanoseconds.
    nb::object dead_after = cluster.attr("dead_after");
    c.dead_after = span("dead_after", dead_after);
    if (c.dead_after == std::chrono::nanoseconds::zero())
        throw nb::value_error(fmt::format("dead_after is {}, and a member suspected for no time at all would be "
                                          "taken for dead at once",
                                          nb::cast<std::string>(nb::str(dead_after)))
                                  .c_str());
    nb::object remove_after = cluster.attr("remove_after");
    // None leaves the field empty, which is not the same as a span of zero.
    c.remove_after = remove_after.is_none() ? std::nullopt
                                            : std::optional(span("remove_after", remove_after));
    c.anti_entropy = every("anti_entropy", cluster.attr("anti_entropy"));
    c.graft_after = every("overlay.graft_after", overlay.attr("graft_after"));
    c.shuffle_every = every("overlay.shuffle_every", overlay.attr("shuffle_every"));
    const char* empty = "and a view of no member holds no peer";
    c.active = between("overlay.active", overlay.attr("active"), 1, UINT64_MAX, empty);
    c.passive = between("overlay.passive", overlay.attr("passive"), 1, UINT64_MAX, empty);
    // The cap handed to count is the largest value the 32-bit field holds; with a higher one the
    // cast could drop the upper bits. Zero is not excluded here, unlike for the two view sizes
    // above.
    c.join_walk = std::uint32_t(count("overlay.join_walk", overlay.attr("join_walk"), 0xffff'ffffu));
    c.passive_walk = std::uint32_t(count("overlay.passive_walk", overlay.attr("passive_walk"), 0xffff'ffffu));
    c.tls = tls(cluster.attr("tls"));
    c.codecs = compressed(compression);
    // Read and checked even when codecs is None, so a bad min_bytes fails in that case too.
    c.min_bytes = count("compression.min_bytes", compression.attr("min_bytes"));
    c.limits = limits(cluster.attr("limits"));
    // These last three come from the system's settings, not from the cluster object, and are
    // copied without a check here.
    c.write_timeout = system.write_timeout.chrono();
    c.leave_timeout = system.leave_timeout.chrono();
    c.backoff = system.backoff;
    return c;
}

}  // namespace tavox::py::node::cluster
