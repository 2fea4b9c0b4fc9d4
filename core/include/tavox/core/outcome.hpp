// The answer to a request, as the asking side turns it into a reply value or
// an exception. Each variant is written [its name, map of its fields].
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "tavox/core/bytes.hpp"

namespace tavox::core::outcome {

// The reply, written with the reply schema.
struct Value {
    bytes::Bytes data;
    bool operator==(const Value&) const = default;
};
// The body of actor/key raised: `error` is the exception's type name.
struct Failed {
    std::string actor, key, error, message;
    bool operator==(const Failed&) const = default;
};
// The entity was not started.
struct Missing {
    std::string actor, key;
    bool operator==(const Missing&) const = default;
};
// The mailbox refused the message; also wakes an asker parked at a full mailbox.
struct Full {
    std::string actor, key;
    bool operator==(const Full&) const = default;
};
// The message did not reach a body that answered it: the owner of the key
// could not be reached, or the message was refused before its body saw it.
// `cause` says why, for the asker to read (empty from a node that does not
// tell); `handled` when the body was handling the message when it failed, so
// that what it wrote before may be kept.
struct Unreached {
    std::string actor, key;
    std::string cause = {};
    bool handled = false;
    bool operator==(const Unreached&) const = default;
};
// The owning node does not know the actor type.
struct Unknown {
    std::string actor, key;
    bool operator==(const Unknown&) const = default;
};
// The answer was larger than a message between two nodes may be.
struct TooLarge {
    std::string message;
    bool operator==(const TooLarge&) const = default;
};
// The ask would close a cycle of waiting bodies; the message is the cycle.
struct Cycle {
    std::string message;
    bool operator==(const Cycle&) const = default;
};

// The variant order is the numbering every owner uses.
struct Outcome : std::variant<Value, Failed, Missing, Full, Unreached, Unknown, TooLarge, Cycle> {
    using variant::variant;

    static Outcome full(std::string_view actor, std::string_view key);
    static Outcome missing(std::string_view actor, std::string_view key);
    static Outcome unreached(std::string_view actor, std::string_view key);
    static Outcome unreached(std::string_view actor, std::string_view key, std::string_view cause,
                             bool handled = false);

    // The variant's wire name: "Value", "Failed", ...
    std::string_view name() const;
};

}  // namespace tavox::core::outcome
