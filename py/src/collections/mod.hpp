// Native bodies of the built-in collections: a stateless object turns a key's
// state map and one input into a Turn (the new state, the replies, a request
// to another collection key, a wake-up time). The activation writes the new
// state before it sends the replies.
//
// Nothing here touches Python: bodies are pure functions of the state, the
// input and the time they are given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tavox/core/bytes.hpp>
#include <tavox/core/node.hpp>
#include <tavox/core/store.hpp>
#include <tavox/core/wire.hpp>

namespace tavox::py::collections {

using core::bytes::Bytes;
using core::bytes::ByteView;
using core::node::Target;

// A key's state: field name -> the bytes of one msgpack value, ordered by
// name bytewise. It is the same map as the key's pages.
using Fields = core::store::Pages;

struct Input {
    // A message for the key.
    struct Message {
        ByteView bytes;
    };
    // The wake-up time the last Turn asked for has come.
    struct Timer {};
    // The request the turn of this message made was answered.
    struct Answered {
        ByteView message;
        ByteView answer;
    };

    std::variant<Message, Timer, Answered> kind;

    bool timer() const { return std::holds_alternative<Timer>(kind); }
    // The message bytes of a Message or an Answered; none for a Timer.
    std::optional<ByteView> message() const;
};

// A request to another collection key: the message to send there, built once
// the caller has a reply target for it.
struct Asking {
    Target target;
    std::function<Bytes(const Target& reply)> message;
};

// The message of an Asking: [name, {"reply_to": reply, ...}], whose `more`
// fields after "reply_to" `rest` writes.
template <class Rest>
Bytes request(std::string_view name, std::uint64_t more, const Target& reply, Rest&& rest) {
    Bytes out;
    core::wire::Writer w(out);
    w.tagged(name, 1 + more);
    w.str("reply_to");
    w.target(reply);
    std::forward<Rest>(rest)(w);
    return out;
}

struct Turn {
    std::optional<Fields> state;  // the whole new state; none: unchanged
    std::optional<double> wake;   // when to step Input::Timer (seconds since 1970)
    std::optional<Asking> asking;
    std::vector<std::pair<Target, Bytes>> replies;  // each one msgpack value, in order
    bool reset = false;  // replace the state by `initial` (the record is deleted)

    bool empty() const { return !state && !wake && !asking && replies.empty() && !reset; }
};

class Native {
public:
    virtual ~Native() = default;

    // The bare type name.
    virtual std::string_view name() const = 0;
    // The state of a fresh key, and the state after a reset.
    virtual Fields initial() const = 0;
    // None: the input was refused, which changes nothing and answers nobody.
    virtual std::optional<Turn> turn(const Fields& state, const Input& input, double now) const = 0;
    // Whether the type keeps deadlines and takes Input::Timer.
    virtual bool timed() const { return false; }
    // Whether the state needs no stored record: by default, it equals `initial`.
    virtual bool disposable(const Fields& state) const;

    // The Turn, or the empty Turn in place of a refusal.
    Turn step(const Fields& state, const Input& input, double now) const;
};

// Value helpers: the bytes of one msgpack value each.
Bytes nil();
Bytes truth(bool value);
Bytes number(std::int64_t value);
Bytes optional(std::optional<ByteView> value);
// The bytes the field "value" holds when it is a bin; none otherwise.
std::optional<ByteView> optional_in(const Fields& state);
// A two-element array of two values.
Bytes pair(const Bytes& first, const Bytes& second);

// The native body an actor type of this name runs: the types of the module
// "tavox.collections" named "{kind}.actor" or "{kind}_{replicas}_{level}"
// for a collection kind; none for every other name. One shared object serves
// every type of a kind.
std::shared_ptr<const Native> chosen(std::string_view type_name);

}  // namespace tavox::py::collections
