/*
 * Carries a node's storage operations out on the SQL store and turns the results into the node's
 * form, with errors as text. `carried` picks the store's method by the operation's type, and
 * `within` runs it under a time limit. Save and forget answer with an empty optional; only a load
 * can answer with a record.
 */
#include "tavox/store/requests.hpp"

#include <fmt/format.h>

#include "tavox/net/deadline.hpp"

namespace tavox::store::requests {

using core::store::Carried;
using core::store::Storage;
using core::store::Stored;

namespace {

Bytes bytes_of(const core::store::Version& v) { return Bytes(v.begin(), v.end()); }

// A load's row as the node reads it: a record this version of tavox cannot
// read is a failure of the load, not a missing key.
Carried read(const std::optional<Record>& row) {
    // No row is a successful answer with nothing in it, not an error.
    if (!row) return std::optional<Stored>{};
    std::optional<core::bytes::ByteView> state;
    if (row->state) state = core::bytes::ByteView(*row->state);
    auto record = Stored::read(row->version, state);
    if (!record)
        return std::unexpected(
            fmt::format("load answered a record this version of tavox cannot read: {}", record.error().text()));
    return std::optional<Stored>(std::move(*record));
}

}  // namespace

asio::awaitable<Carried> carried(std::shared_ptr<Sql> store, Storage operation, std::string actor, std::string key) {
    if (auto* save = std::get_if<Storage::Save>(&operation)) {
        auto done = co_await store->save(actor, key, bytes_of(save->stored.version()), save->stored.state());
        if (!done) co_return std::unexpected(done.error().describe());
        co_return std::optional<Stored>{};
    }
    if (auto* forget = std::get_if<Storage::Forget>(&operation)) {
        auto done = co_await store->forget(actor, key, bytes_of(core::store::version(forget->stamp)));
        if (!done) co_return std::unexpected(done.error().describe());
        co_return std::optional<Stored>{};
    }
    // Whatever is neither a save nor a forget is loaded, so a new kind of operation needs its own
    // branch above.
    auto got = co_await store->load(actor, key);
    if (!got) co_return std::unexpected(got.error().describe());
    co_return read(*got);
}

// An empty `done` means that time ran out, while an error from the store arrives inside it. The
// timeout's answer is made from the limit alone, so it does not tell whether a write took hold.
asio::awaitable<Carried> within(std::shared_ptr<Sql> store, Storage operation, std::string actor, std::string key,
                                std::chrono::nanoseconds limit) {
    auto done = co_await net::deadline::within(
        net::deadline::after(limit), carried(std::move(store), std::move(operation), std::move(actor), std::move(key)));
    if (done) co_return std::move(*done);
    co_return std::unexpected(core::store::unanswered(limit));
}

}  // namespace tavox::store::requests
