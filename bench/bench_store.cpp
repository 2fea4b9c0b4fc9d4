// Durable saves per second and their 99th-percentile latency, in SQLite,
// PostgreSQL and MariaDB, with 1 and 64 concurrent writers: through the
// record store (tavox_store, on one thread as the SQL store runs it) and,
// as the baseline in the same run, the same conditional upserts issued
// directly through each C client with the threads and connections the store
// works with: PostgreSQL's ten connections from one thread through libpq's
// non-blocking calls, MySQL's ten connections with a thread each, SQLite's
// one connection. Figures of the C client with ten threads follow for scale.
//
//   bench_store                      starts throw-away servers and runs every case
//   bench_store KIND=URL...          runs against the given databases
//   bench_store --direct KIND=URL    only the direct baseline, one line per case
//                                    (what bench/bench_sql.py compares the SQL class with)
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include "tavox/core/broken.hpp"
#include "tavox/store/client/url.hpp"
#include "tavox/store/store.hpp"

using namespace tavox::store;
using Clock = std::chrono::steady_clock;

namespace {

double seconds = 3;  // measured, after a warm-up of a third of it
std::string only;    // "--case=KIND/WRITERS": that case alone, through the store alone (for a profiler)
constexpr int keys_per_writer = 50;

struct Figures {
    double per_second = 0;
    double p99_ms = 0;
};

Figures figures(std::vector<std::uint32_t>& micros, double elapsed) {
    if (micros.empty()) return {};
    auto at = micros.begin() + std::ptrdiff_t(micros.size() * 99 / 100);
    std::nth_element(micros.begin(), at, micros.end());
    return {double(micros.size()) / elapsed, *at / 1000.0};
}

Bytes version_of(std::uint64_t n) {
    Bytes v(32, 0);
    for (int i = 0; i < 8; ++i) v[std::size_t(31 - i)] = std::uint8_t(n >> (8 * i));
    return v;
}

std::string key_of(int writer, int i) { return "w" + std::to_string(writer) + "-k" + std::to_string(i); }

const Bytes state(200, 0x5a);  // a state of a few fields

// -- direct: each C client, blocking, one connection per thread --------------

// One connection that performs the record store's save: update if lower,
// else insert; a key found again is dropped (the benchmark never meets it).
struct Direct {
    virtual ~Direct() = default;
    virtual bool save(const Id& id, const std::string& key, const Bytes& version) = 0;
};

struct PgDirect : Direct {
    PGconn* c;
    explicit PgDirect(const std::string& url) : c(PQconnectdb(url.c_str())) {
        if (PQstatus(c) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(c));
        auto s = Statements::placed(numbered);
        PQclear(PQprepare(c, "u", s.update.c_str(), 4, nullptr));
        PQclear(PQprepare(c, "i", s.insert.c_str(), 5, nullptr));
    }
    ~PgDirect() override { PQfinish(c); }
    bool save(const Id& id, const std::string& key, const Bytes& version) override {
        const char* v[] = {(const char*)version.data(), (const char*)state.data(), (const char*)id.data(),
                           (const char*)version.data()};
        int l[] = {int(version.size()), int(state.size()), int(id.size()), int(version.size())};
        int f[] = {1, 1, 1, 1};
        PGresult* r = PQexecPrepared(c, "u", 4, v, l, f, 1);
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) std::fprintf(stderr, "bench_store: %s", PQresultErrorMessage(r));
        bool updated = ok && std::string_view(PQcmdTuples(r)) != "0";
        PQclear(r);
        if (!ok || updated) return ok;
        const char* iv[] = {(const char*)id.data(), "bench", key.c_str(), (const char*)version.data(),
                            (const char*)state.data()};
        int il[] = {int(id.size()), 5, int(key.size()), int(version.size()), int(state.size())};
        int iff[] = {1, 1, 1, 1, 1};
        r = PQexecPrepared(c, "i", 5, iv, il, iff, 1);
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) std::fprintf(stderr, "bench_store: %s", PQresultErrorMessage(r));
        PQclear(r);
        return ok;
    }
};

