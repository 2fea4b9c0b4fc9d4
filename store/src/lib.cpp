/*
 * Keeps one versioned record for an actor and key in a table on PostgreSQL, MySQL or SQLite.
 * `Sql::open` connects a pool and `over` learns the dialect from a connection, sees to the table
 * and fixes the statement texts for the store's life. Load, save and forget then hash actor and
 * key into the row's id and run those texts, with a lease taken for each statement. Versions
 * decide between writers: a save replaces only a lower version, and a forget deletes only a
 * version not above its own.
 */
#include "tavox/store.hpp"

#include <algorithm>

extern "C" {
#include <blake2.h>
}

#include "tavox/store/client/row.hpp"

namespace tavox::store {

using client::Param;

namespace {

// The key is a digest, so actor and key can be text of any length. `state` alone may be NULL: such
// a row still holds a version.
constexpr std::string_view postgres_table =
    "CREATE TABLE IF NOT EXISTS tavox_records (\n"
    "    id BYTEA PRIMARY KEY, actor TEXT NOT NULL, actor_key TEXT NOT NULL, version BYTEA NOT NULL, state BYTEA\n"
    ")";
// MySQL cannot index a whole BLOB or TEXT column without a prefix length, hence the fixed-size
// binary id.
constexpr std::string_view mysql_table =
    "CREATE TABLE IF NOT EXISTS tavox_records (\n"
    "    id BINARY(32) PRIMARY KEY, actor LONGTEXT NOT NULL, actor_key LONGTEXT NOT NULL, version BLOB NOT NULL,\n"
    "    state LONGBLOB\n"
    ") CHARACTER SET utf8mb4";
constexpr std::string_view sqlite_table =
    "CREATE TABLE IF NOT EXISTS tavox_records (\n"
    "    id BLOB PRIMARY KEY, actor TEXT NOT NULL, actor_key TEXT NOT NULL, version BLOB NOT NULL, state BLOB\n"
    ") WITHOUT ROWID";

std::string copied(std::string_view text) { return std::string(text); }

// A state of no bytes is still bound as a value; only an absent one becomes NULL, and `load` reads
// the two back apart.
Param state_param(const std::optional<Bytes>& state) {
    return state ? Param::binary(*state) : Param::null_binary();
}

// One statement on a connection of its own.
asio::awaitable<Result<std::uint64_t>> execute(client::Pool& pool, std::string_view text) {
    auto lease = co_await pool.acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return co_await (*lease)->execute(text);
}

}  // namespace

// The actor's length goes in front as eight bytes, high byte first, so that the border between the
// two texts counts: ("ab", "c") and ("a", "bc") join to the same letters but start with 2 and 1,
// and so hash differently. Changing this layout would leave stored rows unreachable.
Id id(std::string_view actor, std::string_view key) {
    Bytes input(8 + actor.size() + key.size());
    std::uint64_t n = actor.size();
    for (int i = 7; i >= 0; --i, n >>= 8) input[std::size_t(i)] = std::uint8_t(n);
    std::copy(actor.begin(), actor.end(), input.begin() + 8);
    std::copy(key.begin(), key.end(), input.begin() + 8 + std::ptrdiff_t(actor.size()));
    Id out{};
    blake2b(out.data(), input.data(), nullptr, out.size(), input.size(), 0);
    return out;
}

// Turns "id = ? AND version <= ?" into "id = $1 AND version <= $2". Every "?" counts, even one
// inside a quoted literal, so the statement texts must not hold such a literal.
std::string numbered(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    unsigned n = 0;
    for (char c : text) {
        if (c == '?') out += "$" + std::to_string(++n);
        else out.push_back(c);
    }
    return out;
}

// Strict byte order: equal versions are not before each other, and a prefix comes before the
// longer value. It has to agree with the database's own `version < ?`, since `save` relies on
// both.
bool before(ByteView a, ByteView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }

// The braces fill the members in their declared order, so the texts must keep it. The order of the
// placeholders is likewise fixed by the parameter arrays in `load`, `save` and `forget`.
Statements Statements::placed(std::string (*rewrite)(std::string_view)) {
    return {
        rewrite("SELECT version, state FROM tavox_records WHERE id = ?"),
        rewrite("UPDATE tavox_records SET version = ?, state = ? WHERE id = ? AND version < ?"),
        rewrite("INSERT INTO tavox_records (id, actor, actor_key, version, state) VALUES (?, ?, ?, ?, ?)"),
        rewrite("SELECT version FROM tavox_records WHERE id = ?"),
        rewrite("DELETE FROM tavox_records WHERE id = ? AND version <= ?"),
    };
}

Result<Dialect> dialect(std::string_view backend) {
    if (backend == "PostgreSQL") return Dialect::postgres;
    if (backend == "MySQL") return Dialect::mysql;
    if (backend == "SQLite") return Dialect::sqlite;
    return std::unexpected(Error::configuration(std::string(backend) + " is not a database tavox keeps records in"));
}

std::string_view table(Dialect d) {
    switch (d) {
        case Dialect::postgres: return postgres_table;
        case Dialect::mysql: return mysql_table;
        case Dialect::sqlite: return sqlite_table;
    }
    return {};
}

client::Settings settings() {
    client::Settings s;
    s.max_connections = 10;
    s.acquire_timeout = std::chrono::seconds(30);
    s.idle_timeout = std::chrono::minutes(10);
    s.max_lifetime = std::chrono::minutes(30);
    s.test_before_acquire = true;
    // PostgreSQL's connections take this many statements at once when every
    // connection is busy: fewer reads and wake-ups for many writers.
    s.statements_per_connection = 16;
    return s;
}

asio::awaitable<Result<std::shared_ptr<Sql>>> Sql::open(std::string url) {
    auto pool = co_await client::Pool::connect(url, settings());
    if (!pool) co_return std::unexpected(std::move(pool.error()));
    auto store = co_await over(*pool);
    if (!store) co_await (*pool)->close();
    co_return store;
}

asio::awaitable<Result<std::shared_ptr<Sql>>> Sql::over(std::shared_ptr<client::Pool> pool) {
    std::string backend;
    {
        // The inner block gives the lease back before `execute` asks for its own; a pool of one
        // connection would otherwise wait on itself. The name is copied because it is used after
        // the lease is gone.
        auto lease = co_await pool->acquire();
        if (!lease) co_return std::unexpected(std::move(lease.error()));
        backend = (*lease)->backend();
    }
    auto chosen = dialect(backend);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    // A database user without the right to make tables can still use a
    // table made beforehand.
    if (auto made = co_await execute(*pool, table(*chosen)); !made) {
        // When the probe fails too, the error of the table's creation is returned, as it is the
        // one that explains the trouble.
        if (!co_await execute(*pool, probe)) co_return std::unexpected(std::move(made.error()));
    }
    if (*chosen == Dialect::sqlite) co_await execute(*pool, wal);  // best effort
    auto statements = Statements::placed(*chosen == Dialect::postgres ? numbered : copied);
    co_return std::make_shared<Sql>(std::move(statements), std::move(pool));
}

asio::awaitable<Result<std::optional<Record>>> Sql::load(std::string actor, std::string key) {
    // Holds the store alive while the coroutine is suspended, as the statement texts belong to it.
    auto self = shared_from_this();
    auto row_id = id(actor, key);
    Param params[] = {Param::binary(row_id)};
    auto row = co_await fetch(statements_.select_record, params);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::nullopt;
    auto version = (*row)->bytes(0);
    if (!version) co_return std::unexpected(std::move(version.error()));
    auto state = (*row)->optional_bytes(1);
    if (!state) co_return std::unexpected(std::move(state.error()));
    co_return Record{std::move(*version), std::move(*state)};
}

// Borrows the text and the parameters, so the caller must keep both, and the store, alive until it
// has finished.
asio::awaitable<Result<std::uint64_t>> Sql::run(std::string_view text, std::span<const Param> params) {
    auto lease = co_await pool_->acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return co_await (*lease)->run(text, params);
}

asio::awaitable<Result<std::optional<client::Row>>> Sql::fetch(std::string_view text,
                                                               std::span<const Param> params) {
    auto lease = co_await pool_->acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return co_await (*lease)->fetch_optional(text, params);
}

asio::awaitable<Result<void>> Sql::save(std::string actor, std::string key, Bytes version,
                                        std::optional<Bytes> state) {
    auto self = shared_from_this();
    auto row_id = id(actor, key);
    Param update[] = {Param::binary(version), state_param(state), Param::binary(row_id), Param::binary(version)};
    Param insert[] = {Param::binary(row_id), Param::text(actor), Param::text(key), Param::binary(version),
                      state_param(state)};
    Param reread[] = {Param::binary(row_id)};
    for (;;) {
        auto updated = co_await run(statements_.update, update);
        if (!updated) co_return std::unexpected(std::move(updated.error()));
        // With 05 stored, a save of 07 matches and ends here. With 07 or 09 stored, or no row at
        // all, nothing matches and the insert finds out which it is.
        if (*updated > 0) co_return Result<void>{};

        auto inserted = co_await run(statements_.insert, insert);
        if (inserted) co_return Result<void>{};
        if (!inserted.error().unique) co_return std::unexpected(std::move(inserted.error()));

        // A row is there: another writer inserted it, or it holds a version
        // not lower than ours.
        auto row = co_await fetch(statements_.select_version, reread);
        if (!row) co_return std::unexpected(std::move(row.error()));
        if (*row) {
            auto kept = (*row)->bytes(0);
            if (!kept) co_return std::unexpected(std::move(kept.error()));
            // An equal or higher version already stands, so the save counts as done without
            // writing: its state is out of date or already there.
            if (!before(*kept, version)) co_return Result<void>{};
        }
        // Gone again (a forget came between), or a lower version came
        // between: once more.
    }
}

// Deletes the row when its version is not above the given one. The count is not looked at, so a
// missing row or a newer one, which stays, is a success too.
asio::awaitable<Result<void>> Sql::forget(std::string actor, std::string key, Bytes version) {
    auto self = shared_from_this();
    auto row_id = id(actor, key);
    Param params[] = {Param::binary(row_id), Param::binary(version)};
    auto deleted = co_await run(statements_.delete_, params);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return Result<void>{};
}

asio::awaitable<void> Sql::close() {
    auto self = shared_from_this();
    co_await pool_->close();
}

}  // namespace tavox::store
