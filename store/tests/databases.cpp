/*
 * Finds or starts the database servers for the tests with a Python script, reads their ports,
 * passwords and certificate paths from servers.env, and makes URLs from them. One Servers object,
 * built on first use, is shared by the whole program, while each Own starts a pair of its own. A
 * new database takes its name from random digits, is created by a statement the administrator runs
 * through a short-lived pool, and is then named in a URL; SQLite needs no server, just a new file
 * name. A global test environment checks after the last test that the blocking drivers' threads
 * have ended.
 */
#include "databases.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "run.hpp"
#include "tavox/store/client/drivers.hpp"
#include "tavox/store/client/pool.hpp"

namespace tavox::test {

namespace {

namespace fs = std::filesystem;

std::string script() { return std::string(TAVOX_SOURCE_DIR) + "/scripts/databases.py"; }

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The generator is seeded once per process, so test programs running side by side pick different
// names. Each digit carries 4 random bits: hex(16) gives 64.
std::string hex(std::size_t n) {
    static std::mt19937_64 rng(std::random_device{}());
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("0123456789abcdef"[rng() % 16]);
    return out;
}

// Percent-encodes a user or password, so that an '@', ':' or '/' in it cannot end its part of the
// URL: "p@ss/1" becomes "p%40ss%2F1". Bytes are taken unsigned because isalnum is undefined for
// negative values.
std::string quoted(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(char(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// After the last test: every connection was closed, so every thread of the
// blocking drivers ends (and frees what its libraries kept for it).
class ThreadsEnd : public ::testing::Environment {
public:
    void TearDown() override {
        // Waits up to ten seconds (1000 times 10 ms), and stops as soon as the count reaches 0.
        for (int i = 0; i < 1000 && store::client::threads() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(store::client::threads(), 0) << "threads of the blocking drivers are left running";
    }
};
// The initializer does the work: it registers the environment before main runs the tests.
// GoogleTest owns the object and deletes it.
const auto* threads_end = ::testing::AddGlobalTestEnvironment(new ThreadsEnd);

}  // namespace

struct Servers {
    fs::path folder;
    bool own = false;
    std::map<std::string, Server> servers;

    // Joins running servers just when `shared` is true and TAVOX_DATABASES is set. Otherwise it
    // starts a pair and marks it as its own, which makes the destructor stop it.
    explicit Servers(bool shared) {
        const char* named = std::getenv("TAVOX_DATABASES");
        if (shared && named) {
            folder = named;
        } else {
            // A test's own servers are recorded below the shared folder, so
            // that the fixture's stop ends them even when the test was killed.
            folder = (named ? fs::path(named) : fs::temp_directory_path()) / ("own-" + hex(8));
            own = true;
            shell("python3 " + script() + " start " + folder.string());
        }
        std::ifstream in(folder / "servers.env");
        if (!in) throw std::runtime_error("no servers.env in " + folder.string());
        std::map<std::string, std::string> values;
        for (std::string line; std::getline(in, line);) {
            // Splits at the first '=', so a value may contain more of them: "k=a=b" gives "a=b"
            // for k. Lines without one are skipped.
            auto eq = line.find('=');
            if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        for (std::string kind : {"postgres", "mysql"}) {
            Server s;
            s.kind = kind;
            // A missing entry or a port that is no number throws here, so no half-filled Server
            // gets into the map.
            s.port = std::uint16_t(std::stoi(values.at(kind + "_port")));
            s.password = values.at(kind + "_password");
            s.ca = values.at(kind + "_ca");
            servers.emplace(kind, s);
        }
    }

    ~Servers() {
        if (!own) return;
        // The stop command is given the folder, so the folder is removed after it. shell() would
        // not do here, because its exception would leave a destructor and end the program.
        std::system(("python3 " + script() + " stop " + folder.string()).c_str());
        fs::remove_all(folder);
    }
};

namespace {

// Built on the first call, so a program that uses SQLite alone starts no servers. Its destructor
// runs at exit.
Servers& all() {
    static Servers servers(true);
    return servers;
}

}  // namespace

std::string Server::url(const std::string& database, const std::string& user, std::optional<std::string> pw,
                        const std::string& query) const {
    // Without `pw` the server's own password is used; an empty string counts as given. The
    // database and the query go in as they are, so callers pass text that needs no encoding.
    auto text = fmt::format("{}://{}:{}@127.0.0.1:{}/{}", kind, quoted(user), quoted(pw.value_or(password)), port,
                            database);
    return query.empty() ? text : text + "?" + query;
}

const Server& server(const std::string& kind) { return all().servers.at(kind); }

// A PostgreSQL session needs a database to connect to, so "postgres" stands in when none is named;
// MySQL can do without. The coroutine returns the first error as text, and the throw comes after
// the run has ended.
void admin(const Server& s, const std::string& sql, const std::string& database) {
    auto url = s.url(database.empty() && s.kind == "postgres" ? "postgres" : database, "tavox_admin", {},
                     s.kind == "postgres" ? "sslmode=disable" : "ssl-mode=disabled");
    auto failed = run([&]() -> asio::awaitable<std::optional<std::string>> {
        auto pool = co_await store::client::Pool::connect(url, {});
        if (!pool) co_return pool.error().describe();
        std::optional<std::string> error;
        {
            // The inner block gives the lease back before the pool is closed.
            auto lease = co_await (*pool)->acquire();
            if (!lease) error = lease.error().describe();
            else if (auto done = co_await (*lease)->execute(sql); !done) error = done.error().describe();
        }
        co_await (*pool)->close();
        co_return error;
    });
    if (failed) throw std::runtime_error("admin statement failed: " + *failed);
}

std::string fresh_database(const Server& s) {
    // The leading letter and the hex digits make a name that needs no quoting in SQL or in a URL.
    auto name = "t_" + hex(16);
    admin(s, s.kind == "postgres" ? "CREATE DATABASE " + name : "CREATE DATABASE " + name + " CHARACTER SET utf8mb4");
    return name;
}

std::string fresh(const std::string& kind) {
    if (kind == "sqlite") {
        static const fs::path folder = [] {
            auto f = fs::temp_directory_path() / ("tavox-sqlite-" + std::to_string(::getpid()) + "-" + hex(6));
            fs::create_directories(f);
            std::atexit([] { fs::remove_all(folder); });
            return f;
        }();
        // The file does not exist yet, and mode=rwc lets SQLite create it.
        return "sqlite://" + (folder / (hex(12) + ".db")).string() + "?mode=rwc";
    }
    const auto& s = server(kind);
    return s.url(fresh_database(s));
}

Own::Own() : servers_(new Servers(false)) {}

// The header just declares Servers, so the delete has to stand where the type is complete.
Own::~Own() { delete servers_; }

const Server& Own::server(const std::string& kind) const { return servers_->servers.at(kind); }

// The Server values read at the start are kept, so references and URLs handed out earlier rely on
// the port staying the same.
void Own::restart(const std::string& kind) {
    shell("python3 " + script() + " restart " + servers_->folder.string() + " " + kind);
}

Own::Paused::Paused(int pid) : pid_(pid) {
    if (::kill(pid_, SIGSTOP) != 0) throw std::runtime_error("the MariaDB server could not be stopped");
}

// Swapping the id for 0 makes a second call do nothing, such as the destructor's after an explicit
// resume. The check matters because kill with id 0 signals the caller's whole process group.
void Own::Paused::resume() {
    if (pid_ > 0) ::kill(std::exchange(pid_, 0), SIGCONT);
}

Own::Paused Own::pause_mysql() const {
    // The server keeps its process id beside its certificates.
    std::ifstream in(fs::path(server("mysql").ca).parent_path() / "mysql.pid");
    int pid = 0;
    // Zero and negative ids are refused because kill would take them for groups of processes.
    if (!(in >> pid) || pid <= 0) throw std::runtime_error("no process id of the MariaDB server");
    // Paused can be neither copied nor moved, so it has to be built right in the return statement.
    return Paused(pid);
}

}  // namespace tavox::test