struct MyDirect : Direct {
    MYSQL* m = mysql_init(nullptr);
    MYSQL_STMT* update = nullptr;
    MYSQL_STMT* insert = nullptr;
    explicit MyDirect(const std::string& url) {
        auto u = client::Url::parse(url).value();
        // TLS when the server offers it, as the store does, unless the URL
        // turns it off as the store's driver lets it.
        bool plain = std::ranges::any_of(u.query, [](const auto& option) {
            return (option.first == "ssl-mode" || option.first == "ssl_mode") &&
                   (option.second == "DISABLED" || option.second == "disabled");
        });
        my_bool yes = 1;
        if (!plain) mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &yes);
        mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!mysql_real_connect(m, u.host.c_str(), u.user.c_str(), u.password.c_str(), u.path.c_str(),
                                u.port.value_or(0), nullptr, 0))
            throw std::runtime_error(mysql_error(m));
        auto s = Statements::placed([](std::string_view t) { return std::string(t); });
        update = mysql_stmt_init(m);
        insert = mysql_stmt_init(m);
        mysql_stmt_prepare(update, s.update.data(), s.update.size());
        mysql_stmt_prepare(insert, s.insert.data(), s.insert.size());
    }
    ~MyDirect() override {
        mysql_stmt_close(update);
        mysql_stmt_close(insert);
        mysql_close(m);
    }
    static MYSQL_BIND bind(const void* data, unsigned long& length, enum_field_types type) {
        MYSQL_BIND b{};
        b.buffer_type = type;
        b.buffer = const_cast<void*>(data);
        b.buffer_length = length;
        b.length = &length;
        return b;
    }
    bool save(const Id& id, const std::string& key, const Bytes& version) override {
        unsigned long vl = version.size(), sl = state.size(), il = id.size(), kl = key.size(), al = 5;
        MYSQL_BIND u[] = {bind(version.data(), vl, MYSQL_TYPE_BLOB), bind(state.data(), sl, MYSQL_TYPE_BLOB),
                          bind(id.data(), il, MYSQL_TYPE_BLOB), bind(version.data(), vl, MYSQL_TYPE_BLOB)};
        if (mysql_stmt_bind_param(update, u) || mysql_stmt_execute(update)) return false;
        if (mysql_stmt_affected_rows(update) > 0) return true;
        MYSQL_BIND i[] = {bind(id.data(), il, MYSQL_TYPE_BLOB), bind("bench", al, MYSQL_TYPE_STRING),
                          bind(key.data(), kl, MYSQL_TYPE_STRING), bind(version.data(), vl, MYSQL_TYPE_BLOB),
                          bind(state.data(), sl, MYSQL_TYPE_BLOB)};
        return !mysql_stmt_bind_param(insert, i) && !mysql_stmt_execute(insert);
    }
};

struct LiteDirect : Direct {
    sqlite3* db = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_stmt* insert = nullptr;
    explicit LiteDirect(const std::string& url) {
        auto path = url.substr(std::string("sqlite://").size());
        path = path.substr(0, path.find('?'));
        // Without SQLite's own locks, as the store opens its connections: one
        // thread uses the connection.
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        auto s = Statements::placed([](std::string_view t) { return std::string(t); });
        sqlite3_prepare_v2(db, s.update.c_str(), -1, &update, nullptr);
        sqlite3_prepare_v2(db, s.insert.c_str(), -1, &insert, nullptr);
    }
    ~LiteDirect() override {
        sqlite3_finalize(update);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }
    bool save(const Id& id, const std::string& key, const Bytes& version) override {
        sqlite3_bind_blob(update, 1, version.data(), int(version.size()), SQLITE_STATIC);
        sqlite3_bind_blob(update, 2, state.data(), int(state.size()), SQLITE_STATIC);
        sqlite3_bind_blob(update, 3, id.data(), int(id.size()), SQLITE_STATIC);
        sqlite3_bind_blob(update, 4, version.data(), int(version.size()), SQLITE_STATIC);
        int rc = sqlite3_step(update);
        sqlite3_reset(update);
        if (rc != SQLITE_DONE) return false;
        if (sqlite3_changes(db) > 0) return true;
        sqlite3_bind_blob(insert, 1, id.data(), int(id.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert, 2, "bench", 5, SQLITE_STATIC);
        sqlite3_bind_text(insert, 3, key.data(), int(key.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 4, version.data(), int(version.size()), SQLITE_STATIC);
        sqlite3_bind_blob(insert, 5, state.data(), int(state.size()), SQLITE_STATIC);
        rc = sqlite3_step(insert);
        sqlite3_reset(insert);
        return rc == SQLITE_DONE;
    }
};

// PostgreSQL from one thread, as the store drives it: ten connections at
// once through libpq's non-blocking calls, each saving its writers' keys.
Figures postgres_one_thread(const std::string& url, int writers);

std::unique_ptr<Direct> direct_connection(const std::string& kind, const std::string& url) {
    if (kind == "postgres") return std::make_unique<PgDirect>(url);
    if (kind == "mysql") return std::make_unique<MyDirect>(url);
    return std::make_unique<LiteDirect>(url);
}

// The table as the store makes it, emptied.
void fresh_table(const std::string& url) {
    asio::io_context ctx(1);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        auto sql = co_await Sql::open(url);
        if (!sql) throw std::runtime_error(sql.error().describe());
        auto pool = co_await client::Pool::connect(url, settings());
        {
            auto lease = co_await (*pool)->acquire();
            co_await (*lease)->execute("DELETE FROM tavox_records");
        }
        co_await (*pool)->close();
        co_await (*sql)->close();
    }, asio::detached);
    ctx.run();
}

