// One connection to a database, and the driver that opens them. Operations
// run one at a time on a connection; the pool hands each to one user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tavox/store/client/error.hpp"
#include "tavox/store/client/row.hpp"

namespace tavox::store::client {

class Connection {
public:
    virtual ~Connection() = default;

    // The database reached: "PostgreSQL", "MySQL" (MariaDB counts as this)
    // or "SQLite".
    virtual std::string_view backend() const = 0;

    // A statement text without parameters; answers the rows it changed.
    virtual asio::awaitable<Result<std::uint64_t>> execute(std::string_view text) = 0;
    // A statement with bound parameters; answers the rows it changed.
    virtual asio::awaitable<Result<std::uint64_t>> run(std::string_view text, std::span<const Param> params) = 0;
    // A statement with bound parameters; answers its first row, if any.
    virtual asio::awaitable<Result<std::optional<Row>>> fetch_optional(std::string_view text,
                                                                      std::span<const Param> params) = 0;

    // Whether the connection must not be used again: it failed, or a
    // statement was abandoned half way.
    bool spent() const { return busy_ || broken_; }
    // Whether the idle connection can be handed out again: no statement was
    // abandoned half way (its task aborted), it did not fail, and, looked at
    // without waiting, the server has not closed it.
    bool reusable() { return !busy_ && !broken_ && alive(); }

protected:
    virtual bool alive() = 0;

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

// Opens connections to the one database of a URL.
class Driver {
public:
    virtual ~Driver() = default;
    virtual asio::awaitable<Result<std::unique_ptr<Connection>>> connect() = 0;
};

// The driver for a URL, chosen by its scheme ("postgres", "postgresql",
// "mysql", "sqlite"); a URL that does not parse, a scheme without a driver or
// an option a driver does not know is a configuration error. The client
// libraries are set up once per process, on the first call.
Result<std::shared_ptr<Driver>> driver(std::string_view url);

// Threads of the blocking drivers (SQLite, MySQL) that have not ended yet,
// in the whole process: each ends soon after its last connection closed.
std::int64_t threads();

}  // namespace tavox::store::client
