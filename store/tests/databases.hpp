// The database servers the tests use: the ones scripts/databases.py started
// for the test run (TAVOX_DATABASES names their folder), or, when a test
// program runs on its own, a pair it starts itself and stops at exit. Each
// test works in a database of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tavox::test {

struct Server {
    std::string kind;  // "postgres" or "mysql"
    std::uint16_t port = 0;
    std::string password;  // of the administrator and of the TLS-only user
    std::string ca;        // the CA that signed the server's certificate

    // A URL of the server: a user (by default the administrator), its
    // password (by default the right one), a database and a query.
    std::string url(const std::string& database, const std::string& user = "tavox_admin",
                    std::optional<std::string> password = {}, const std::string& query = {}) const;
};

const Server& server(const std::string& kind);

// A new, empty database on the server, by name.
std::string fresh_database(const Server& server);

// The URL of a new, empty database of a kind: "postgres", "mysql", or
// "sqlite" (a file in a temporary folder).
std::string fresh(const std::string& kind);

// Runs statements as the administrator, in a database or none.
void admin(const Server& server, const std::string& sql, const std::string& database = {});

struct Servers;

// Servers of a test's own, for a test that restarts them while others run.
class Own {
public:
    Own();
    ~Own();
    const Server& server(const std::string& kind) const;
    // Stops the server and starts it again on the same port.
    void restart(const std::string& kind);

    // The MariaDB server (one process) stopped with SIGSTOP until the
    // returned object lets it go on, or goes.
    class Paused {
    public:
        explicit Paused(int pid);
        Paused(const Paused&) = delete;
        Paused& operator=(const Paused&) = delete;
        ~Paused() { resume(); }
        void resume();

    private:
        int pid_;
    };
    Paused pause_mysql() const;

private:
    Servers* servers_;
};

}  // namespace tavox::test