// The threads and connections the store works with: PostgreSQL from one
// thread (above); MySQL with a thread a connection, as the store's driver;
// SQLite with one connection, as the store writes one statement at a time.
Figures direct(const std::string& kind, const std::string& url, int writers, bool threads_each = false) {
    if (kind == "postgres" && writers > 1 && !threads_each) return postgres_one_thread(url, writers);
    fresh_table(url);
    int threads = kind == "sqlite" && !threads_each ? 1 : std::min(writers, 10);
    std::atomic<bool> measuring{false}, stop{false};
    std::vector<std::vector<std::uint32_t>> latencies(static_cast<std::size_t>(threads));
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            auto connection = direct_connection(kind, url);
            // The thread saves for its share of the writers, in turn, each
            // writer over its own keys: as many rows as through the store.
            // Each save names its key and works out its row as a caller of
            // the store does (and as the PostgreSQL baseline does).
            struct Writer {
                int w = 0;
                std::uint64_t n = 0;
            };
            std::vector<Writer> mine;
            for (int w = t; w < writers; w += threads) mine.push_back({w, 0});
            for (std::size_t turn = 0; !stop; ++turn) {
                auto& writer = mine[turn % mine.size()];
                auto n = ++writer.n;
                auto start = Clock::now();
                auto key = key_of(writer.w, int(n % keys_per_writer));
                if (!connection->save(id("bench", key), key, version_of(n)))
                    tavox::core::broken::invariant("a save succeeds");
                if (measuring)
                    latencies[std::size_t(t)].push_back(std::uint32_t(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 3));
    measuring = true;
    auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    stop = true;
    for (auto& th : pool) th.join();
    std::vector<std::uint32_t> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    return figures(all, elapsed);
}

Figures postgres_one_thread(const std::string& url, int writers) {
    fresh_table(url);
    struct Slot {
        std::unique_ptr<PGconn, void (*)(PGconn*)> c{nullptr, PQfinish};
        std::vector<int> writers;  // its own, in turn: no writer is ever on two connections
        std::size_t turn = 0;
        int writer = 0;
        std::uint64_t n = 0;
        bool inserting = false;
        Clock::time_point start;
        Bytes version;
        Id row;
        std::string key;
    };
    int connections = std::min(writers, 10);
    std::vector<Slot> slots(static_cast<std::size_t>(connections));
    auto s = Statements::placed(numbered);
    for (auto& slot : slots) {
        slot.c.reset(PQconnectdb(url.c_str()));
        if (PQstatus(slot.c.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(slot.c.get()));
        PQclear(PQprepare(slot.c.get(), "u", s.update.c_str(), 4, nullptr));
        PQclear(PQprepare(slot.c.get(), "i", s.insert.c_str(), 5, nullptr));
        PQsetnonblocking(slot.c.get(), 1);
    }
    // Each writer keeps to one connection, where it takes turns with the
    // other writers of that connection: a writer handed to whichever
    // connection came free next could, when one connection stalls under
    // load, have two saves of one key under way at once.
    for (int w = 0; w < writers; ++w) slots[std::size_t(w % connections)].writers.push_back(w);
    std::vector<std::uint64_t> next(static_cast<std::size_t>(writers), 1);
    auto send = [&](Slot& slot) {
        if (!slot.inserting) {
            slot.writer = slot.writers[slot.turn++ % slot.writers.size()];
            slot.n = next[std::size_t(slot.writer)]++;
            slot.key = key_of(slot.writer, int(slot.n % keys_per_writer));
            slot.row = id("bench", slot.key);
            slot.version = version_of(slot.n);
            slot.start = Clock::now();
            const char* v[] = {(const char*)slot.version.data(), (const char*)state.data(), (const char*)slot.row.data(),
                               (const char*)slot.version.data()};
            int l[] = {32, int(state.size()), 32, 32};
            int f[] = {1, 1, 1, 1};
            PQsendQueryPrepared(slot.c.get(), "u", 4, v, l, f, 1);
        } else {
            const char* v[] = {(const char*)slot.row.data(), "bench", slot.key.c_str(), (const char*)slot.version.data(),
                               (const char*)state.data()};
            int l[] = {32, 5, int(slot.key.size()), 32, int(state.size())};
            int f[] = {1, 1, 1, 1, 1};
            PQsendQueryPrepared(slot.c.get(), "i", 5, v, l, f, 1);
        }
        while (PQflush(slot.c.get()) == 1) {
        }
    };
    for (auto& slot : slots) send(slot);
    std::vector<std::uint32_t> latencies;
    bool measuring = false;
    auto begin = Clock::now(), from = begin;
    double warm = seconds / 3;
    std::vector<pollfd> fds(slots.size());
    for (;;) {
        auto now = Clock::now();
        double since = std::chrono::duration<double>(now - begin).count();
        if (!measuring && since >= warm) {
            measuring = true;
            from = now;
        }
        if (since >= warm + seconds) break;
        for (std::size_t i = 0; i < slots.size(); ++i) fds[i] = {PQsocket(slots[i].c.get()), POLLIN, 0};
        ::poll(fds.data(), fds.size(), 100);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            auto& slot = slots[i];
            PQconsumeInput(slot.c.get());
            if (PQisBusy(slot.c.get())) continue;
            bool inserted_now = false, ok = true;
            while (PGresult* r = PQgetResult(slot.c.get())) {
                ok = ok && PQresultStatus(r) == PGRES_COMMAND_OK;
                if (ok && !slot.inserting && std::string_view(PQcmdTuples(r)) == "0") inserted_now = true;
                PQclear(r);
            }
            if (!ok) tavox::core::broken::invariant("a baseline insert succeeds");
            if (inserted_now) {
                slot.inserting = true;
            } else {
                slot.inserting = false;
                if (measuring)
                    latencies.push_back(std::uint32_t(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - slot.start).count()));
            }
            send(slot);
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
    for (auto& slot : slots) {  // let the last statements finish
        while (PGresult* r = PQgetResult(slot.c.get())) PQclear(r);
    }
    return figures(latencies, elapsed);
}

// -- through the record store, on one thread ----------------------------------

Figures through_store(const std::string& url, int writers) {
    fresh_table(url);
    asio::io_context ctx(1);
    Figures out;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
        auto opened = co_await Sql::open(url);
        if (!opened) throw std::runtime_error(opened.error().describe());
        auto sql = *opened;
        bool measuring = false, stop = false;
        int running = writers;
        std::vector<std::uint32_t> latencies;
        auto writer = [&](int w) -> asio::awaitable<void> {
            for (std::uint64_t n = 1; !stop; ++n) {
                // Each save its own turn of the thread, as each call of the
                // SQL store is a task of its own (a save that never waits,
                // as SQLite's, would otherwise keep the thread).
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                auto start = Clock::now();
                auto done = co_await sql->save("bench", key_of(w, int(n % keys_per_writer)), version_of(n), state);
                if (!done) throw std::runtime_error(done.error().describe());
                if (measuring)
                    latencies.push_back(std::uint32_t(
                        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
            }
            --running;
        };
        auto ex = co_await asio::this_coro::executor;
        for (int w = 0; w < writers; ++w) asio::co_spawn(ex, writer(w), asio::detached);
        asio::steady_timer timer(ex);
        timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / 3)));
        co_await timer.async_wait(asio::use_awaitable);
        measuring = true;
        auto from = Clock::now();
        timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        co_await timer.async_wait(asio::use_awaitable);
        measuring = false;
        double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
        stop = true;
        while (running > 0) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
        }
        out = figures(latencies, elapsed);
        co_await sql->close();
    }, asio::detached);
    ctx.run();
    return out;
}

