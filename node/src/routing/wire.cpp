/*
 * Writes and reads the routing messages and the answers to requests. The writing functions are
 * templates, so the same code fills a buffer or only counts its size. The reading functions go
 * through maps with entries(), which gives each name to a lambda, and then check that the required
 * names came. The decode functions that take the payload by value category Bytes&& first note
 * where the large part lies in it, and carve() then turns the payload's own buffer into that part
 * or copies it. Views into a payload hold only until carve() changes it.
 */
#include "tavox/node/routing/wire.hpp"

#include <array>
#include <limits>
#include <optional>

#include "tavox/core/broken.hpp"
#include "tavox/core/overload.hpp"
#include "tavox/core/try.hpp"

namespace tavox::node::routing::wire {

using core::overload::Overload;
using core::chain::Chain;
using core::chain::Link;
using core::mailbox::Deliver;
using core::mailbox::Start;

namespace {

// The widest attempt, which the largest form of a command carries.
constexpr std::uint32_t widest = std::numeric_limits<std::uint32_t>::max();

// Something required is missing or cut short.
constexpr Malformed missing = Malformed::end();

// The command record. Written by a writer, or counted by a Measure for the
// size checks and the room of an encoding, which thereby always agree with
// what is sent.
template <class W>
void write_command(W& w, const Command& command) {
    std::visit(Overload{
                   [&](const Deliver& d) {
                       // The count covers the actor and key that entity() writes: with message and
                       // reply that makes 4, and a chain makes it 5. It has to match what is
                       // written below, or the reader loses its place.
                       w.entity("Deliver", d.chain.empty() ? 4 : 5, d.actor, d.key);
                       w.str("message");
                       w.bin(d.message);
                       w.str("reply");
                       // An absent reply is written as nil and not left out, so the count above
                       // depends on the chain alone.
                       if (!d.reply) {
                           w.nil();
                       } else if (auto* r = std::get_if<core::node::Reply>(&*d.reply)) {
                           w.tagged("ReplyTarget", 2);
                           w.str("node");
                           w.node(r->node);
                           w.str("id");
                           w.int_(r->id);
                       } else {
                           core::broken::invariant(
                               "internal error: entered unreachable code: a command answers a request, never an "
                               "entity");
                       }
                       // An empty chain is left out together with its name, which is why the
                       // header counted 4. A reader that finds no "chain" keeps the empty one of a
                       // new Deliver.
                       if (d.chain.empty()) return;
                       w.str("chain");
                       w.array(d.chain.size());
                       for (const auto& link : d.chain.links()) {
                           w.map(3);
                           w.str("actor");
                           w.str(link.actor);
                           w.str("key");
                           w.str(link.key);
                           w.str("hold");
                           w.uint(link.hold);
                       }
                   },
                   [&](const Start& s) {
                       w.entity("Start", 3, s.actor, s.key);
                       w.str("state");
                       // No state and an empty state are different: the first goes out as nil, the
                       // second as binary data of length 0, and command_into keeps them apart.
                       if (!s.state) {
                           w.nil();
                       } else {
                           w.bin(*s.state);
                       }
                   },
               },
               command);
}

// The body of a Routed: {"command", "origin", "attempt"}.
template <class W>
void write_routed(W& w, const Command& command, const NodeId& origin, std::uint32_t attempt) {
    // Writes the map without a kind in front, since it is used both as the body of a Routed and as
    // the value inside a WrongOwner. The reading side is split the same way, with routed_into
    // starting at the map.
    w.map(3);
    w.str("command");
    write_command(w, command);
    w.str("origin");
    w.node(origin);
    w.str("attempt");
    w.uint(attempt);
}

template <class W>
void write_outcome(W& w, const Outcome& outcome) {
    auto pair = [&](std::string_view name, std::string_view value) {
        w.str(name);
        w.str(value);
    };
    std::visit(Overload{
                   [&](const core::outcome::Value& v) {
                       w.tagged("Value", 1);
                       w.str("data");
                       w.bin(v.data);
                   },
                   [&](const core::outcome::Failed& f) {
                       w.tagged("Failed", 4);
                       pair("actor", f.actor);
                       pair("key", f.key);
                       pair("error", f.error);
                       pair("message", f.message);
                   },
                   [&](const core::outcome::TooLarge& t) {
                       w.tagged("TooLarge", 1);
                       pair("message", t.message);
                   },
                   [&](const core::outcome::Cycle& c) {
                       w.tagged("Cycle", 1);
                       pair("message", c.message);
                   },
                   // Its cause and whether its body was handling it are keys a
                   // reader that does not know them skips; left out when empty.
                   [&](const core::outcome::Unreached& u) {
                       // The two conditions count as 0 or 1: actor and key alone make 2, a cause
                       // makes 3, and a cause with handled set makes 4. The conditions on the
                       // lines below have to stay the same as these.
                       w.tagged("Unreached", 2 + !u.cause.empty() + u.handled);
                       pair("actor", u.actor);
                       pair("key", u.key);
                       // The cause travels under the name "message", and outcome_of puts that text
                       // back as the cause when the kind is Unreached.
                       if (!u.cause.empty()) pair("message", u.cause);
                       if (u.handled) {
                           w.str("handled");
                           w.boolean(true);
                       }
                   },
                   // Missing, Full, Unknown
                   [&](const auto& e) {
                       // Taken by the outcomes that have no case of their own above. A new outcome
                       // with an actor and a key would land here without a word from the compiler,
                       // and outcome_of would still have to learn its name.
                       w.tagged(outcome.name(), 2);
                       pair("actor", e.actor);
                       pair("key", e.key);
                   },
               },
               outcome);
}

template <class W>
void write_answer(W& w, std::int64_t id, const Outcome& outcome) {
    w.tagged("Reply", 2);
    w.str("id");
    w.int_(id);
    w.str("outcome");
    write_outcome(w, outcome);
}

// --- reading ---

// Reads the `n` entries of a map: `field(name)` reads the value of a name it
// knows and answers true; the values of other names are skipped. A later
// duplicate replaces an earlier one.
template <class Field>
Result<void> entries(Reading& r, std::uint32_t n, Field&& field) {
    for (std::uint32_t i = 0; i < n; ++i) {
        TAVOX_TRY(name, r.read_str());
        // An error from the lambda ends the map. The lambda must have consumed the value when it
        // answers true and must have left it untouched when it answers false, as the next round
        // expects a name.
        TAVOX_TRY(known, field(*name));
        if (!*known) {
            TAVOX_TRY(skipped, r.skip());
        }
    }
    return {};
}

// Puts a value read into its slot.
template <class Slot, class T>
Result<bool> into(Slot& slot, Result<T> value) {
    // The value was already read when this is called, as it is an argument. On an error the slot
    // keeps what it had.
    if (!value) return std::unexpected(value.error());
    slot = std::move(*value);
    return true;
}

// The same for a value that may be nil.
template <class T, class Read>
Result<bool> nullable(Reading& r, std::optional<T>& slot, Read read) {
    TAVOX_TRY(is_nil, r.nil());
    slot.reset();
    if (*is_nil) return true;
    return into(slot, read());
}

// A map header that must hold at least one entry.
Result<std::uint32_t> filled_map(Reading& r) {
    TAVOX_TRY(n, r.read_map_len());
    // The callers all need named entries, so an empty map can be refused before the loop.
    if (*n == 0) return std::unexpected(missing);
    return *n;
}

Result<std::uint32_t> attempt_of(Reading& r) {
    TAVOX_TRY(v, r.unsigned_());
    // The number on the wire may have 64 bits. Cutting it to 32 could turn a huge attempt into a
    // small one and start the waiting between tries again.
    if (*v > widest) return std::unexpected(Malformed::shape("a 32-bit attempt", "a larger number"));
    return std::uint32_t(*v);
}

Result<core::node::Reply> reply_of(Reading& r) {
    TAVOX_TRY(n, r.read_array_len());
    // The form that write_command gives a reply: a name, then a map with "node" and "id". Both
    // entries have to come, in either order.
    if (*n != 2) return std::unexpected(Malformed::shape("an array of 2 items", "an array of another length"));
    TAVOX_TRY(name, r.read_str());  // its text is not compared
    TAVOX_TRY(m, filled_map(r));
    std::optional<NodeId> node;
    std::optional<std::int64_t> id;
    TAVOX_TRY(read, entries(r, *m, [&](std::string_view f) -> Result<bool> {
        if (f == "node") return into(node, r.node());
        if (f == "id") return into(id, r.int_());
        return false;
    }));
    if (!node || !id) return std::unexpected(missing);
    return core::node::Reply{std::move(*node), *id};
}

// The last `Chain::limit` links of the array, kept in a ring while reading so
// that a long chain costs no more memory than a short one.
Result<Chain> chain_of(Reading& r) {
    TAVOX_TRY(n, r.read_array_len());
    std::array<Link, Chain::limit> ring;
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < *n; ++i) {
        TAVOX_TRY(m, r.read_map_len());
        std::optional<std::string> actor, key;
        std::optional<std::uint64_t> hold;
        TAVOX_TRY(read, entries(r, *m, [&](std::string_view f) -> Result<bool> {
            if (f == "actor") return into(actor, r.text());
            if (f == "key") return into(key, r.text());
            if (f == "hold") return into(hold, r.unsigned_());
            return false;
        }));
        if (!actor || !key || !hold) return std::unexpected(missing);
        // With a limit of 4 and 6 links, links 4 and 5 overwrite slots 0 and 1. A link that is
        // later overwritten must still be complete, since the check comes before it is stored.
        ring[count % Chain::limit] = Link{std::move(*actor), std::move(*key), *hold};
        ++count;
    }
    std::vector<Link> links;
    std::size_t kept = std::min(count, Chain::limit);
    links.reserve(kept);
    // Starts at the oldest link kept and goes round the ring. In the example of 6 links and a
    // limit of 4, i runs from 2 to 5 and takes slots 2, 3, 0 and 1, so the order of the chain is
    // kept.
    for (std::size_t i = count - kept; i < count; ++i) links.push_back(std::move(ring[i % Chain::limit]));
    return Chain::of(std::move(links));
}

// Reads a command record into `out` in place: every routed command passes
// here, so each field is copied once, from the payload into its slot. The
// fields of the other kind are read and checked, then dropped. Given
// `message_at`, a delivery's message is not copied: where it lies in the
// payload is put there instead.
Result<void> command_into(Reading& r, Command& out, ByteView* message_at = nullptr) {
    // Cleared first, so that a command without a message leaves an empty view and not one from an
    // earlier use.
    if (message_at) *message_at = {};
    TAVOX_TRY(name, r.tag());
    TAVOX_TRY(n, r.read_map_len());
    const bool start = *name == "Start";
    // An unknown kind reads its fields as a delivery would, then is refused.
    Start* s = start ? &out.emplace<Start>() : nullptr;
    // Exactly one of s and d is set, and whatever the command held before is replaced. The
    // references below point into the new alternative, so nothing may emplace into out again while
    // they are in use.
    Deliver* d = start ? nullptr : &out.emplace<Deliver>();
    std::string& actor = s ? s->actor : d->actor;
    std::string& key = s ? s->key : d->key;
    bool have_actor = false, have_key = false, have_message = false;
    auto text = [&](std::string& slot, bool& have) -> Result<bool> {
        TAVOX_TRY(v, r.read_str());
        // read_str gives a view into the payload, and this is the one copy made of it.
        slot.assign(*v);
        have = true;
        return true;
    };
    TAVOX_TRY(read, entries(r, *n, [&](std::string_view f) -> Result<bool> {
        if (f == "actor") return text(actor, have_actor);
        if (f == "key") return text(key, have_key);
        if (f == "message") {
            // Read for a Start too, where neither branch below keeps it: the bytes must be
            // consumed and must be binary data in either case.
            TAVOX_TRY(v, r.read_bin());
            if (d && message_at)
                *message_at = *v;
            else if (d)
                d->message.assign(v->begin(), v->end());
            have_message = true;
            return true;
        }
        if (f == "state") {
            TAVOX_TRY(is_nil, r.nil());
            if (*is_nil) {
                // Matters when the name comes twice: a nil after a value clears it, in line with
                // the rule that the later entry stands. The reply below does the same.
                if (s) s->state.reset();
                return true;
            }
            TAVOX_TRY(v, r.read_bin());
            if (s) s->state.emplace(v->begin(), v->end());
            return true;
        }
        if (f == "reply") {
            TAVOX_TRY(is_nil, r.nil());
            if (*is_nil) {
                if (d) d->reply.reset();
                return true;
            }
            TAVOX_TRY(v, reply_of(r));
            if (d) d->reply.emplace(std::move(*v));
            return true;
        }
        if (f == "chain") {
            TAVOX_TRY(v, chain_of(r));
            if (d) d->chain = std::move(*v);
            return true;
        }
        return false;
    }));
    // What is required depends on the kind: a Start needs actor and key, a Deliver needs a message
    // as well. State, reply and chain may be absent and then keep their defaults.
    if (start) {
        if (!have_actor || !have_key) return std::unexpected(missing);
        return {};
    }
    if (*name == "Deliver") {
        if (!have_actor || !have_key || !have_message) return std::unexpected(missing);
        return {};
    }
    return std::unexpected(Malformed::shape("a command", "an unknown kind"));
}

Result<Cancel> cancel_of(Reading& r) {
    TAVOX_TRY(n, r.read_map_len());
    std::optional<std::string> actor, key;
    std::optional<Target> request;
    TAVOX_TRY(read, entries(r, *n, [&](std::string_view f) -> Result<bool> {
        if (f == "actor") return into(actor, r.text());
        if (f == "key") return into(key, r.text());
        if (f == "request") return into(request, r.target());
        return false;
    }));
    // All three are needed, because a Cancel finds its command by actor and key and then by the
    // request it answers.
    if (!actor || !key || !request) return std::unexpected(missing);
    return Cancel{std::move(*actor), std::move(*key), std::move(*request)};
}

// Fields the variant needs and the map lacks read as empty.
// Given `data_at`, the data of a value is not copied: where it lies in the
// payload is put there instead.
Result<Outcome> outcome_of(Reading& r, ByteView* data_at = nullptr) {
    if (data_at) *data_at = {};
    TAVOX_TRY(tag, r.tag());
    TAVOX_TRY(count, r.read_map_len());
    const std::string_view name = *tag;
    const std::uint32_t n = *count;
    // One set of variables for the fields of all outcomes, filled before the kind is looked at.
    // Each kind below takes the ones it has, and a field that it lacks is read and dropped.
    std::string actor, key, error, message;
    bool handled = false;
    core::bytes::Bytes data;
    TAVOX_TRY(read, entries(r, n, [&](std::string_view f) -> Result<bool> {
        if (f == "actor") return into(actor, r.text());
        if (f == "handled") return into(handled, r.boolean());
        if (f == "key") return into(key, r.text());
        if (f == "error") return into(error, r.text());
        if (f == "message") return into(message, r.text());
        if (f == "data") {
            if (!data_at) return into(data, r.bytes());
            TAVOX_TRY(v, r.read_bin());
            *data_at = *v;
            return true;
        }
        return false;
    }));
    using namespace core::outcome;
    // When data_at was given, data is still empty here and the caller has to fill it from the
    // view.
    if (name == "Value") return Outcome{Value{std::move(data)}};
    if (name == "Failed") return Outcome{Failed{std::move(actor), std::move(key), std::move(error), std::move(message)}};
    if (name == "Missing") return Outcome{Missing{std::move(actor), std::move(key)}};
    if (name == "Full") return Outcome{Full{std::move(actor), std::move(key)}};
    if (name == "Unreached") return Outcome{Unreached{std::move(actor), std::move(key), std::move(message), handled}};
    if (name == "Unknown") return Outcome{Unknown{std::move(actor), std::move(key)}};
    if (name == "TooLarge") return Outcome{TooLarge{std::move(message)}};
    if (name == "Cycle") return Outcome{Cycle{std::move(message)}};
    return std::unexpected(Malformed::shape("an outcome", "an unknown kind"));
}

}  // namespace

