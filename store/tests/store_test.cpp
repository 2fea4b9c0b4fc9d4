// The record store against real databases: the same behaviour in SQLite,
// PostgreSQL and MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "databases.hpp"
#include "run.hpp"
#include "tavox/net/deadline.hpp"
#include "tavox/net/notify.hpp"
#include "tavox/store/client/drivers.hpp"
#include "tavox/store/store.hpp"

using namespace tavox::store;
using tavox::test::run;
using asio::awaitable;

namespace {

Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

namespace tavox::store {
void PrintTo(const Record& r, std::ostream* out) {
    auto text = [](const Bytes& x) { return std::string(x.begin(), x.begin() + std::ptrdiff_t(std::min<std::size_t>(x.size(), 40))); };
    *out << "Record{" << text(r.version) << ", " << (r.state ? text(*r.state) : "<none>") << "}";
}
}  // namespace tavox::store

namespace {

// A store opened on a new database of the kind, closed at the end. The
// kind "sqlite_at_once" is SQLite with every load, save and forget of the
// test run as the plain calls of `Sql::now`, as the SQL store runs them.
class Records : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        at_once = GetParam().ends_with("_at_once");
        url = tavox::test::fresh(GetParam().substr(0, GetParam().find('_')));
        auto opened = run([&]() -> awaitable<Result<std::shared_ptr<Sql>>> { co_return co_await Sql::open(url); });
        ASSERT_TRUE(opened) << opened.error().describe();
        sql = *opened;
    }
    void TearDown() override {
        if (sql) run([&]() -> awaitable<void> { co_await sql->close(); });
    }

    // One of the plain calls, on a connection of the pool taken for it.
    template <class F>
    auto now(F op) {
        auto at = sql->now();
        EXPECT_TRUE(at) << "the store offers no plain calls";
        auto done = at ? op(*at) : std::nullopt;
        EXPECT_TRUE(done) << "a plain call met a conflict";
        using R = std::remove_reference_t<decltype(*done)>;
        return done ? std::move(*done) : R(std::unexpected(Error::connection("no plain call")));
    }

    std::optional<Record> load(std::string actor, std::string key) {
        if (at_once) {
            auto got = now([&](Sql::Now& n) { return n.load(actor, key); });
            EXPECT_TRUE(got) << got.error().describe();
            return got ? *got : std::nullopt;
        }
        auto got = run([&]() -> awaitable<Result<std::optional<Record>>> { co_return co_await sql->load(actor, key); });
        EXPECT_TRUE(got) << got.error().describe();
        return got ? *got : std::nullopt;
    }
    void save(std::string actor, std::string key, Bytes version, std::optional<Bytes> state) {
        if (at_once) {
            auto done = now([&](Sql::Now& n) { return n.save(actor, key, version, state); });
            EXPECT_TRUE(done) << done.error().describe();
            return;
        }
        auto done = run([&]() -> awaitable<Result<void>> { co_return co_await sql->save(actor, key, version, state); });
        EXPECT_TRUE(done) << done.error().describe();
    }
    void forget(std::string actor, std::string key, Bytes version) {
        if (at_once) {
            auto done = now([&](Sql::Now& n) { return n.forget(actor, key, version); });
            EXPECT_TRUE(done) << done.error().describe();
            return;
        }
        auto done = run([&]() -> awaitable<Result<void>> { co_return co_await sql->forget(actor, key, version); });
        EXPECT_TRUE(done) << done.error().describe();
    }

    std::string url;
    std::shared_ptr<Sql> sql;
    bool at_once = false;
};

}  // namespace

TEST_P(Records, SaveKeepsOnlyAGreaterVersion) {
    EXPECT_EQ(load("a", "k"), std::nullopt);
    save("a", "k", b("v2"), b("two"));
    EXPECT_EQ(load("a", "k"), (Record{b("v2"), b("two")}));
    save("a", "k", b("v2"), b("other"));  // equal: nothing changes, and it succeeds
    save("a", "k", b("v1"), b("older"));  // lower: dropped
    save("a", "k", b("v"), b("prefix"));  // a prefix is lower
    EXPECT_EQ(load("a", "k"), (Record{b("v2"), b("two")}));
    save("a", "k", b(std::string_view("v2\0", 3)), b("longer"));  // the longer of a prefix is greater
    EXPECT_EQ(load("a", "k"), (Record{b(std::string_view("v2\0", 3)), b("longer")}));
    save("a", "k", b("v3"), std::nullopt);  // a deletion keeps a row without state
    EXPECT_EQ(load("a", "k"), (Record{b("v3"), std::nullopt}));
    save("a", "k", b("v4"), Bytes{});  // an empty state is not a missing one
    EXPECT_EQ(load("a", "k"), (Record{b("v4"), Bytes{}}));
    save("a", "k", Bytes{0xff, 0x00}, b("high"));  // bytes compare unsigned
    EXPECT_EQ(load("a", "k"), (Record{Bytes{0xff, 0x00}, b("high")}));
}

