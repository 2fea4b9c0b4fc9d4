/*
 * Decides what becomes of a routed command and returns that as an Action, carrying nothing out
 * itself. route serves a command that is to be sent and receive one that has arrived, each given
 * the Place of its key. A command that reaches the wrong node goes back to its origin as
 * WrongOwner, and there it waits a growing delay until the delays add up to more than the timeout.
 */
#include "tavox/node/routing/service.hpp"

#include <fmt/format.h>

#include <limits>

#include "tavox/core/backoff.hpp"
#include "tavox/core/overload.hpp"

namespace tavox::node::routing::service {

using core::overload::Overload;

namespace {

constexpr auto& steps = core::backoff::routing;

// Fails with the outcome every routing failure carries: its asker reads the
// reason as the cause.
Action fail(Command command, std::string reason) {
    // These are references into the command, so the outcome has to be made before the command is
    // moved on the line after it.
    auto [actor, key] = wire::entity(command);
    auto outcome = Outcome::unreached(actor, key, reason);
    return action::Fail{std::move(command), std::move(reason), std::move(outcome)};
}

Duration saturating_add(Duration a, Duration b) {
    // Compares without adding, since a signed sum that overflows is undefined. It needs an a that
    // is not negative, or the subtraction could overflow itself.
    if (b > Duration::max() - a) return Duration::max();
    return a + b;
}

// d(1) + ... + d(n); any sum above `bound` may stand for itself.
Duration waited(std::uint32_t n, Duration bound) {
    // Suppose the steps are 10 and 20 and then stay at a limit of 40. For n = 5 the loop adds 10
    // and 20 and stops at k = 3, three steps are left, and the sum is 30 + 3 * 40 = 150.
    Duration sum{};
    auto d = steps.first;
    std::uint32_t k = 1;
    // The steps grow until they reach the limit, then stay there: those are
    // counted at once, whatever n is.
    for (; k <= n && sum <= bound && d < steps.limit; ++k) {
        sum = saturating_add(sum, d.chrono());
        d = steps.next(d);
    }
    if (k > n || sum > bound) return sum;
    auto rest = std::uint64_t(n) - k + 1;
    auto limit = steps.limit.chrono();
    // Tested by division before multiplying, so that the product below cannot overflow. A limit of
    // zero is let through first because it cannot divide.
    if (limit.count() != 0 && rest > std::uint64_t(Duration::max().count() / limit.count())) return Duration::max();
    return saturating_add(sum, limit * std::int64_t(rest));
}

}  // namespace

// The k-th delay, counted from 1; a k of 0 gives the first delay too.
Duration retry_delay(std::uint32_t k) {
    auto d = steps.first;
    for (std::uint32_t i = 1; i < k && d < steps.limit; ++i) d = steps.next(d);
    return d.chrono();
}

Action Routing::hand(Command command) const {
    if (leaving_) return fail(std::move(command), "the node is shutting down");
    return action::Hand{std::move(command)};
}

Action Routing::route(wire::Routed routed, const Place& place) const {
    return std::visit(Overload{
                          [&](const place::Here&) -> Action {
                              // Through the loopback, handed when it arrives like any other.
                              if (leaving_) return fail(std::move(routed.command), "the node is shutting down");
                              return action::Send{wire::Message{std::move(routed)}, node_};
                          },
                          [&](const place::Wait&) -> Action { return action::Wait{std::move(routed), Duration{}}; },
                          [&](const place::Node& n) -> Action {
                              return action::Send{wire::Message{std::move(routed)}, n.id};
                          },
                          [&](const place::Nobody&) -> Action {
                              auto reason = fmt::format("no member hosts {}", wire::entity(routed.command).first);
                              return fail(std::move(routed.command), std::move(reason));
                          },
                      },
                      place);
}

Action Routing::receive(wire::Message message, const Place& place, Duration timeout) const {
    return std::visit(
        Overload{
            [&](wire::Routed& routed) -> Action {
                return std::visit(Overload{
                                      [&](const place::Here&) { return hand(std::move(routed.command)); },
                                      [&](const place::Wait&) -> Action {
                                          return action::Wait{std::move(routed), Duration{}};
                                      },
                                      [&](const auto&) -> Action {
                                          // Copied first, because moving routed into the message
                                          // takes its origin along.
                                          auto origin = routed.origin;
                                          return action::Send{wire::Message{wire::WrongOwner{std::move(routed)}},
                                                              std::move(origin)};
                                      },
                                  },
                                  place);
            },
            [&](wire::WrongOwner& bounced) -> Action {
                auto& routed = bounced.routed;
                // A node that is leaving does not wait for agreement: the command goes on at once
                // by its place, with the attempt unchanged.
                if (leaving_) return route(std::move(routed), place);
                auto n = routed.attempt;
                // For n of 1 or more the sum includes the delay about to be given. With delays of
                // 10, 20 and 40 and a timeout of 60, attempts 1 and 2 wait (10, 30) and attempt 3
                // fails (70).
                if (waited(n, timeout) > timeout)
                    return fail(std::move(routed.command),
                                "the nodes did not agree on the owner of the key within the write timeout");
                auto delay = retry_delay(std::max<std::uint32_t>(n, 1));
                // Stays at the largest value, as wrapping to 0 would start the delays afresh.
                if (n != std::numeric_limits<std::uint32_t>::max()) ++routed.attempt;
                return action::Wait{std::move(routed), delay};
            },
            [&](wire::Cancel& cancel) -> Action { return action::Cancel{std::move(cancel)}; },
        },
        message);
}

}  // namespace tavox::node::routing::service
