// The SQL client against real servers: logins, TLS, the pool's waiting,
// closing and recovery, and the errors it tells apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "databases.hpp"
#include "run.hpp"
#include "tavox/net/deadline.hpp"
#include "tavox/store/client/pool.hpp"
#include "tavox/store/store.hpp"

using namespace tavox::store;
using namespace tavox::store::client;
using namespace std::chrono_literals;
using tavox::test::run;
using asio::awaitable;

namespace {

// Connects a pool, runs `use` with it, and closes it; the connect error, if any.
template <class F>
std::optional<Error> with_pool(const std::string& url, F use, Settings settings = {}) {
    // An empty result means the pool connected, so callers write EXPECT_FALSE(failed) for success.
    // An expectation that fails inside `use` is reported by gtest itself and does not show in the
    // result. `use` must give back its leases before it ends, because close() waits for the
    // connections in use.
    return run([&]() -> awaitable<std::optional<Error>> {
        auto pool = co_await Pool::connect(url, settings);
        if (!pool) co_return pool.error();
        co_await use(**pool);
        co_await (*pool)->close();
        co_return std::nullopt;
    });
}

// For tests where connecting is the whole question: with_pool then opens the pool and closes it at
// once.
awaitable<void> nothing(Pool&) { co_return; }

// Swaps the last part of the path: "/x/ca.pem" with "server.pem" gives "/x/server.pem".
std::string sibling(const std::string& file, const std::string& name) {
    return (std::filesystem::path(file).parent_path() / name).string();
}

// Saves several keys at once, so that the pool holds several connections,
// and then the key "k".
awaitable<Result<void>> save_several(std::shared_ptr<Sql> sql, std::string version) {
    auto ex = co_await asio::this_coro::executor;
    Bytes v(version.begin(), version.end());
    // A plain int shared by the four coroutines, so they must not run in parallel with each other
    // or with the loop that waits for zero.
    int left = 4;
    // The detached coroutine takes its key and bytes by value, so they live in its own frame.
    // `left` is a reference into this frame, which is sound because this coroutine does not go on
    // before the count is zero.
    auto one = [](std::shared_ptr<Sql> sql, std::string key, Bytes v, int& left) -> awaitable<void> {
        // The third argument is the version and the fourth the state, here none. The outcome is
        // dropped: these saves are there to occupy connections, and the caller judges by the last
        // save alone.
        co_await sql->save("a", key, v, std::nullopt);
        --left;
    };
    for (int i = 0; i < 4; ++i) asio::co_spawn(ex, one(sql, "k" + std::to_string(i), v, left), asio::detached);
    while (left) co_await tavox::net::deadline::sleep(1ms);
    // Starts after the four have ended, so it runs on a pool whose connections have just been
    // used.
    auto last = co_await sql->save("a", "k", v, Bytes(1, 1));
    co_return last;
}

}  // namespace

TEST(Logins, AWrongPasswordIsRefusedWithoutShowingIt) {
    const std::string wrong = "Wr0ng-h0rse-Battery";
    for (std::string kind : {"postgres", "mysql"}) {
        const auto& s = tavox::test::server(kind);
        // PostgreSQL is given a database that exists, so the password is what the login fails on;
        // for MySQL the URL names none.
        auto failed = with_pool(s.url(kind == "postgres" ? "postgres" : "", "tavox_admin", wrong), nothing);
        ASSERT_TRUE(failed) << kind;
        EXPECT_EQ(failed->kind, Kind::connection) << kind;
        EXPECT_EQ(failed->describe().find(wrong), std::string::npos) << failed->describe();
        // The user name has to stay in the message: hiding the password must not be done by hiding
        // everything.
        EXPECT_NE(failed->describe().find("tavox_admin"), std::string::npos) << failed->describe();

        // Sql::open reports connect errors along its own path, so the same secrecy is checked
        // there and not just for Pool::connect.
        auto opened = run([&]() -> awaitable<Result<std::shared_ptr<Sql>>> {
            co_return co_await Sql::open(s.url("nowhere", "tavox_admin", wrong));
        });
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().describe().find(wrong), std::string::npos) << opened.error().describe();
    }
    // SQLite has no login: a URL that holds one anyway is never shown.
    auto failed = with_pool("sqlite://user:" + wrong + "@/no/such/folder/x.db", nothing);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->describe().find(wrong), std::string::npos) << failed->describe();
}