TEST_P(Records, ForgetRemovesOnlyWhenTheKeptVersionIsNotGreater) {
    forget("a", "none", b("v1"));  // no row: no error
    save("a", "k", b("v5"), b("x"));
    forget("a", "k", b("v4"));
    EXPECT_EQ(load("a", "k"), (Record{b("v5"), b("x")}));
    forget("a", "k", b("v5"));
    EXPECT_EQ(load("a", "k"), std::nullopt);
    save("a", "k", b("v1"), b("again"));  // a forgotten key starts anew
    forget("a", "k", b("v9"));
    EXPECT_EQ(load("a", "k"), std::nullopt);
}

TEST_P(Records, OddNamesAndKeysAreTheirOwnRows) {
    std::vector<std::pair<std::string, std::string>> entities = {
        {"a", "bc"},
        {"ab", "c"},  // the same bytes, split elsewhere
        {"", ""},
        {"x'); DROP TABLE tavox_records; --", "' OR '1'='1"},
        {"bank:Account", "\"quoted\" `backticks` \\ ; -- /* */ ? $1 %s"},
        {"\u00c4", "\u00c4"},  // A with diaeresis, composed
        {"A\u0308", "A\u0308"},  // and decomposed
        {"日本語:型", "ключ-🔑-مفتاح-🙂"},
        {std::string(5000, 'n'), std::string(100000, 'k')},
        {"tab\there", "line\nbreak\r"},
    };
    for (std::size_t i = 0; i < entities.size(); ++i) {
        const auto& [actor, key] = entities[i];
        save(actor, key, b("v1"), b("state " + std::to_string(i)));
    }
    for (std::size_t i = 0; i < entities.size(); ++i) {
        const auto& [actor, key] = entities[i];
        EXPECT_EQ(load(actor, key), (Record{b("v1"), b("state " + std::to_string(i))})) << i;
    }
}

TEST_P(Records, LargeStatesRoundTrip) {
    Bytes big(4 << 20);
    std::mt19937 rng(7);
    for (auto& x : big) x = std::uint8_t(rng());
    save("a", "big", b("v1"), big);
    EXPECT_EQ(load("a", "big"), (Record{b("v1"), big}));
}

TEST_P(Records, ConcurrentSavesOfOneKeyKeepTheGreatestVersion) {
    // Many tasks offer versions of one key in a shuffled order, while others
    // drop low versions: whatever the interleaving, every save succeeds and
    // the greatest version is what stays.
    constexpr int writers = 64;
    for (int round = 0; round < 3; ++round) {
        std::vector<int> order(writers);
        for (int i = 0; i < writers; ++i) order[std::size_t(i)] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(unsigned(round)));
        std::string key = "k" + std::to_string(round);
        int failures = run([&]() -> awaitable<int> {
            auto ex = co_await asio::this_coro::executor;
            int left = writers + 8, failed = 0;
            tavox::net::notify::Notify all_done;
            auto one = [&](int v) -> awaitable<void> {
                char version[3] = {'v', char('0' + v / 10), char('0' + v % 10)};
                auto done = co_await sql->save("a", key, Bytes(version, version + 3), b("s" + std::to_string(v)));
                if (!done) ++failed;
                if (--left == 0) all_done.notify();
            };
            auto drop = [&](int v) -> awaitable<void> {
                char version[3] = {'v', '0', char('0' + v)};
                if (!co_await sql->forget("a", key, Bytes(version, version + 3))) ++failed;
                if (--left == 0) all_done.notify();
            };
            for (int i = 0; i < writers; ++i) {
                asio::co_spawn(ex, one(order[std::size_t(i)]), asio::detached);
                if (i % 8 == 0) asio::co_spawn(ex, drop(i / 8), asio::detached);
            }
            co_await all_done.wait();
            co_return failed;
        });
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(load("a", key), (Record{b("v63"), b("s63")}));
    }
}