std::map<std::string, std::string> parse(int argc, char** argv, bool& direct_only) {
    std::map<std::string, std::string> urls;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--direct") direct_only = true;
        else if (a.starts_with("--seconds=")) seconds = std::stod(a.substr(10));
        else if (a.starts_with("--case=")) only = a.substr(7);
        else if (auto eq = a.find('='); eq != std::string::npos) urls[a.substr(0, eq)] = a.substr(eq + 1);
    }
    return urls;
}

// Throw-away servers for a run without URLs, and a new database in each.
struct Servers {
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("tavox-bench-" + std::to_string(::getpid()));
    std::map<std::string, std::string> values;
    Servers() {
        auto command = "python3 " + std::string(TAVOX_SOURCE_DIR) + "/scripts/databases.py start " + folder.string();
        if (std::system(command.c_str()) != 0) throw std::runtime_error("the database servers did not start");
        std::ifstream in(folder / "servers.env");
        for (std::string line; std::getline(in, line);)
            if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    ~Servers() {
        std::system(("python3 " + std::string(TAVOX_SOURCE_DIR) + "/scripts/databases.py stop " + folder.string()).c_str());
        std::filesystem::remove_all(folder);
    }
    std::string database(const std::string& kind) {
        auto admin = values.at(kind);
        asio::io_context ctx(1);
        asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
            auto pool = co_await client::Pool::connect(admin + (kind == "postgres" ? "postgres" : ""), settings());
            if (!pool) throw std::runtime_error(pool.error().describe());
            {
                auto lease = co_await (*pool)->acquire();
                co_await (*lease)->execute("CREATE DATABASE bench");
            }
            co_await (*pool)->close();
        }, asio::detached);
        ctx.run();
        return admin + "bench";
    }
};

}  // namespace