// The references point into the command and are good only while it lives and is not moved from.
// The return type is spelled out so that the pair holds references and not copies.
std::pair<const std::string&, const std::string&> entity(const Command& command) {
    return std::visit([](const auto& c) -> std::pair<const std::string&, const std::string&> { return {c.actor, c.key}; },
                      command);
}

std::pair<const std::string&, const std::string&> entity(const Message& message) {
    return std::visit(Overload{
                          [](const Routed& m) { return entity(m.command); },
                          [](const WrongOwner& m) { return entity(m.routed.command); },
                          [](const Cancel& m) -> std::pair<const std::string&, const std::string&> {
                              return {m.actor, m.key};
                          },
                      },
                      message);
}

Bytes encode(const Message& message) {
    Bytes out;
    if (!encode_into(message, out)) core::broken::invariant("a routing message encoded here has no value of 4 GiB");
    return out;
}

Written encode_into(const Message& message, Bytes& out) {
    // The lambda takes any writer because it is run over more than one kind of them. It must write
    // the same thing each time, so nothing in it may depend on an earlier run.
    return core::wire::exact(out, [&](auto& w) {
        std::visit(Overload{
                       [&](const Routed& m) {
                           // The array and the name are written by hand because write_routed
                           // brings its own map header, which tagged() would write a second time.
                           w.array(2);
                           w.str("Routed");
                           write_routed(w, m.command, m.origin, m.attempt);
                       },
                       [&](const WrongOwner& m) {
                           w.tagged("WrongOwner", 1);
                           w.str("routed");
                           write_routed(w, m.routed.command, m.routed.origin, m.routed.attempt);
                       },
                       [&](const Cancel& m) {
                           w.tagged("Cancel", 3);
                           w.str("actor");
                           w.str(m.actor);
                           w.str("key");
                           w.str(m.key);
                           w.str("request");
                           w.target(m.request);
                       },
                   },
                   message);
    });
}