TEST(Tls, PostgresHonoursTheSslOptionsOfTheUrl) {
    // tavox_tls may only log in over TLS.
    const auto& s = tavox::test::server("postgres");
    // Only the query differs between the cases below, so a different outcome comes from the TLS
    // options and not from the login.
    auto url = [&](const std::string& query) { return s.url("postgres", "tavox_tls", {}, query); };
    EXPECT_FALSE(with_pool(url(""), nothing));  // libpq prefers TLS by default
    EXPECT_FALSE(with_pool(url("sslmode=require"), nothing));
    EXPECT_FALSE(with_pool(url("sslmode=verify-full&sslrootcert=" + s.ca), nothing));
    // This refusal gives the successes above their meaning: the server turns the same user away
    // without TLS, so those logins were encrypted. The text is checked so that a failure for some
    // other reason does not pass.
    auto plain = with_pool(url("sslmode=disable"), nothing);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->describe().find("no encryption"), std::string::npos) << plain->describe();
    // The server's own certificate is no CA: verifying against it fails.
    auto unverified = with_pool(url("sslmode=verify-full&sslrootcert=" + sibling(s.ca, "server.pem")), nothing);
    EXPECT_TRUE(unverified);
}

TEST(Tls, MysqlHonoursTheSslOptionsOfTheUrl) {
    // tavox_tls is created REQUIRE SSL.
    const auto& s = tavox::test::server("mysql");
    auto url = [&](const std::string& query) { return s.url("", "tavox_tls", {}, query); };
    // The message after << is evaluated only when the expectation fails, so describe() is not
    // reached on an empty optional.
    auto preferred = with_pool(url(""), nothing);  // TLS when the server offers it
    EXPECT_FALSE(preferred) << preferred->describe();
    EXPECT_FALSE(with_pool(url("ssl-mode=REQUIRED"), nothing));
    EXPECT_FALSE(with_pool(url("ssl-mode=VERIFY_IDENTITY&ssl-ca=" + s.ca), nothing));
    // The options are also taken in this second spelling, without the hyphen and in lower case.
    EXPECT_FALSE(with_pool(url("sslmode=verify_ca&sslca=" + s.ca), nothing));
    auto plain = with_pool(url("ssl-mode=DISABLED"), nothing);
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->describe().find("Access denied"), std::string::npos) << plain->describe();
    // The same check as for PostgreSQL: the file exists and is a certificate, but it did not sign
    // the server's, so a client that skipped verification would wrongly connect here.
    auto unverified = with_pool(url("ssl-mode=VERIFY_IDENTITY&ssl-ca=" + sibling(s.ca, "server.pem")), nothing);
    EXPECT_TRUE(unverified);
}

TEST(Pool, WaitersAreServedInArrivalOrderAndTimeOut) {
    Settings one;
    one.max_connections = 1;
    // Long enough for the three waiters, the last of which waits about 30 ms (20 ms while `held`
    // is kept, then two turns of 5 ms), and short enough to wait out in full further down.
    one.acquire_timeout = 300ms;
    auto failed = with_pool(tavox::test::fresh("sqlite"), [](Pool& pool) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await pool.acquire();
        EXPECT_TRUE(held);
        std::vector<int> served;
        int finished = 0;
        // Each coroutine has its own copy of `i`; co_spawn keeps the lambda, and so that copy,
        // alive until the coroutine ends. The other captures are references, which is why the test
        // waits for all three to finish.
        for (int i = 0; i < 3; ++i)
            asio::co_spawn(ex, [&, i]() -> awaitable<void> {
                auto lease = co_await pool.acquire();
                EXPECT_TRUE(lease) << i;
                served.push_back(i);
                co_await tavox::net::deadline::sleep(5ms);
                // The lease is still held here and goes when the coroutine ends. There is no
                // suspension in between, so by the time the waiting loop sees 3 the last lease is
                // back in the pool.
                ++finished;
            }, asio::detached);
        // Lets the three coroutines start and queue up behind `held` before they are counted.
        co_await tavox::net::deadline::sleep(20ms);
        EXPECT_EQ(pool.counts().waiting, 3u);
        *held = Lease{};
        while (finished < 3) co_await tavox::net::deadline::sleep(5ms);
        EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
        // The one connection was handed from waiter to waiter; none was opened beyond the limit.
        EXPECT_EQ(pool.counts().open, 1u);

        // Takes the only connection and keeps it, so the next acquire has nothing to wait for but
        // its timeout.
        auto again = co_await pool.acquire();
        auto late = co_await pool.acquire();
        CO_ASSERT(!(late));
        EXPECT_EQ(late.error().kind, Kind::timed_out);
        EXPECT_EQ(late.error().describe(), "no connection of the pool came free within 0.3 s");
        // A waiter that timed out must leave the queue, or a connection given back later could be
        // handed to nobody.
        EXPECT_EQ(pool.counts().waiting, 0u);
    }, one);
    EXPECT_FALSE(failed);
}