TEST_P(Records, OpensAgainOverItsOwnTable) {
    save("a", "k", b("v1"), b("kept"));
    run([&]() -> awaitable<void> { co_await sql->close(); });
    auto again = run([&]() -> awaitable<Result<std::shared_ptr<Sql>>> { co_return co_await Sql::open(url); });
    ASSERT_TRUE(again) << again.error().describe();
    sql = *again;
    EXPECT_EQ(load("a", "k"), (Record{b("v1"), b("kept")}));
}

TEST_P(Records, ClosedStoreRefusesWithTheClosedError) {
    run([&]() -> awaitable<void> { co_await sql->close(); });
    EXPECT_FALSE(sql->now()) << "a closed pool lends no connection for plain calls";
    auto got = run([&]() -> awaitable<Result<std::optional<Record>>> { co_return co_await sql->load("a", "k"); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, client::Kind::closed);
    sql.reset();
}

// Plain calls are offered where statements never wait, and hold the one
// connection they took: a call of the asynchronous form meanwhile takes
// another.
TEST_P(Records, PlainCallsOnlyWhereStatementsNeverWait) {
    save("a", "k", b("v1"), b("kept"));
    auto first = sql->now();
    EXPECT_EQ(bool(first), GetParam().starts_with("sqlite"));
    if (!first) return;
    EXPECT_FALSE(sql->now()) << "the one idle connection is lent already";
    auto got = run([&]() -> awaitable<Result<std::optional<Record>>> { co_return co_await sql->load("a", "k"); });
    ASSERT_TRUE(got) << got.error().describe();
    EXPECT_EQ(*got, (Record{b("v1"), b("kept")}));
    first.reset();
    EXPECT_TRUE(sql->now()) << "the connection came back";
}

// Another process's write transaction holds SQLite's lock: a plain save
// answers nothing at once, rather than waiting or failing, and the same
// save through the asynchronous form waits the lock out. Readers are not
// held up.
TEST_P(Records, APlainSaveHeldByALockAnswersNothing) {
    if (!GetParam().starts_with("sqlite")) GTEST_SKIP() << "SQLite's lock";
    save("a", "k", b("v1"), b("one"));
    auto other = run([&]() -> awaitable<Result<std::unique_ptr<client::Connection>>> {
        co_return co_await (*client::driver(url))->connect();
    });
    ASSERT_TRUE(other);
    auto begun = run([&]() -> awaitable<Result<std::uint64_t>> { co_return co_await (*other)->execute("BEGIN IMMEDIATE"); });
    ASSERT_TRUE(begun) << begun.error().describe();
    {
        auto at = sql->now();
        ASSERT_TRUE(at);
        EXPECT_FALSE(at->save("a", "k", b("v2"), b("two"))) << "a save under another's lock answered";
        EXPECT_FALSE(at->forget("a", "k", b("v9"))) << "a forget under another's lock answered";
        auto read = at->load("a", "k");
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, (Record{b("v1"), b("one")}));
    }
    auto saved = run([&]() -> awaitable<Result<void>> {
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex,
                       [&]() -> awaitable<void> {
                           co_await tavox::net::deadline::sleep(std::chrono::milliseconds(100));
                           co_await (*other)->execute("COMMIT");
                       },
                       asio::detached);
        co_return co_await sql->save("a", "k", b("v2"), b("two"));
    });
    EXPECT_TRUE(saved) << saved.error().describe();
    EXPECT_EQ(load("a", "k"), (Record{b("v2"), b("two")}));
}

namespace {

// A statement of the test's own session, beside the store's, that holds
// locks in a transaction while the store saves.
using Statement = std::pair<std::string, std::vector<client::Param>>;

}  // namespace

class Conflicts : public Records {};

