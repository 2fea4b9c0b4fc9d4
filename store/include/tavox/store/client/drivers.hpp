// The drivers that open connections, one kind a database, each chosen by the
// scheme of its URL, and what every driver shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "tavox/store/client/connection.hpp"
#include "tavox/store/client/error.hpp"

namespace tavox::store::client {

// Opens connections to the one database of a URL.
class Driver {
public:
    virtual ~Driver() = default;
    virtual asio::awaitable<Result<std::unique_ptr<Connection>>> connect() = 0;
    // Whether its connections run a statement to its end without waiting
    // (SQLite's work is local): then `Connection::now` runs one as a plain
    // call, without a task.
    virtual bool immediate() const { return false; }
};

// The driver for a URL, chosen by its scheme ("postgres", "postgresql",
// "mysql", "sqlite"); a URL that does not parse, a scheme without a driver or
// an option a driver does not know is a configuration error. The client
// libraries are set up once per process, on the first call.
Result<std::shared_ptr<Driver>> driver(std::string_view url);

// Threads of the blocking drivers (SQLite, MySQL) that have not ended yet,
// in the whole process: each ends soon after its last connection closed.
std::int64_t threads();

// The text of a driver's report, without the password and the line breaks
// and blanks some libraries end it with.
std::string reported(std::string_view text, std::string_view password);

// Statement texts looked up without copying them (with std::equal_to<>).
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace tavox::store::client
