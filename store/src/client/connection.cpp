#include "tavox/store/client/connection.hpp"

#include <algorithm>
#include <chrono>

#include "tavox/core/broken.hpp"
#include "tavox/net/deadline.hpp"

namespace tavox::store::client {

namespace {

using namespace std::chrono_literals;

// A conflict is tried again until it has been tried this often or for this
// long, whichever comes first, after pauses that double up to the last one.
// The time covers a lock another process of an SQLite database holds for a
// while; the tries bound a server whose every try waits out a lock.
constexpr int conflict_tries = 100;
constexpr auto conflict_limit = 5s;
constexpr auto first_pause = 1ms;
constexpr auto longest_pause = 50ms;

}  // namespace

asio::awaitable<Result<Outcome>> Connection::tried(std::string_view text, std::span<const Param> params,
                                                   bool want_row, bool prepared) {
    auto give_up = std::chrono::steady_clock::now() + conflict_limit;
    std::chrono::milliseconds pause = first_pause;
    for (int tries = 1;; ++tries) {
        auto done = co_await statement(text, params, want_row, prepared);
        if (done || !done.error().conflict || tries >= conflict_tries || std::chrono::steady_clock::now() >= give_up)
            co_return done;
        // A task aborted during the pause leaves the connection idle: the
        // statement is over.
        co_await net::deadline::sleep(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(longest_pause));
    }
}

asio::awaitable<Result<std::uint64_t>> Connection::execute(std::string_view text) {
    auto done = co_await tried(text, {}, false, false);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return done->affected;
}

asio::awaitable<Result<std::uint64_t>> Connection::run(std::string_view text, std::span<const Param> params) {
    auto done = co_await tried(text, params, false, true);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return done->affected;
}

asio::awaitable<Result<std::optional<Row>>> Connection::fetch_optional(std::string_view text,
                                                                      std::span<const Param> params) {
    auto done = co_await tried(text, params, true, true);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(done->row);
}

Result<Outcome> Connection::now(std::string_view text, std::span<const Param> params, bool want_row) {
    Busy busy(*this);
    auto done = at_once(text, params, want_row);
    busy.done();
    return done;
}

Result<Outcome> Connection::at_once(std::string_view, std::span<const Param>, bool) {
    core::broken::invariant("a statement runs at once only on a connection that never waits");
}

}  // namespace tavox::store::client
