// The node's part that waits for answers and gives them: the asks pending
// here by request id (and the drawing of new ids), their time-outs, the
// cancellations that came before their asks, and the settling of an ask's
// future with its outcome.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <tavox/core/mailbox.hpp>
#include <tavox/core/node.hpp>
#include <tavox/core/outcome.hpp>

#include "node/locked.hpp"
#include "node/timers.hpp"

namespace tavox::py::node {
struct Node;
}

namespace tavox::py::node::replies {

namespace nb = nanobind;

struct Waiting {
    nb::object future;
    nb::object schema;  // null: the answer is handed over as bytes
    std::uint32_t root = 0;
    double deadline = 0;  // loop time at which the ask times out
    std::optional<std::pair<std::string, std::string>> target;
    // Apart, so that an entry moves light: most asks keep none.
    std::unique_ptr<core::mailbox::Deliver> copy;
};

struct Replies {
    std::unordered_map<std::int64_t, Waiting> pending;

    // A new request id, drawn from the system's random source and not
    // pending: whoever names an ask's id answers it, so ids are not
    // counted, where a peer could guess them.
    std::int64_t draw();

    void wait(std::int64_t id, Waiting waiting) { pending.insert_or_assign(id, std::move(waiting)); }
    std::optional<Waiting> forget(std::int64_t id);
    std::vector<Waiting> abandon();

private:
    // Ids drawn ahead, a batch per call to the random source: a call for
    // each ask cost the ask about a tenth of its time. Each is used once.
    std::array<std::int64_t, 256> ahead_{};
    std::size_t left_ = 0;
};

// Early cancellations: the reply targets of asks cancelled before they
// arrived here, each until its expiry (loop time). Peers send cancels, so
// the table is bounded and purged in expiry order: noting one costs a
// lookup and what expired, never a walk of the whole table.
class Cancels {
public:
    // The most kept; past it the one that expires first goes (its ask, if
    // it ever comes, is then handled as if it had not been cancelled).
    static constexpr std::size_t most = 100'000;

    // Keeps `target` until `expiry` (a target kept already gets the new
    // expiry), after dropping every entry expired at `now`.
    void note(const core::node::Target& target, double expiry, double now);
    // Takes the target out; its expiry, or nothing when it was not kept.
    std::optional<double> take(const core::node::Target& target);
    std::size_t size() const { return expiries_.size(); }
    bool empty() const { return expiries_.empty(); }

private:
    void drop_first();

    std::unordered_map<core::node::Target, double> expiries_;
    // The same entries by expiry; an entry whose target has since been
    // taken or given another expiry is skipped when met.
    std::multimap<double, core::node::Target> order_;
};

class Asks {
public:
    explicit Asks(Node& node) : node_(node) {}
    Asks(const Asks&) = delete;
    Asks& operator=(const Asks&) = delete;

    locked::Locked<Replies> table;
    locked::Locked<Cancels> cancels;
    // The time-outs of the pending asks.
    timers::Timers<std::int64_t> deadlines;

    // A new request id, not pending.
    std::int64_t draw();
    // A new ask of `target` under request `id`: its future (a new one of the
    // loop), registered as waiting, with the time-out of `target`'s type
    // armed from now. Without a schema its answer is handed over as bytes.
    nb::object ask(std::int64_t id, const core::node::Target& target, nb::handle schema, std::uint32_t root);
    // The ask of `id` went to the entity of `delivery`, which keeps a copy of
    // it when its type waits for room in a full mailbox.
    void sent(const core::mailbox::Deliver& delivery);
    // Whether an answer to `id` is still awaited here.
    bool waits(std::int64_t id);
    // How many asks wait for their answers here.
    std::size_t pending();
    std::optional<Waiting> forget(std::int64_t id);
    // Withdraws an ask whose entry was already forgotten.
    void cancel(std::int64_t id, Waiting waiting);
    void answer(const core::node::Target& to, core::outcome::Outcome outcome);
    // `lost`: the ask was in flight to a node that was lost, and what became
    // of its message is not known.
    void settle(std::int64_t id, core::outcome::Outcome outcome, bool lost = false);
    void cancelled(const std::string& actor, const std::string& key, const core::node::Target& reply);
    // Fails a pending reply with Unavailable and `text`.
    void fail(std::int64_t id, const std::string& text);
    // Fails every pending reply: the system stopped.
    void forsake();

private:
    Node& node_;
};

}  // namespace tavox::py::node::replies
