/*
 * Keeps versioned records of actors in one SQL table and offers two ways to it. The methods of
 * `Sql` are awaited and lease a connection for each statement; `Sql::Now` holds one idle lease and
 * answers on the spot, or returns nothing when a statement meets a conflict. Both drive a save
 * through `Saving`: `next` names a statement, the caller runs it and passes the outcome to
 * `after`, until that gives an end. The rules about versions thus stand in one place for both
 * ways.
 */
#include "tavox/store/store.hpp"

#include <algorithm>

extern "C" {
#include <blake2.h>
}

#include "tavox/store/client/row.hpp"

namespace tavox::store {

using client::Param;

namespace {

constexpr std::string_view postgres_table =
    "CREATE TABLE IF NOT EXISTS tavox_records (\n"
    "    id BYTEA PRIMARY KEY, actor TEXT NOT NULL, actor_key TEXT NOT NULL, version BYTEA NOT NULL, state BYTEA\n"
    ")";
constexpr std::string_view mysql_table =
    "CREATE TABLE IF NOT EXISTS tavox_records (\n"
    "    id BINARY(32) PRIMARY KEY, actor LONGTEXT NOT NULL, actor_key LONGTEXT NOT NULL, version BLOB NOT NULL,\n"
    "    state LONGBLOB\n"
    ") CHARACTER SET utf8mb4";
// WITHOUT ROWID stores the rows in the primary key's own tree, so a lookup by id needs no second
// step through a rowid.
constexpr std::string_view sqlite_table =
    "CREATE TABLE IF NOT EXISTS tavox_records (\n"
    "    id BLOB PRIMARY KEY, actor TEXT NOT NULL, actor_key TEXT NOT NULL, version BLOB NOT NULL, state BLOB\n"
    ") WITHOUT ROWID";

std::string copied(std::string_view text) { return std::string(text); }

// Keeps "no state" apart from "a state of no bytes": the first is bound as NULL, the second as an
// empty binary value.
Param state_param(const std::optional<Bytes>& state) {
    return state ? Param::binary(*state) : Param::null_binary();
}

// One statement on a connection of its own.
asio::awaitable<Result<std::uint64_t>> execute(client::Pool& pool, std::string_view text) {
    auto lease = co_await pool.acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    co_return co_await (*lease)->execute(text);
}

// The steps of a save, whichever way its statements run: the update; the
// insert when no lower row was there to update; the re-read when the insert
// met a row (another writer inserted it, or it holds a version not lower than
// ours); and the update again when that row was gone (a forget came between)
// or lower (a lower version came between). It borrows its arguments.
class Saving {
public:
    // The version is bound twice in the update, as the new value and as the bound that the stored
    // one must lie below. The order in each array follows the placeholders in
    // `Statements::placed`.
    Saving(const Statements& statements, std::string_view actor, std::string_view key, ByteView version,
           const std::optional<Bytes>& state)
        : statements_(statements),
          version_(version),
          id_(id(actor, key)),
          update_{Param::binary(version), state_param(state), Param::binary(id_), Param::binary(version)},
          insert_{Param::binary(id_), Param::text(actor), Param::text(key), Param::binary(version), state_param(state)},
          reread_{Param::binary(id_)} {}
    Saving(const Saving&) = delete;  // its parameters point into it

    // A view into the `Saving` and its `Statements`, usable only while both live. `want_row` tells
    // the runner whether `after` will look at the row or at the count of affected rows.
    struct Statement {
        std::string_view text;
        std::span<const Param> params;
        bool want_row;
    };
    // Changes nothing: until `after` moves the step, it names the same statement again.
    Statement next() const {
        switch (step_) {
            case Step::update: return {statements_.update, update_, false};
            case Step::insert: return {statements_.insert, insert_, false};
            case Step::reread: break;
        }
        return {statements_.select_version, reread_, true};
    }