TEST(Pool, CloseWaitsForTheConnectionsInUseAndRefusesNewOnes) {
    auto failed = with_pool(tavox::test::fresh("sqlite"), [](Pool& pool) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await pool.acquire();
        bool closed = false;
        asio::co_spawn(ex, [&]() -> awaitable<void> {
            // with_pool calls close() again after this body, so a second close of a closed pool
            // has to return as well.
            co_await pool.close();
            closed = true;
        }, asio::detached);
        // Gives close() time to begin. It has to be under way, but not done, for the checks that
        // follow.
        co_await tavox::net::deadline::sleep(30ms);
        EXPECT_FALSE(closed);
        // Must fail at once with `closed` rather than join the queue: a pool that is closing has
        // no connection to offer later.
        auto refused = co_await pool.acquire();
        CO_ASSERT(!(refused));
        EXPECT_EQ(refused.error().kind, Kind::closed);
        EXPECT_TRUE(co_await (*held)->execute("SELECT 1"));  // what is under way completes
        *held = Lease{};
        while (!closed) co_await tavox::net::deadline::sleep(1ms);
        EXPECT_EQ(pool.counts().open, 0u);
    });
    EXPECT_FALSE(failed);
}

TEST(Pool, AStatementLeftHalfWayCostsItsConnectionOnly) {
    for (std::string kind : {"postgres", "mysql"}) {
        // Both sleep for 30 s, far beyond the 100 ms allowed, so the statement is certain to be
        // unfinished when it is abandoned.
        auto sleep = kind == "postgres" ? "SELECT pg_sleep(30)" : "SELECT SLEEP(30)";
        auto failed = with_pool(tavox::test::fresh(kind), [&](Pool& pool) -> awaitable<void> {
            // When the time is up `within` yields an empty result and the inner coroutine is
            // dropped, lease included, with the answer still unread on the connection.
            auto abandoned = co_await tavox::net::deadline::within(100ms, [&]() -> awaitable<bool> {
                auto lease = co_await pool.acquire();
                co_return bool(co_await (*lease)->fetch_optional(sleep, {}));
            }());
            EXPECT_FALSE(abandoned) << kind;
            EXPECT_EQ(pool.counts().open, 0u) << kind;  // not given back to be reused
            // The pool has no connection left at this point, so this acquire has to open a new
            // one; the abandoned statement must not have used up the pool's room.
            auto lease = co_await pool.acquire();
            CO_ASSERT(lease);
            auto row = co_await (*lease)->fetch_optional("SELECT 1", {});
            EXPECT_TRUE(row && *row) << kind;
        });
        EXPECT_FALSE(failed) << kind;
    }
}