namespace {

// A Routed read into `out` in place.
Result<void> routed_into(Reading& r, Routed& out, ByteView* message_at = nullptr) {
    // Fills the Routed where it stands, so the command inside is not moved afterwards. On an error
    // it may be half filled, and the callers here then return the error and drop it.
    TAVOX_TRY(n, filled_map(r));
    bool have_command = false, have_origin = false, have_attempt = false;
    TAVOX_TRY(read, entries(r, *n, [&](std::string_view f) -> Result<bool> {
        if (f == "command") {
            TAVOX_TRY(v, command_into(r, out.command, message_at));
            have_command = true;
            return true;
        }
        if (f == "origin") {
            TAVOX_TRY(v, r.node());
            out.origin = std::move(*v);
            have_origin = true;
            return true;
        }
        if (f == "attempt") {
            TAVOX_TRY(v, attempt_of(r));
            out.attempt = *v;
            have_attempt = true;
            return true;
        }
        return false;
    }));
    if (!have_command || !have_origin || !have_attempt) return std::unexpected(missing);
    return {};
}

// `part` (a view into `payload`) as bytes of its own: the payload's buffer
// cut down to it, which costs no allocation, when the part is large and
// little else is in it; else a copy, so that a small part keeps no large
// buffer. A small part is copied too: it is freed on the loop, and a block
// of its own size goes back to this thread's heap there without the lock
// that the envelope's larger block takes, and that this thread's next
// allocation would wait for.
void carve(Bytes& payload, ByteView part, Bytes& into) {
    constexpr std::size_t rest = 1024;
    constexpr std::size_t small = 1024;
    // Measured by capacity, since the whole buffer would stay allocated. A part of 4200 bytes in a
    // capacity of 5000 takes over the buffer, with 800 to spare, while one of 3000 is copied. An
    // empty part also ends here, so a view that points nowhere does not reach the subtraction
    // below.
    if (part.size() <= small || payload.capacity() - part.size() > rest) {
        into.assign(part.begin(), part.end());
        return;
    }
    // Offset and length are taken before erase, which shifts the bytes and leaves the view
    // pointing at the wrong ones.
    const auto at = std::size_t(part.data() - payload.data());
    const auto n = part.size();
    payload.erase(payload.begin(), payload.begin() + std::ptrdiff_t(at));
    payload.resize(n);
    into = std::move(payload);
}

Result<std::pair<std::int64_t, Outcome>> answer_of(ByteView payload, ByteView* data_at) {
    Reading r(payload);
    TAVOX_TRY(tag, r.tag());
    TAVOX_TRY(count, r.read_map_len());
    const std::string_view name = *tag;
    const std::uint32_t n = *count;
    // A kind other than Reply and a Reply without entries get the same error.
    if (name != "Reply" || n == 0) return std::unexpected(Malformed::shape("a Reply record", "another record"));
    std::optional<std::int64_t> id;
    std::optional<Outcome> outcome;
    TAVOX_TRY(read, entries(r, n, [&](std::string_view f) -> Result<bool> {
        if (f == "id") return into(id, r.int_());
        // With data_at given, the bytes of a Value stay in the payload, and the caller moves them
        // into the outcome. Without it they are copied here.
        if (f == "outcome") return into(outcome, outcome_of(r, data_at));
        return false;
    }));
    if (!id || !outcome) return std::unexpected(missing);
    return std::pair{*id, std::move(*outcome)};
}

}  // namespace

