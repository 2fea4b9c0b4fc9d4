// The record store: durable records of entities in one SQL table,
// tavox_records, in PostgreSQL, MySQL/MariaDB or SQLite. A record belongs to
// an actor type name and a key and holds a version and a state (none for a
// deleted key). A save keeps its record only when its version is greater
// than the kept one, compared as bytes; a forget removes a record only when
// the kept version is not greater than the one given. Every value is bound
// as a parameter: no statement text is ever built from one.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tavox/core/bytes.hpp"
#include "tavox/store/client/error.hpp"
#include "tavox/store/client/pool.hpp"
#include "tavox/store/client/row.hpp"

namespace tavox::store {

using core::bytes::Bytes;
using core::bytes::ByteView;
using client::Error;
using client::Result;

using Id = std::array<std::uint8_t, 32>;

// BLAKE2b-256 of the actor type name's length (8 bytes, big-endian), the
// name and the key: a row is found by this, so no collation, length limit or
// reserved word of a database changes which row a key has.
Id id(std::string_view actor, std::string_view key);

// The text with its n-th "?" replaced by "$n" (PostgreSQL's placeholders).
std::string numbered(std::string_view text);

// Versions compare byte by byte as unsigned bytes; a prefix is lower.
bool before(ByteView a, ByteView b);

// The statement texts of one dialect, fixed once the store is open.
struct Statements {
    std::string select_record;   // id
    std::string update;          // version, state, id, version
    std::string insert;          // id, actor, key, version, state
    std::string select_version;  // id
    std::string delete_;         // id, version

    static Statements placed(std::string (*rewrite)(std::string_view));
};

enum class Dialect { postgres, mysql, sqlite };

// The dialect of a backend name a connection reports.
Result<Dialect> dialect(std::string_view backend);
// The text that makes the table in a dialect.
std::string_view table(Dialect d);

// The fixed texts besides the statements.
inline constexpr std::string_view probe = "SELECT id FROM tavox_records WHERE 1 = 0";
inline constexpr std::string_view wal = "PRAGMA journal_mode = WAL";

struct Record {
    Bytes version;
    std::optional<Bytes> state;
    bool operator==(const Record&) const = default;
};

// The opened record store, shared by reference count: the store that opened
// it holds one reference and every operation under way holds another.
class Sql : public std::enable_shared_from_this<Sql> {
public:
    // Connects a pool to the URL and opens the store over it; a failure
    // after the pool was made closes the pool first.
    static asio::awaitable<Result<std::shared_ptr<Sql>>> open(std::string url);
    // The second half of `open`: makes the table when there is none.
    static asio::awaitable<Result<std::shared_ptr<Sql>>> over(std::shared_ptr<client::Pool> pool);

    asio::awaitable<Result<std::optional<Record>>> load(std::string actor, std::string key);
    // Keeps the record unless the kept version is greater or equal (then it
    // changes nothing and still succeeds). Repeats until it ends; a caller
    // that needs a bound puts a time limit around it.
    asio::awaitable<Result<void>> save(std::string actor, std::string key, Bytes version,
                                       std::optional<Bytes> state);
    // Deletes the record unless its version is greater; no record is no error.
    asio::awaitable<Result<void>> forget(std::string actor, std::string key, Bytes version);
    // Closes the pool once the connections in use have come back; every later
    // operation fails with the pool's closed error.
    asio::awaitable<void> close();

    const Statements& statements() const { return statements_; }

    // The operations as plain calls that run to their end, for a database
    // whose statements never wait (SQLite): on one connection held while
    // the store's thread runs a batch of them, without a task, a request to
    // the pool or a wake-up for each statement. Each answers nothing when it
    // cannot end without waiting (a conflict, to be tried again after a
    // pause): the caller then runs the operation's asynchronous form, which
    // begins it anew. Whoever holds it holds a connection of the pool.
    class Now {
    public:
        std::optional<Result<std::optional<Record>>> load(std::string_view actor, std::string_view key);
        std::optional<Result<void>> save(std::string_view actor, std::string_view key, ByteView version,
                                         const std::optional<Bytes>& state);
        std::optional<Result<void>> forget(std::string_view actor, std::string_view key, ByteView version);

    private:
        friend class Sql;
        Now(const Sql& sql, client::Lease lease) : sql_(sql.shared_from_this()), lease_(std::move(lease)) {}
        std::shared_ptr<const Sql> sql_;
        client::Lease lease_;
    };
    // Nothing when the database's statements wait, or no connection is idle
    // (or the pool closed): the asynchronous forms are the way then.
    std::optional<Now> now();

    Sql(Statements statements, std::shared_ptr<client::Pool> pool)
        : statements_(std::move(statements)), pool_(std::move(pool)) {}

private:
    // One statement on a connection of its own.
    asio::awaitable<Result<std::uint64_t>> run(std::string_view text, std::span<const client::Param> params);
    asio::awaitable<Result<std::optional<client::Row>>> fetch(std::string_view text,
                                                              std::span<const client::Param> params);
    asio::awaitable<Result<client::Outcome>> perform(std::string_view text, std::span<const client::Param> params,
                                                     bool want_row);

    Statements statements_;
    std::shared_ptr<client::Pool> pool_;
};

// The pool settings of a store.
client::Settings settings();

}  // namespace tavox::store