// Concurrent upserts of one key make InnoDB deadlock now and then, and a
// database that runs statements at a stricter isolation gives one up when a
// row it waited for was changed. The save that lost is tried again, and ends
// as if alone.
TEST_P(Conflicts, ASaveThatLosesAConflictIsTriedAgain) {
    const bool postgres = GetParam() == "postgres";
    if (postgres) {
        // A save's UPDATE that waited for another transaction's change of
        // its row fails with a serialization error (SQLSTATE 40001).
        auto database = url.substr(url.rfind('/') + 1);
        tavox::test::admin(tavox::test::server("postgres"),
                           "ALTER DATABASE " + database + " SET default_transaction_isolation TO 'repeatable read';\n");
        run([&]() -> awaitable<void> { co_await sql->close(); });
        auto again = run([&]() -> awaitable<Result<std::shared_ptr<Sql>>> { co_return co_await Sql::open(url); });
        ASSERT_TRUE(again) << again.error().describe();
        sql = *again;
    } else {
        // The session holds a shared lock of the row that the save waits to
        // change, and then changes it too: a deadlock (error 1213). The
        // session has changed more rows than the save, so InnoDB makes the
        // save the one that loses.
        tavox::test::admin(tavox::test::server("mysql"), "CREATE TABLE ballast (n INT PRIMARY KEY);\n",
                           url.substr(url.rfind('/') + 1));
    }
    save("a", "k", b("v1"), b("first"));
    auto row_id = id("a", "k");
    // The parameters are views: their bytes live here.
    Bytes theirs = b("v2"), their_state = b("theirs");
    const auto& texts = sql->statements();
    Statement change = {texts.update, {client::Param::binary(theirs), client::Param::binary(their_state),
                                       client::Param::binary(row_id), client::Param::binary(theirs)}};
    std::vector<Statement> before, after;
    if (postgres) {
        before = {{"BEGIN", {}}, change};
        after = {{"COMMIT", {}}};
    } else {
        before = {{"BEGIN", {}},
                  {"INSERT INTO ballast VALUES (1), (2), (3), (4), (5), (6), (7), (8)", {}},
                  {"SELECT id FROM tavox_records WHERE id = ? LOCK IN SHARE MODE", {client::Param::binary(row_id)}}};
        after = {change, {"COMMIT", {}}};
    }
    const std::string waiting =
        postgres ? "SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()"
                 : "SELECT 1 FROM information_schema.INNODB_TRX WHERE trx_state = 'LOCK WAIT'";

    auto [session, saved] = run([&]() -> awaitable<std::pair<Result<void>, Result<void>>> {
        auto driver = client::driver(url);
        auto holder = co_await (*driver)->connect();
        auto watcher = co_await (*driver)->connect();
        if (!holder || !watcher) co_return std::pair{Result<void>(std::unexpected(Error::connection("no session"))),
                                                     Result<void>{}};
        auto step = [&](const Statement& s) -> awaitable<Result<void>> {
            auto done = s.second.empty() ? co_await (*holder)->execute(s.first) : co_await (*holder)->run(s.first, s.second);
            if (!done) co_return std::unexpected(std::move(done.error()));
            co_return Result<void>{};
        };
        for (const auto& s : before)
            if (auto done = co_await step(s); !done) co_return std::pair{done, Result<void>{}};
        std::optional<Result<void>> saved;
        tavox::net::notify::Notify finished;
        asio::co_spawn(co_await asio::this_coro::executor,
                       [&]() -> awaitable<void> {
                           saved = co_await sql->save("a", "k", b("v3"), b("ours"));
                           finished.notify();
                       },
                       asio::detached);
        // The save waits for the session's lock before the session goes on.
        // (InnoDB's table of transactions is refreshed only when it has not
        // been read for 100 ms.)
        for (int i = 0; i < 50 && !saved; ++i) {
            co_await tavox::net::deadline::sleep(std::chrono::milliseconds(200));
            auto seen = co_await (*watcher)->fetch_optional(waiting, {});
            if (seen && *seen) break;
        }
        Result<void> session{};
        for (const auto& s : after)
            if (session) session = co_await step(s);
        if (!saved) co_await finished.wait();
        co_return std::pair{session, *saved};
    });
    ASSERT_TRUE(session) << "the test's session lost the conflict: " << session.error().describe();
    EXPECT_TRUE(saved) << saved.error().describe();
    EXPECT_EQ(load("a", "k"), (Record{b("v3"), b("ours")}));
}

INSTANTIATE_TEST_SUITE_P(Servers, Conflicts, ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Databases, Records, ::testing::Values("sqlite", "sqlite_at_once", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });
