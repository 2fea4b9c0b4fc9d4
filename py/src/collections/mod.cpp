/*
 * Picks the native body for an actor type name and gives the bodies their common parts: defaults
 * of Native, access to an input's message, and builders of msgpack values. chosen splits the name
 * into module and kind and returns the shared object of that kind, whose step runs turn on a state
 * and an input. The builders' results serve as state fields and as replies, so each must stay
 * exactly one complete value.
 */
#include "collections/mod.hpp"

#include <tavox/core/schema/msgpack.hpp>

#include "collections/barrier.hpp"
#include "collections/counter.hpp"
#include "collections/entry.hpp"
#include "collections/fields.hpp"
#include "collections/queue.hpp"
#include "collections/register.hpp"
#include "collections/semaphore.hpp"
#include "collections/table.hpp"

namespace tavox::py::collections {

namespace msgpack = core::schema::msgpack;

std::optional<ByteView> Input::message() const {
    if (auto* m = std::get_if<Message>(&kind)) return m->bytes;
    // The message that made the request comes back with its answer, so the turn can read the same
    // fields again, as a queue Segment does with "at".
    if (auto* a = std::get_if<Answered>(&kind)) return a->message;
    return std::nullopt;
}

// Compares the encoded bytes of every field: a Queue with head 0 and tail 0 is disposable, and no
// longer once its tail is 1.
bool Native::disposable(const Fields& state) const { return state == initial(); }

Turn Native::step(const Fields& state, const Input& input, double now) const {
    auto t = turn(state, input, now);
    // After this a refusal looks the same as a turn that did nothing; a caller that must tell them
    // apart needs turn itself.
    return t ? std::move(*t) : Turn{};
}

Bytes nil() { return {msgpack::nil_byte}; }

Bytes truth(bool value) { return {value ? msgpack::true_byte : msgpack::false_byte}; }

Bytes number(std::int64_t value) {
    Bytes out;
    msgpack::write_int(out, value);
    return out;
}

Bytes optional(std::optional<ByteView> value) {
    if (!value) return nil();
    Bytes out;
    // The longest bin header takes 5 bytes: a marker and a 32-bit length.
    out.reserve(value->size() + 5);
    msgpack::write_bin(out, *value);
    return out;
}

std::optional<ByteView> optional_in(const Fields& state) {
    // Stored nil is no bin, so it fails to read and gives none, just like a missing field.
    return fields::state_field<ByteView>(state, "value", fields::bin);
}

Bytes pair(const Bytes& first, const Bytes& second) {
    Bytes out;
    // The header of a two-element array is one byte; the elements follow as they are, already
    // encoded.
    out.reserve(1 + first.size() + second.size());
    msgpack::write_array(out, 2);
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

namespace {

// "{kind}.actor", or "{kind}_{digits}_{level}": the kind; none otherwise.
std::optional<std::string_view> kind_of(std::string_view qualname) {
    constexpr std::string_view suffix = ".actor";
    if (qualname.size() >= suffix.size() && qualname.ends_with(suffix))
        return qualname.substr(0, qualname.size() - suffix.size());
    // Splitting from the right lets a kind contain underscores: "table_segment_3_majority" gives
    // the level "majority", the digits "3" and the kind "table_segment".
    auto last = qualname.rfind('_');
    if (last == std::string_view::npos) return std::nullopt;
    auto level = qualname.substr(last + 1);
    if (level != "one" && level != "majority" && level != "all") return std::nullopt;
    auto before = qualname.substr(0, last);
    auto prev = before.rfind('_');
    if (prev == std::string_view::npos) return std::nullopt;
    auto digits = before.substr(prev + 1);
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    return before.substr(0, prev);
}

}  // namespace

std::shared_ptr<const Native> chosen(std::string_view type_name) {
    constexpr std::string_view module = "tavox.collections";
    auto colon = type_name.find(':');
    // A name without a colon gives npos, which differs from the module's length, so it is refused
    // before either substr uses the position.
    if (colon != module.size() || type_name.substr(0, colon) != module) return nullptr;
    auto kind = kind_of(type_name.substr(colon + 1));
    if (!kind) return nullptr;
    // Stateless bodies: one object of each serves every type of its kind.
    static const auto counter = std::make_shared<const counter::Counter>();
    static const auto register_ = std::make_shared<const register_::Register>();
    static const auto entry = std::make_shared<const entry::Entry>();
    static const auto barrier = std::make_shared<const barrier::Barrier>();
    static const auto semaphore = std::make_shared<const semaphore::Semaphore>();
    static const auto table = std::make_shared<const table::Table>();
    static const auto table_segment = std::make_shared<const table::Segment>();
    static const auto queue = std::make_shared<const queue::Queue>();
    static const auto queue_segment = std::make_shared<const queue::Segment>();
    if (*kind == "counter") return counter;
    if (*kind == "register") return register_;
    if (*kind == "entry") return entry;
    if (*kind == "barrier") return barrier;
    if (*kind == "semaphore") return semaphore;
    if (*kind == "table") return table;
    if (*kind == "table_segment") return table_segment;
    if (*kind == "queue") return queue;
    if (*kind == "queue_segment") return queue_segment;
    return nullptr;
}

}  // namespace tavox::py::collections