Result<Routed> read_routed(Reading& r) {
    Routed routed;
    TAVOX_TRY(read, routed_into(r, routed));
    return routed;
}

Result<Message> decode(ByteView payload) {
    Reading r(payload);
    TAVOX_TRY(name, r.tag());
    if (*name == "Routed") {
        // The Routed is made inside the result and filled there, which spares a move of the whole
        // command.
        Result<Message> out(std::in_place, std::in_place_type<Routed>);
        TAVOX_TRY(read, routed_into(r, std::get<Routed>(*out)));
        return out;
    }
    if (*name == "WrongOwner") {
        TAVOX_TRY(n, filled_map(r));
        std::optional<Routed> routed;
        TAVOX_TRY(read, entries(r, *n, [&](std::string_view f) -> Result<bool> {
            if (f == "routed") return into(routed, read_routed(r));
            return false;
        }));
        if (!routed) return std::unexpected(missing);
        return Message{WrongOwner{std::move(*routed)}};
    }
    if (*name == "Cancel") {
        TAVOX_TRY(cancel, cancel_of(r));
        return Message{std::move(*cancel)};
    }
    return std::unexpected(Malformed::shape("a routing message", "an unknown kind"));
}

Result<Message> decode(Bytes&& payload) {
    Reading r(payload);
    TAVOX_TRY(name, r.tag());
    // Only a Routed carries a message worth taking over. The other kinds are read again from the
    // start of the payload, which is still unchanged.
    if (*name != "Routed") return decode(ByteView(payload));
    Result<Message> out(std::in_place, std::in_place_type<Routed>);
    auto& routed = std::get<Routed>(*out);
    ByteView message;
    TAVOX_TRY(read, routed_into(r, routed, &message));
    // Comes last, since carve() may take the payload apart and no view into it is used after this.
    // A Start has no message, so its payload is left alone.
    if (auto* d = std::get_if<Deliver>(&routed.command)) carve(payload, message, d->message);
    return out;
}

