// The native bodies of the collections read messages from anyone and states
// from the store: whatever they are given, a step must not fail, and what it
// writes (state fields, replies, requests) must each be one msgpack value.
//
// The input is a run of chunks, each a selector byte, a two-byte length and
// that many bytes: a message, an answer to the last request, a timer, or a
// raw value put into one field of the state.
#include <cstddef>
#include <cstdint>
#include <string>

#include "collections/mod.hpp"
#include "tavox/core/wire.hpp"

using namespace tavox;
namespace c = tavox::py::collections;

namespace {

void one_value(core::bytes::ByteView bytes) {
    core::wire::Reading r(bytes);
    if (!r.skip() || !r.at_end()) __builtin_trap();
}

void check(const c::Turn& t) {
    if (t.state)
        for (const auto& [name, value] : *t.state) one_value(value);
    for (const auto& [to, value] : t.replies) one_value(value);
    if (t.asking) {
        core::node::Target reply = core::node::Reply{core::node::NodeId{"127.0.0.1:1", {}}, 7};
        auto message = t.asking->message(reply);
        one_value(message);
        core::wire::Reading r(message);
        if (!r.tagged()) __builtin_trap();
    }
}

const char* const kinds[] = {"counter", "register", "entry", "barrier", "semaphore",
                             "table", "table_segment", "queue", "queue_segment"};
const char* const names[] = {".", "value", "generation", "pending", "completed", "capacity", "held",
                             "next_token", "segments", "entries", "modulus", "id", "version",
                             "head", "tail", "items", "taken", "sealed"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto body = c::chosen(std::string("tavox.collections:") + kinds[data[0] % 9] + ".actor");
    if (!body) __builtin_trap();
    c::Fields state = body->initial();
    std::optional<core::bytes::Bytes> asked;  // the message whose request waits
    double now = 1000.0;
    std::size_t at = 1;
    while (at + 3 <= size) {
        std::uint8_t selector = data[at];
        std::size_t n = std::size_t(data[at + 1]) << 8 | data[at + 2];
        at += 3;
        if (n > size - at) n = size - at;
        core::bytes::ByteView chunk(data + at, n);
        at += n;
        now += selector & 0x0f;
        std::optional<c::Turn> t;
        switch (selector >> 4 & 3) {
            case 0: t = body->step(state, {c::Input::Message{chunk}}, now); break;
            case 1:
                if (asked) t = body->step(state, {c::Input::Answered{*asked, chunk}}, now);
                break;
            case 2: t = body->step(state, {c::Input::Timer{}}, now); break;
            default: state[names[(selector >> 6 | n) % std::size(names)]] = core::bytes::Bytes(chunk.begin(), chunk.end());
        }
        if (!t) continue;
        check(*t);
        if (t->asking) {
            if ((selector >> 4 & 3) == 0) asked = core::bytes::Bytes(chunk.begin(), chunk.end());
            continue;
        }
        asked.reset();
        if (t->reset) state = body->initial();
        else if (t->state) state = std::move(*t->state);
        (void)body->disposable(state);
    }
    return 0;
}
