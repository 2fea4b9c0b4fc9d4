// One connection to a database. Operations run one at a time on a
// connection, unless it pipelines: then several users may run theirs on it at
// once, each answered in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tavox/store/client/error.hpp"
#include "tavox/store/client/row.hpp"

namespace tavox::store::client {

// What one statement did: the rows it changed (or read), and its first row
// when one was asked for.
struct Outcome {
    std::uint64_t affected = 0;
    std::optional<Row> row;
};

class Connection {
public:
    virtual ~Connection() = default;

    // The database reached: "PostgreSQL", "MySQL" (MariaDB counts as this)
    // or "SQLite".
    virtual std::string_view backend() const = 0;

    // Whether statements of several users may be under way on it at once
    // (PostgreSQL's pipeline mode), each still a transaction of its own and
    // answered on its own.
    virtual bool pipelines() const { return false; }

    // Each statement is a transaction of its own. One the database gave up
    // to end a conflict with another is tried again after a pause, a bounded
    // number of times.

    // A statement text without parameters; answers the rows it changed.
    asio::awaitable<Result<std::uint64_t>> execute(std::string_view text);
    // A statement with bound parameters; answers the rows it changed.
    asio::awaitable<Result<std::uint64_t>> run(std::string_view text, std::span<const Param> params);
    // A statement with bound parameters; answers its first row, if any.
    asio::awaitable<Result<std::optional<Row>>> fetch_optional(std::string_view text, std::span<const Param> params);

    // On a connection of an `immediate` driver: a statement with bound parameters,
    // run once and to its end, with its first row when asked for. A conflict
    // comes back as it is: trying again after a pause is the caller's.
    Result<Outcome> now(std::string_view text, std::span<const Param> params, bool want_row);

    // Whether the connection must not be used again: it failed, or a
    // statement was abandoned half way.
    bool spent() const { return busy_ || broken_; }
    // Whether the idle connection can be handed out again: no statement was
    // abandoned half way (its task aborted), it did not fail, and, looked at
    // without waiting, the server has not closed it.
    bool reusable() { return !busy_ && !broken_ && alive(); }

private:
    asio::awaitable<Result<Outcome>> tried(std::string_view text, std::span<const Param> params, bool want_row,
                                           bool prepared);

protected:
    // Runs a statement once. `prepared`: the driver may keep it prepared, since
    // it binds parameters (`execute` runs a text once, as it stands).
    virtual asio::awaitable<Result<Outcome>> statement(std::string_view text, std::span<const Param> params,
                                                       bool want_row, bool prepared) = 0;
    virtual bool alive() = 0;
    // Runs a statement once without waiting; only an immediate connection has this.
    virtual Result<Outcome> at_once(std::string_view text, std::span<const Param> params, bool want_row);

    // Marks a statement under way; the mark stays when the statement's task
    // is abandoned before `done`.
    struct Busy {
        explicit Busy(Connection& c) : connection(c) { connection.busy_ = true; }
        void done() { connection.busy_ = false; }
        Connection& connection;
    };

    bool busy_ = false;
    bool broken_ = false;
};

}  // namespace tavox::store::client