int main(int argc, char** argv) {
    bool direct_only = false;
    auto urls = parse(argc, argv, direct_only);
    std::unique_ptr<Servers> servers;
    if (urls.empty()) {
        servers = std::make_unique<Servers>();
        urls["sqlite"] = "sqlite://" + (servers->folder / "bench.db").string() + "?mode=rwc";
        urls["postgres"] = servers->database("postgres");
        urls["mysql"] = servers->database("mysql");
    }
    for (std::string kind : {"sqlite", "postgres", "mysql"}) {
        if (!urls.contains(kind)) continue;
        for (int writers : {1, 64}) {
            if (!only.empty()) {
                if (only != kind + "/" + std::to_string(writers)) continue;
                auto ours = through_store(urls[kind], writers);
                std::printf("store %s %d: %.0f saves/s p99 %.2f ms\n", kind.c_str(), writers, ours.per_second, ours.p99_ms);
                continue;
            }
            auto base = direct(kind, urls[kind], writers);
            if (direct_only) {
                std::printf("direct %s %d %.1f %.3f\n", kind.c_str(), writers, base.per_second, base.p99_ms);
                std::fflush(stdout);
                continue;
            }
            auto ours = through_store(urls[kind], writers);
            std::printf("store %-8s writers %2d: tavox_store %8.0f saves/s p99 %6.2f ms | direct C client %8.0f "
                        "saves/s p99 %6.2f ms | ratio %.2f\n",
                        kind.c_str(), writers, ours.per_second, ours.p99_ms, base.per_second, base.p99_ms,
                        ours.per_second / base.per_second);
            if (writers > 1 && kind != "mysql") {
                // For scale: the C client with a thread of its own for each of ten connections.
                auto threads = direct(kind, urls[kind], writers, true);
                std::printf("store %-8s writers %2d: (direct C client, 10 threads: %8.0f saves/s p99 %6.2f ms)\n",
                            kind.c_str(), writers, threads.per_second, threads.p99_ms);
            }
            std::fflush(stdout);
        }
    }
}
