// A node's store requests on a real database (SQLite): the answer the node
// takes for each operation, a record it cannot read, and the time limit.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "databases.hpp"
#include "run.hpp"
#include "tavox/store/client/drivers.hpp"
#include "tavox/store/requests.hpp"

using namespace tavox::store;
using tavox::core::store::Carried;
using tavox::core::store::Pages;
using tavox::core::store::Storage;
using tavox::core::store::Stored;
using tavox::core::versions::Stamp;
using tavox::test::run;
using asio::awaitable;

namespace {

// Every test gets a new SQLite file, and `ask` always names the same record, "a" and "k", so the
// steps of a test build on each other.
class Requests : public ::testing::Test {
protected:
    void SetUp() override {
        url = tavox::test::fresh("sqlite");
        auto opened = run([&]() -> awaitable<Result<std::shared_ptr<Sql>>> { co_return co_await Sql::open(url); });
        ASSERT_TRUE(opened) << opened.error().describe();
        sql = *opened;
    }
    void TearDown() override {
        // `sql` is null when opening failed in SetUp; TearDown runs even then.
        if (sql) run([&]() -> awaitable<void> { co_await sql->close(); });
    }

    // The default limit is far longer than a local file needs, so just the test that passes its
    // own limit should meet it.
    Carried ask(Storage operation, std::chrono::nanoseconds limit = std::chrono::seconds(30)) {
        return run([&]() -> awaitable<Carried> { co_return co_await requests::within(sql, operation, "a", "k", limit); });
    }

    std::string url;
    std::shared_ptr<Sql> sql;
};

Stamp stamp(std::uint64_t version) { return Stamp{{1, {}}, version}; }

// The single page holds the version as its one byte, so a loaded record shows by its pages as well
// as its stamp which save it came from. Versions above 255 would repeat page contents.
Stored record(std::uint64_t version) {
    return Stored{Pages{{"n", tavox::core::bytes::Bytes{std::uint8_t(version)}}}, stamp(version)};
}

}  // namespace

// An empty success is the answer both for a key without a record and for a save or forget that
// worked. The deletion saved with stamp 3 outlives the forget of stamp 2, because a forget removes
// versions up to its own; the forget of stamp 3 then removes it.
TEST_F(Requests, SaveLoadAndForgetAnswerAsTheNodeTakesThem) {
    EXPECT_EQ(ask(Storage::Load{}), Carried(std::nullopt)) << "a key the store does not hold";
    EXPECT_EQ(ask(Storage::Save{record(2)}), Carried(std::nullopt));
    EXPECT_EQ(ask(Storage::Load{}), Carried(record(2)));
    EXPECT_EQ(ask(Storage::Save{Stored{std::nullopt, stamp(3)}}), Carried(std::nullopt));
    EXPECT_EQ(ask(Storage::Load{}), Carried(Stored{std::nullopt, stamp(3)})) << "a deletion is kept without pages";
    EXPECT_EQ(ask(Storage::Forget{stamp(2)}), Carried(std::nullopt));
    EXPECT_EQ(ask(Storage::Load{}), Carried(Stored{std::nullopt, stamp(3)})) << "a newer record is not forgotten";
    EXPECT_EQ(ask(Storage::Forget{stamp(3)}), Carried(std::nullopt));
    EXPECT_EQ(ask(Storage::Load{}), Carried(std::nullopt));
}

TEST_F(Requests, ARecordThisVersionCannotReadFailsTheLoad) {
    // The row is written through `sql` directly, since a save request would encode a readable
    // state. The version is a proper one, so the state alone is what the load stumbles over.
    auto v = tavox::core::store::version(stamp(1));
    Bytes version(v.begin(), v.end());
    std::optional<Bytes> state = Bytes{0xc1};  // not a "State" record
    auto saved = run([&]() -> awaitable<Result<void>> { co_return co_await sql->save("a", "k", version, state); });
    ASSERT_TRUE(saved) << saved.error().describe();
    auto got = ask(Storage::Load{});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("load answered a record this version of tavox cannot read: ")) << got.error();
}

// Another connection's write transaction holds SQLite's lock: the save
// waits it out past its limit and answers the limit's failure.
TEST_F(Requests, ARequestPastItsLimitFails) {
    auto other = run([&]() -> awaitable<Result<std::unique_ptr<client::Connection>>> {
        co_return co_await (*client::driver(url))->connect();
    });
    ASSERT_TRUE(other);
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
    // leave the save below free to go through.
    auto begun = run([&]() -> awaitable<Result<std::uint64_t>> { co_return co_await (*other)->execute("BEGIN IMMEDIATE"); });
    ASSERT_TRUE(begun) << begun.error().describe();
    // The limit appears in the answer in seconds: 50 ms becomes 0.05.
    EXPECT_EQ(ask(Storage::Save{record(1)}, std::chrono::milliseconds(50)),
              Carried(std::unexpected("it did not answer within 0.05 s")));
    auto ended = run([&]() -> awaitable<Result<std::uint64_t>> { co_return co_await (*other)->execute("COMMIT"); });
    ASSERT_TRUE(ended) << ended.error().describe();
    // The same record is saved again, so the outcome does not depend on whether the save given up
    // still reached the database: an equal version changes nothing and succeeds.
    EXPECT_EQ(ask(Storage::Save{record(1)}), Carried(std::nullopt));
    EXPECT_EQ(ask(Storage::Load{}), Carried(record(1)));
}

// Whole seconds lose their decimal point, and small values are written out where usual formatting
// would give an exponent such as 1e-07. A duration is turned into seconds first: 1500 ms reads
// 1.5.
TEST(Unanswered, TheLimitInPlainDecimals) {
    using tavox::core::store::unanswered;
    EXPECT_EQ(unanswered(5.0), "it did not answer within 5 s");
    EXPECT_EQ(unanswered(2.5), "it did not answer within 2.5 s");
    EXPECT_EQ(unanswered(1e-7), "it did not answer within 0.0000001 s");
    EXPECT_EQ(unanswered(std::chrono::milliseconds(1500)), "it did not answer within 1.5 s");
}