    // What the statement just run means: the save's end, or nothing when
    // `next` is due.
    std::optional<Result<void>> after(Result<client::Outcome> done) {
        switch (step_) {
            case Step::update:
                if (!done) return std::unexpected(std::move(done.error()));
                // Any affected row means that a lower version was replaced. With 05 stored, a save
                // of 07 ends here; with 07 or 09 stored, or no row, the count is 0 and the insert
                // is tried.
                if (done->affected > 0) return Result<void>{};
                step_ = Step::insert;
                return std::nullopt;
            case Step::insert:
                if (done) return Result<void>{};
                // Only a clash on the key leads on to the re-read; any other failure of the insert
                // ends the save.
                if (!done.error().unique) return std::unexpected(std::move(done.error()));
                step_ = Step::reread;
                return std::nullopt;
            case Step::reread:
                break;
        }
        if (!done) return std::unexpected(std::move(done.error()));
        if (done->row) {
            auto kept = done->row->bytes(0);
            if (!kept) return std::unexpected(std::move(kept.error()));
            // The stored version is equal or higher, so the save ends well without writing. If 09
            // is kept and ours is 07, 09 is not before 07 and the save is over; if 05 is kept, the
            // update is due again.
            if (!before(*kept, version_)) return Result<void>{};
        }
        // There is no limit on the rounds: each further one needs another writer to have changed
        // the row between two of our statements.
        step_ = Step::update;
        return std::nullopt;
    }

private:
    enum class Step { update, insert, reread };
    const Statements& statements_;
    ByteView version_;
    // Must stay declared above the parameter arrays: members are initialised in this order, and
    // the parameters point at these bytes.
    Id id_;
    Param update_[4];
    Param insert_[5];
    Param reread_[1];
    Step step_ = Step::update;
};

// A loaded row as a record.
Result<std::optional<Record>> record(const std::optional<client::Row>& row) {
    // An empty result is a missing record, while a row whose state is NULL is a record with a
    // version and no state.
    if (!row) return std::nullopt;
    auto version = row->bytes(0);
    if (!version) return std::unexpected(std::move(version.error()));
    auto state = row->optional_bytes(1);
    if (!state) return std::unexpected(std::move(state.error()));
    return Record{std::move(*version), std::move(*state)};
}

}  // namespace

// Hashes the actor's length in eight big-endian bytes, then the actor, then the key. Without the
// length, ("ab", "c") and ("a", "bc") would both hash "abc" and share a row. The hash takes no
// key, and its length is the size of `Id`.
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

// Numbers the placeholders from 1, as PostgreSQL wants them. Each "?" below the tenth adds one
// character, so the spare 8 is enough for the insert's five without growing the string.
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

// Compares byte by byte, so a number inside a version orders rightly only with its high byte
// first. Equal versions give false, which lets a repeated save end as done.
bool before(ByteView a, ByteView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); }

Statements Statements::placed(std::string (*rewrite)(std::string_view)) {
    return {
        rewrite("SELECT version, state FROM tavox_records WHERE id = ?"),
        rewrite("UPDATE tavox_records SET version = ?, state = ? WHERE id = ? AND version < ?"),
        rewrite("INSERT INTO tavox_records (id, actor, actor_key, version, state) VALUES (?, ?, ?, ?, ?)"),
        rewrite("SELECT version FROM tavox_records WHERE id = ?"),
        rewrite("DELETE FROM tavox_records WHERE id = ? AND version <= ?"),
    };
}

// The match is exact, case included, so the names must be spelled as each connection's `backend`
// gives them.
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
    // PostgreSQL's and MySQL's connections take this many statements at once when every
    // connection is busy: fewer reads and wake-ups for many writers.
    s.statements_per_connection = 16;
    return s;
}

asio::awaitable<Result<std::shared_ptr<Sql>>> Sql::open(std::string url) {
    auto pool = co_await client::Pool::connect(url, settings());
    if (!pool) co_return std::unexpected(std::move(pool.error()));
    auto store = co_await over(*pool);
    // The pool is closed here because on failure the caller gets no store through which to close
    // it.
    if (!store) co_await (*pool)->close();
    co_return store;
}

asio::awaitable<Result<std::shared_ptr<Sql>>> Sql::over(std::shared_ptr<client::Pool> pool) {
    std::string backend;
    {
        // The lease ends with this block, before the statements below lease again; holding it
        // would keep one connection from them.
        auto lease = co_await pool->acquire();
        if (!lease) co_return std::unexpected(std::move(lease.error()));
        backend = (*lease)->backend();
    }
    auto chosen = dialect(backend);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    // A database user without the right to make tables can still use a
    // table made beforehand.
    if (auto made = co_await execute(*pool, table(*chosen)); !made) {
        // The table may be there although making it failed. If the probe fails as well, the first
        // error is the one returned.
        if (!co_await execute(*pool, probe)) co_return std::unexpected(std::move(made.error()));
    }
    if (*chosen == Dialect::sqlite) co_await execute(*pool, wal);  // best effort
    auto statements = Statements::placed(*chosen == Dialect::postgres ? numbered : copied);
    co_return std::make_shared<Sql>(std::move(statements), std::move(pool));
}

