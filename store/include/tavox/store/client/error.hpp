// What the SQL client reports when something fails: the kind of failure the
// callers tell apart, and a description for people. No description ever
// holds the password of the database URL.
#pragma once

#include <expected>
#include <string>

namespace tavox::store::client {

enum class Kind {
    configuration,  // the URL, or the database it reaches, is not one this client can use
    connection,     // connecting failed, or the connection broke
    database,       // the database refused a statement
    decode,         // a column does not read as it was asked for
    timed_out,      // no connection of the pool came free in time
    closed,         // the pool is closed
};

struct Error {
    Kind kind = Kind::connection;
    std::string message;
    // For a database error: the database's code for it (an SQLSTATE, or the
    // server's error number), whether it is a unique-key violation, and
    // whether the database gave the statement up only to end a conflict with
    // another (a deadlock, a failed serialization, a lock held elsewhere),
    // so that the same statement can succeed when tried again.
    std::string code;
    bool unique = false;
    bool conflict = false;

    static Error of(Kind kind, std::string message, std::string code = {}, bool unique = false,
                    bool conflict = false) {
        return {kind, std::move(message), std::move(code), unique, conflict};
    }
    static Error configuration(std::string message) { return of(Kind::configuration, std::move(message)); }
    static Error connection(std::string message) { return of(Kind::connection, std::move(message)); }
    static Error decode(std::string message) { return of(Kind::decode, std::move(message)); }

    // The text a caller shows.
    std::string describe() const;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace tavox::store::client