TEST(Errors, DecodeAndUniqueViolationsAreToldApart) {
    for (std::string kind : {"sqlite", "postgres", "mysql"}) {
        auto failed = with_pool(tavox::test::fresh(kind), [&](Pool& pool) -> awaitable<void> {
            auto lease = co_await pool.acquire();
            // One row with an integer and a NULL covers the ways a column can fail to be bytes;
            // column 2 does not exist.
            auto row = co_await (*lease)->fetch_optional("SELECT 1, NULL", {});
            CO_ASSERT(row && *row);
            auto number = (*row)->bytes(0);
            CO_ASSERT(!(number));
            EXPECT_EQ(number.error().kind, Kind::decode);
            EXPECT_NE(number.error().describe().find("does not read as bytes"), std::string::npos)
                << number.error().describe();
            // The two readers differ on NULL: optional_bytes succeeds with an empty optional,
            // while bytes treats it as an error. A column past the end is an error too, not
            // undefined behaviour.
            auto null = (*row)->optional_bytes(1);
            EXPECT_TRUE(null && !*null);
            EXPECT_FALSE((*row)->bytes(1));
            EXPECT_FALSE((*row)->bytes(2));

            EXPECT_TRUE(co_await (*lease)->execute("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
            Bytes none;
            EXPECT_TRUE(co_await (*lease)->execute("INSERT INTO t (id) VALUES (1)"));
            // The same key again breaks the primary key. `unique` is what sets this apart from
            // other refusals, since `kind` is `database` for any of them.
            auto twice = co_await (*lease)->execute("INSERT INTO t (id) VALUES (1)");
            CO_ASSERT(!(twice));
            EXPECT_EQ(twice.error().kind, Kind::database) << kind;
            EXPECT_TRUE(twice.error().unique) << twice.error().describe();
            // A refusal with another cause, here a missing table, must leave `unique` unset, or a
            // caller would take it for a duplicate key.
            auto wrong = co_await (*lease)->execute("SELECT nothing FROM nowhere");
            CO_ASSERT(!(wrong));
            EXPECT_FALSE(wrong.error().unique);
            // The connection stays usable after the database refused.
            EXPECT_TRUE(co_await (*lease)->execute("DELETE FROM t"));
        });
        EXPECT_FALSE(failed) << kind;
    }
}

// PostgreSQL's parameters are held in place up to a count and beyond it
// elsewhere: each count, across that bound, binds every value where it belongs.
TEST(Parameters, EveryValueReachesItsPlaceholderWhateverTheirCount) {
    auto failed = with_pool(tavox::test::fresh("postgres"), [&](Pool& pool) -> awaitable<void> {
        auto lease = co_await pool.acquire();
        for (std::size_t count : {1, 5, 8, 9, 13}) {
            std::vector<Bytes> values;
            std::vector<Param> params;
            std::string text = "SELECT ";
            // Value i is i bytes of 0xa0 + i: the first is empty, the fourth is a3 a3 a3. They
            // differ in length and content, so two that were swapped would show. All are in place
            // before a Param is made from one, so no later push_back moves the vector's elements.
            for (std::size_t i = 0; i < count; ++i) values.push_back(Bytes(i, std::uint8_t(0xa0 + i)));
            for (std::size_t i = 0; i < count; ++i) {
                // The last one is NULL; an empty value is a value.
                params.push_back(i + 1 == count && count > 1 ? Param::null_binary() : Param::binary(values[i]));
                // For a count of 5 the text becomes "SELECT $1, $2, $3, $4, $5", and $5 is bound
                // to NULL.
                text += (i ? ", $" : "$") + std::to_string(i + 1);
            }
            // Twice: a statement is prepared the first time and then runs prepared.
            for (int run = 0; run < 2; ++run) {
                auto row = co_await (*lease)->fetch_optional(text, params);
                CO_ASSERT(row && *row);
                CO_ASSERT((*row)->columns.size() == count);
                for (std::size_t i = 0; i < count; ++i) {
                    auto got = (*row)->optional_bytes(i);
                    CO_ASSERT(got);
                    // With a count of 1 the single value is not replaced by NULL. It is the empty
                    // one, so that round checks that zero bytes come back as a value and not as
                    // NULL.
                    if (i + 1 == count && count > 1) EXPECT_FALSE(*got) << count << " " << i;
                    else EXPECT_EQ(*got, std::optional<Bytes>(values[i])) << count << " " << i;
                }
            }
        }
    });
    EXPECT_FALSE(failed);
}

TEST(Tables, AUserWhoCannotCreateTablesUsesOneMadeBeforehand) {
    for (std::string kind : {"postgres", "mysql"}) {
        const auto& s = tavox::test::server(kind);
        auto database = tavox::test::fresh_database(s);
        // Users belong to the whole server and not to one database, so the name borrows eight
        // characters of the fresh database's name to keep runs apart.
        auto user = "reader_" + database.substr(2, 8);
        if (kind == "postgres") {
            // The user gets the server's own password because open() below names a user but passes
            // no password.
            tavox::test::admin(s, "CREATE ROLE " + user + " LOGIN PASSWORD '" + s.password + "'");
        } else {
            tavox::test::admin(s, "CREATE USER '" + user + "'@'%' IDENTIFIED BY '" + s.password + "'");
            // MySQL's grant on the database also covers tables made later, so it can be given now.
            // CREATE is left out, which is what the first open() must stumble over.
            tavox::test::admin(s, "GRANT SELECT, INSERT, UPDATE, DELETE ON " + database + ".* TO '" + user + "'@'%'");
        }
        // Called twice with the same URL, before and after the table exists. The client is closed
        // inside the same run, so just the outcome is left to look at.
        auto open = [&] {
            return run([&]() -> awaitable<Result<std::shared_ptr<Sql>>> {
                auto sql = co_await Sql::open(s.url(database, user));
                if (sql) co_await (*sql)->close();
                co_return sql;
            });
        };
        auto refused = open();
        ASSERT_FALSE(refused) << kind;
        // `database` and not `connection`: the login worked, and it was the creation of the table
        // that was refused.
        EXPECT_EQ(refused.error().kind, Kind::database) << kind;
        EXPECT_NE(refused.error().describe().find(kind == "postgres" ? "permission denied" : "CREATE command denied"),
                  std::string::npos)
            << refused.error().describe();

        // The administrator runs the same statement that the library holds for this dialect, so
        // the table has the layout the client expects.
        tavox::test::admin(s, std::string(table(kind == "postgres" ? Dialect::postgres : Dialect::mysql)), database);
        // PostgreSQL's grant names the table, so it can come only after the table has been
        // created.
        if (kind == "postgres")
            tavox::test::admin(s, "GRANT SELECT, INSERT, UPDATE, DELETE ON tavox_records TO " + user, database);
        auto opened = open();
        // The user still may not create tables, so opening has to succeed by finding the existing
        // one.
        EXPECT_TRUE(opened) << kind << ": " << opened.error().describe();
    }
}

TEST(Recovery, APoolSurvivesARestartedServer) {
    // Servers of this test's own, because a restart cuts the connections of everyone who uses
    // them.
    tavox::test::Own own;
    for (std::string kind : {"postgres", "mysql"}) {
        const auto& s = own.server(kind);
        auto database = tavox::test::fresh_database(s);
        auto sql = run([&]() -> awaitable<Result<std::shared_ptr<Sql>>> { co_return co_await Sql::open(s.url(database)); });
        ASSERT_TRUE(sql) << sql.error().describe();
        auto save = [&](std::string version) { return run([&] { return save_several(*sql, version); }); };
        // Four saves at once leave several open connections in the pool, so the restart breaks
        // more than one.
        ASSERT_TRUE(save("v1"));
        own.restart(kind);
        // The same client, not reopened, now holds connections whose server is gone. The last save
        // of save_several must still succeed.
        auto after = save("v2");
        EXPECT_TRUE(after) << kind << ": " << after.error().describe();
        // Reads the record back, since a save that reported success but was lost in the restart
        // would leave "v1" here.
        auto kept = run([&]() -> awaitable<Result<std::optional<Record>>> { co_return co_await (*sql)->load("a", "k"); });
        ASSERT_TRUE(kept && *kept) << kind;
        EXPECT_EQ((*kept)->version, Bytes({'v', '2'}));
        run([&]() -> awaitable<void> { co_await (*sql)->close(); });
    }
}

TEST(Writes, AStatementLargerThanTheSocketBuffersWaitsForRoomWhileTheServerStands) {
    // With the server stopped, a large save fills the socket and waits for
    // room to write; it goes on once the server does. (Over TLS the MariaDB
    // connector waits for that room as if it waited for an answer.)
    tavox::test::Own own;
    const auto& s = own.server("mysql");
    auto database = tavox::test::fresh_database(s);
    auto sql = run([&]() -> awaitable<Result<std::shared_ptr<Sql>>> { co_return co_await Sql::open(s.url(database)); });
    ASSERT_TRUE(sql) << sql.error().describe();
    // 12 MiB, that is 12,582,912 bytes.
    Bytes big(12 << 20);
    // The bytes step by 7 and shift by one with each 4096-byte block: byte 0 is 0, byte 1 is 7,
    // byte 4096 is 1. Neighbouring blocks therefore differ, and one lost or repeated while the
    // write waited would show. The pattern repeats only after 1 MiB.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7 + i / 4096);
    {
        auto paused = own.pause_mysql();
        // run() blocks this thread until the save ends, so another thread has to wake the server.
        // It refers to `paused` and is declared after it, so it is joined before `paused` goes.
        std::jthread going_on([&paused] {
            std::this_thread::sleep_for(300ms);
            paused.resume();
        });
        auto saved = run([&]() -> awaitable<std::optional<Result<void>>> {
            auto save = (*sql)->save("a", "big", Bytes{'v', '1'}, big);
            // An empty outer optional means that the time ran out, while the inner Result is the
            // save's own outcome. The two are checked apart below.
            co_return co_await tavox::net::deadline::within(60s, std::move(save));
        });
        going_on.join();
        ASSERT_TRUE(saved) << "the save did not end within 60 s";
        EXPECT_TRUE(*saved) << saved->error().describe();
    }
    auto kept = run([&]() -> awaitable<Result<std::optional<Record>>> { co_return co_await (*sql)->load("a", "big"); });
    ASSERT_TRUE(kept && *kept);
    EXPECT_TRUE((*kept)->state == big);
    run([&]() -> awaitable<void> { co_await (*sql)->close(); });
}


namespace {

// The database name of a URL made by tavox::test::fresh.
std::string database_of(const std::string& url) {
    auto name = url.substr(url.rfind('/') + 1);
    return name.substr(0, name.find('?'));
}

// What a statement of a pipeline answered: a value, a unique violation, a
// refusal of the database, or a broken connection.
enum class Answered { value, unique, refused, broke };

// One statement with exactly one parameter, and the outcome at_once checks it for.
struct Sent {
    std::string text;
    std::string value;  // bound as bytes
    Answered expect;
};

// One statement that answers its own value.
const std::vector<Sent>& echo() {
    static const std::vector<Sent> one = {{"SELECT $1::bytea", "y", Answered::value}};
    return one;
}

// Runs every statement at once on the pool, each as a user of its own, and
// checks what each answered; the most users seen on the pool's connections
// at once, and how many connections were open then.
awaitable<std::pair<std::size_t, std::size_t>> at_once(Pool& pool, const std::vector<Sent>& sent,
                                                         std::function<awaitable<void>()> meanwhile = {}) {
    auto ex = co_await asio::this_coro::executor;
    // `left`, `most` and `open` are shared by reference with the coroutines below, as is `sent`,
    // which the caller must keep alive until this returns.
    std::size_t left = sent.size(), most = 0, open = 0;
    for (std::size_t i = 0; i < sent.size(); ++i)
        asio::co_spawn(ex, [&, i]() -> awaitable<void> {
            auto lease = co_await pool.acquire();
            EXPECT_TRUE(lease) << i;
            if (lease) {
                // The comma joins both assignments under the one condition, so `open` is the
                // number of connections at the moment `most` was first reached. With a limit of 5
                // on one connection the pair ends as {5, 1}.
                if (pool.counts().leases > most) most = pool.counts().leases, open = pool.counts().open;
                // The bytes and the parameter array stay in the coroutine's frame until the answer
                // has arrived.
                Bytes value(sent[i].value.begin(), sent[i].value.end());
                Param params[] = {Param::binary(value)};
                auto row = co_await (*lease)->fetch_optional(sent[i].text, params);
                switch (sent[i].expect) {
                    case Answered::value:
                        EXPECT_TRUE(row && *row && (*row)->bytes(0) == Bytes(value.begin(), value.end()))
                            << i << ": " << sent[i].text << (row ? "" : " " + row.error().describe());
                        break;
                    case Answered::unique:
                        EXPECT_TRUE(!row && row.error().kind == Kind::database && row.error().unique) << i;
                        break;
                    case Answered::refused:
                        EXPECT_TRUE(!row && row.error().kind == Kind::database && !row.error().unique)
                            << i << ": " << (row ? "answered" : row.error().describe());
                        break;
                    case Answered::broke:
                        // The kind has to be `connection`: a lost connection must not look like a
                        // refusal of the statement.
                        EXPECT_TRUE(!row && row.error().kind == Kind::connection)
                            << i << ": " << (row ? "answered" : row.error().describe());
                        break;
                }
            }
            // Also reached when no lease was given, so a failed acquire cannot leave the final
            // loop waiting for ever.
            --left;
        }, asio::detached);
    // `meanwhile` runs once every statement has its lease. The pool must therefore have room for
    // all of them together: with more statements than that and long answers, the moment would not
    // come.
    if (meanwhile) {
        while (pool.counts().leases < sent.size()) co_await tavox::net::deadline::sleep(1ms);
        // Holding a lease does not mean the statement has been sent; the pause lets the statements
        // reach the server.
        co_await tavox::net::deadline::sleep(50ms);
        co_await meanwhile();
    }
    while (left) co_await tavox::net::deadline::sleep(1ms);
    co_return std::pair{most, open};
}

// With a single connection, statements that run at the same time have no choice but to share it.
Settings one_connection(std::size_t statements) {
    Settings s;
    s.max_connections = 1;
    s.statements_per_connection = statements;
    return s;
}

}  // namespace

TEST(Pipeline, StatementsOfManyUsersShareAConnectionAndEachFailsOrSucceedsAlone) {
    // Each statement is a transaction of its own: one that fails, at its
    // preparation or when it runs, costs no other its answer. PostgreSQL
    // sends them one after another on its connection; MySQL's lane runs
    // them one after another.
    struct Texts {
        const char *kind, *slow, *echo, *insert, *runtime_error, *unknown_table, *table, *count;
    };
    // PostgreSQL's runtime error is a division by zero, which depends on the value: "b" has length
    // 1, so the divisor is 1 - 1.
    const Texts texts[] = {
        {"postgres", "SELECT $1::bytea, pg_sleep(0.1)", "SELECT $1::bytea", "INSERT INTO t (id) VALUES ($1) RETURNING id",
         "SELECT $1::bytea, 1 / (length($1) - 1)", "SELECT nothing FROM nowhere WHERE $1::bytea IS NULL",
         "CREATE TABLE t (id BYTEA PRIMARY KEY)", "SELECT count(*)::text::bytea FROM t"},
        {"mysql", "SELECT ?, SLEEP(0.1)", "SELECT ?", "INSERT INTO t (id) VALUES (?) RETURNING id",
         "SELECT ?, (SELECT 1 UNION SELECT 2)",  // a subquery of more than one row
         "SELECT nothing FROM nowhere WHERE ? IS NULL", "CREATE TABLE t (id VARBINARY(32) PRIMARY KEY)",
         "SELECT CAST(count(*) AS BINARY) FROM t"},
    };
    for (const auto& t : texts) {
        // Failures sit between successes, so an answer credited to the wrong statement, or an
        // error spilling over to a neighbour, breaks a check.
        const std::vector<Sent> kinds = {
            {t.echo, "a", Answered::value},
            {t.insert, "taken", Answered::unique},
            {t.runtime_error, "b", Answered::refused},
            {t.insert, "", Answered::value},
            {t.unknown_table, "c", Answered::refused},
            {t.echo, "de", Answered::value},
        };
        // The first holds the connection a while, so that the others find it
        // busy however the machine schedules them.
        std::vector<Sent> sent = {{t.slow, "slow", Answered::value}};
        const std::vector<Sent> echoed = {{t.echo, "y", Answered::value}};
        // Eight rounds of six and the slow one make 49 statements, below the limit of 64, so none
        // has to wait for room on the connection.
        for (int round = 0; round < 8; ++round)
            for (auto s : kinds) {
                // The echoes become "a0" to "a7" and the inserts "0" to "7", each key new. The
                // others keep their value on purpose: "taken" has to collide each time, and "b"
                // has to stay one byte long for the division to fail.
                if (s.expect == Answered::value) s.value += std::to_string(round);
                sent.push_back(s);
            }
        auto failed = with_pool(tavox::test::fresh(t.kind), [&](Pool& pool) -> awaitable<void> {
            {
                // The block gives this lease back before at_once starts, so that it is not counted
                // among the users.
                auto lease = co_await pool.acquire();
                CO_ASSERT(lease);
                CO_ASSERT(co_await (*lease)->execute(t.table));
                CO_ASSERT(co_await (*lease)->execute("INSERT INTO t (id) VALUES ('taken')"));
            }
            auto seen = co_await at_once(pool, sent);
            // How many share at once depends on scheduling, so more than one is all that is asked;
            // the single open connection is exact.
            EXPECT_GT(seen.first, 1u) << t.kind;
            EXPECT_EQ(seen.second, 1u) << t.kind;
            // The connection goes on serving.
            auto again = co_await at_once(pool, echoed);
            EXPECT_EQ(again.second, 1u) << t.kind;
            auto lease = co_await pool.acquire();
            // The count is cast to bytes in the statement, because bytes() refuses a number.
            auto rows = co_await (*lease)->fetch_optional(t.count, {});
            CO_ASSERT(rows && *rows);
            EXPECT_EQ((*rows)->bytes(0), Bytes({'9'})) << t.kind;  // 'taken' and the eight inserted
        }, one_connection(64));
        EXPECT_FALSE(failed) << t.kind;
    }
}

TEST(Pipeline, TheUsersOfAConnectionAreBoundBySettings) {
    // Twelve statements for five places, each slow enough that the places fill up; the other seven
    // wait for one to come free.
    std::vector<Sent> sent(12, {"SELECT $1::bytea, pg_sleep(0.02)", "x", Answered::value});
    auto failed = with_pool(tavox::test::fresh("postgres"), [&](Pool& pool) -> awaitable<void> {
        auto seen = co_await at_once(pool, sent);
        EXPECT_EQ(seen.first, 5u);
        EXPECT_EQ(seen.second, 1u);
    }, one_connection(5));
    EXPECT_FALSE(failed);
    // SQLite's connections take one statement at a time, whatever the settings.
    std::vector<Sent> lite(6, {"SELECT ?", "x", Answered::value});
    failed = with_pool(tavox::test::fresh("sqlite"), [&](Pool& pool) -> awaitable<void> {
        auto seen = co_await at_once(pool, lite);
        EXPECT_EQ(seen.first, 1u);
    }, one_connection(5));
    EXPECT_FALSE(failed);
}

TEST(Pipeline, ABrokenConnectionFailsEveryStatementUnderWayAndThePoolOpensAnother) {
    auto url = tavox::test::fresh("postgres");
    // Ten seconds keep all six under way when the connection is cut, and six fit within the limit
    // of eight, which at_once needs before it calls `meanwhile`.
    std::vector<Sent> sent(6, {"SELECT $1::bytea, pg_sleep(10)", "x", Answered::broke});
    auto failed = with_pool(url, [&](Pool& pool) -> awaitable<void> {
        // The server ends the connection, as an operator would.
        co_await at_once(pool, sent, [&]() -> awaitable<void> {
            // A pool of its own on the database "postgres", so that the statement, which picks
            // connections by database name, does not end the one it runs on.
            auto admin = co_await Pool::connect(tavox::test::server("postgres").url("postgres"), {});
            CO_ASSERT(admin);
            {
                // Given back at the end of the block, since close() would otherwise wait for it.
                auto lease = co_await (*admin)->acquire();
                CO_ASSERT(lease);
                auto ended = co_await (*lease)->execute(
                    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + database_of(url) + "'");
                EXPECT_TRUE(ended) << ended.error().describe();
            }
            co_await (*admin)->close();
        });
        // The broken connection was dropped, not kept for reuse, so the next statements need a new
        // one.
        EXPECT_EQ(pool.counts().open, 0u);
        auto after = co_await at_once(pool, echo());
        EXPECT_EQ(after.second, 1u);
    }, one_connection(8));
    EXPECT_FALSE(failed);
}

TEST(Pipeline, AUserWhoGivesUpLeavesTheOthersTheirAnswers) {
    // PostgreSQL reads the answer given up on and drops it; MySQL's lane
    // runs the call to its end with nobody to answer, and answers the
    // others behind it together.
    struct Texts {
        const char *kind, *slow, *echo;
    };
    const Texts texts[] = {
        {"postgres", "SELECT pg_sleep(0.3)", "SELECT $1::bytea"},
        {"mysql", "SELECT SLEEP(0.3)", "SELECT ?"},
    };
    for (const auto& t : texts) {
        auto failed = with_pool(tavox::test::fresh(t.kind), [&](Pool& pool) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            bool gave_up = false;
            asio::co_spawn(ex, [&]() -> awaitable<void> {
                // Gives up after 50 ms on a statement of 300 ms, so its answer is still to come
                // while the others are queued behind it.
                auto done = co_await tavox::net::deadline::within(tavox::net::deadline::after(50ms), [&]() -> awaitable<bool> {
                    auto lease = co_await pool.acquire();
                    co_return bool(co_await (*lease)->fetch_optional(t.slow, {}));
                }());
                EXPECT_FALSE(done) << t.kind;
                gave_up = true;
            }, asio::detached);
            while (pool.counts().leases == 0) co_await tavox::net::deadline::sleep(1ms);
            // Sent behind the one given up: read on by another user.
            std::vector<Sent> sent;
            // With the one being given up these make seven, within the limit of eight, so all can
            // join the connection before it stops taking new users.
            for (int i = 0; i < 6; ++i) sent.push_back({t.echo, "v" + std::to_string(i), Answered::value});
            auto seen = co_await at_once(pool, sent);
            // The echoes are answered only after the slow statement, by when the 50 ms have long
            // passed.
            EXPECT_TRUE(gave_up) << t.kind;
            EXPECT_EQ(seen.second, 1u) << t.kind;
            // The connection left half way takes nothing new, and is closed.
            EXPECT_EQ(pool.counts().open, 0u) << t.kind;
            const std::vector<Sent> echoed = {{t.echo, "y", Answered::value}};
            // With no connection left the pool has to open another; at_once itself checks the
            // answer.
            co_await at_once(pool, echoed);
        }, one_connection(8));
        EXPECT_FALSE(failed) << t.kind;
    }
}