asio::awaitable<Result<std::optional<Record>>> Sql::load(std::string actor, std::string key) {
    auto self = shared_from_this();
    auto row_id = id(actor, key);
    Param params[] = {Param::binary(row_id)};
    auto row = co_await fetch(statements_.select_record, params);
    if (!row) co_return std::unexpected(std::move(row.error()));
    co_return record(*row);
}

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

// Gives `save` a single form of outcome for both kinds of statement. Only the half asked for is
// filled: with `want_row` the count is a plain 0, which `after` does not read in the re-read step.
asio::awaitable<Result<client::Outcome>> Sql::perform(std::string_view text, std::span<const Param> params,
                                                      bool want_row) {
    auto lease = co_await pool_->acquire();
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    if (!want_row) {
        auto affected = co_await (*lease)->run(text, params);
        if (!affected) co_return std::unexpected(std::move(affected.error()));
        co_return client::Outcome{*affected, std::nullopt};
    }
    auto row = co_await (*lease)->fetch_optional(text, params);
    if (!row) co_return std::unexpected(std::move(row.error()));
    co_return client::Outcome{0, std::move(*row)};
}

asio::awaitable<Result<void>> Sql::save(std::string actor, std::string key, Bytes version,
                                        std::optional<Bytes> state) {
    // Keeps the store, and so the statement texts that `saving` refers to, alive across the waits.
    // The arguments are taken by value for the same reason: `saving` borrows them from the
    // coroutine's frame.
    auto self = shared_from_this();
    Saving saving(statements_, actor, key, version, state);
    for (;;) {
        auto next = saving.next();
        if (auto end = saving.after(co_await perform(next.text, next.params, next.want_row))) co_return *end;
    }
}

// Removes the row unless its version is higher: a forget of 05 deletes 05 and leaves 06. Both end
// as a success, and so does a row that is already gone.
asio::awaitable<Result<void>> Sql::forget(std::string actor, std::string key, Bytes version) {
    auto self = shared_from_this();
    auto row_id = id(actor, key);
    Param params[] = {Param::binary(row_id), Param::binary(version)};
    auto deleted = co_await run(statements_.delete_, params);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    co_return Result<void>{};
}

// Never waits: without an immediate pool or an idle connection it returns nothing, and the caller
// has the awaited methods left.
std::optional<Sql::Now> Sql::now() {
    if (!pool_->immediate()) return std::nullopt;
    auto lease = pool_->idle();
    if (!lease) return std::nullopt;
    return Now(*this, std::move(*lease));
}

// The outer optional tells whether there is an answer at all, the inner one whether there is a
// record. A conflict gives no answer; other errors are answers.
std::optional<Result<std::optional<Record>>> Sql::Now::load(std::string_view actor, std::string_view key) {
    auto row_id = id(actor, key);
    Param params[] = {Param::binary(row_id)};
    auto done = lease_->now(sql_->statements_.select_record, params, true);
    if (!done) {
        if (done.error().conflict) return std::nullopt;
        return std::unexpected(std::move(done.error()));
    }
    return record(done->row);
}

std::optional<Result<void>> Sql::Now::save(std::string_view actor, std::string_view key, ByteView version,
                                           const std::optional<Bytes>& state) {
    Saving saving(sql_->statements_, actor, key, version, state);
    for (;;) {
        auto next = saving.next();
        auto done = lease_->now(next.text, next.params, next.want_row);
        // Has to come before `after`, which would end the save with the conflict as its error.
        // Nothing has been written at this point, since an update that changed a row or an insert
        // that succeeded ends the save at once; so the whole save can be started again by the
        // awaited way.
        if (!done && done.error().conflict) return std::nullopt;
        if (auto end = saving.after(std::move(done))) return end;
    }
}

std::optional<Result<void>> Sql::Now::forget(std::string_view actor, std::string_view key, ByteView version) {
    auto row_id = id(actor, key);
    Param params[] = {Param::binary(row_id), Param::binary(version)};
    auto done = lease_->now(sql_->statements_.delete_, params, false);
    if (!done) {
        // The delete failed on a conflict, so the forget is still to be done; the empty result
        // must not be read as success.
        if (done.error().conflict) return std::nullopt;
        return std::unexpected(std::move(done.error()));
    }
    return Result<void>{};
}

asio::awaitable<void> Sql::close() {
    // Keeps the store alive until the pool has closed, even if the caller lets go of it meanwhile.
    auto self = shared_from_this();
    co_await pool_->close();
}

}  // namespace tavox::store