Bytes encode_answer(std::int64_t id, const Outcome& outcome) {
    Bytes out;
    if (!encode_answer_into(id, outcome, out))
        core::broken::invariant("an answer encoded here has no value of 4 GiB");
    return out;
}

Written encode_answer_into(std::int64_t id, const Outcome& outcome, Bytes& out) {
    return core::wire::exact(out, [&](auto& w) { write_answer(w, id, outcome); });
}

// Copies the data out, as the payload belongs to the caller.
Result<std::pair<std::int64_t, Outcome>> decode_answer(ByteView payload) { return answer_of(payload, nullptr); }

Result<std::pair<std::int64_t, Outcome>> decode_answer(Bytes&& payload) {
    ByteView data;
    TAVOX_TRY(answer, answer_of(payload, &data));
    // Only a Value takes the data; a "data" entry in another outcome was noted but is dropped.
    if (auto* value = std::get_if<core::outcome::Value>(&answer->second)) carve(payload, data, value->data);
    return answer;
}

std::uint64_t routed_size(const Command& command, const NodeId& origin) {
    core::wire::Measure m;
    // Measures the largest form the command can take on its way: wrapped in a WrongOwner and with
    // the widest attempt. MessagePack can hold an attempt of 1 in one byte but needs five for the
    // widest. A command that fits by this size still fits after it has bounced and been retried.
    m.tagged("WrongOwner", 1);
    m.str("routed");
    write_routed(m, command, origin, widest);
    return m.size();
}

// Runs the same write_answer as the encoding, with the real id, so this is the exact size and not
// an upper bound.
std::uint64_t answer_size(std::int64_t id, const Outcome& outcome) {
    core::wire::Measure m;
    write_answer(m, id, outcome);
    return m.size();
}

}  // namespace tavox::node::routing::wire
