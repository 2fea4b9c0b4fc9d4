// The record store's fixed parts: record ids, placeholders, version order,
// the statement and table texts of each dialect.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tavox/store/store.hpp"

using namespace tavox::store;

namespace {

std::string hex(const Id& id) {
    std::string out;
    for (auto b : id) out += fmt::format("{:02x}", b);
    return out;
}

Bytes bytes(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(std::uint8_t(b));
    return out;
}

}  // namespace

// The first two cases join to the same bytes, "abc". Just the length in front, 1 or 2, keeps their
// ids apart. With both names empty, the digest is taken over the eight zero bytes of the length.
TEST(RecordId, DigestsTheNameLengthTheNameAndTheKey) {
    // Known answers of BLAKE2b-256 over 8-byte big-endian length, name, key.
    struct Case {
        const char* actor;
        const char* key;
        const char* id;
    } cases[] = {
        {"a", "bc", "ce10df93491f95e4104717bca9dffa933761e013ced6d51494ead3b760b976e2"},
        {"ab", "c", "7970ebe7977d007d3d63f116f3dc18555aac9224a7773a560261de8eb990cd58"},
        {"", "", "81e47a19e6b29b0a65b9591762ce5143ed30d0261e5d24a3201752506b20f15c"},
        {"bank:Account", "alice", "f05b8b5da8633e7ca48bb87a4285dec89d412f5c69baf1d550207d908ba4ff76"},
    };
    // Rows are looked up by id, so a change to the digest's input would leave records already
    // stored out of reach. The fixed answers catch that, where a round trip would not.
    for (const auto& c : cases) EXPECT_EQ(hex(id(c.actor, c.key)), c.id) << c.actor << "/" << c.key;
}

// Thirteen marks take the count past 9, which shows that two-digit places are written whole. Text
// without marks comes back unchanged.
TEST(Numbered, EveryQuestionMarkBecomesItsPlaceInOrder) {
    EXPECT_EQ(numbered("UPDATE t SET a = ?, b = ? WHERE c = ? AND d < ?"),
              "UPDATE t SET a = $1, b = $2 WHERE c = $3 AND d < $4");
    EXPECT_EQ(numbered("SELECT 1"), "SELECT 1");
    EXPECT_EQ(numbered("?????????????"), "$1$2$3$4$5$6$7$8$9$10$11$12$13");
    EXPECT_EQ(numbered(""), "");
}

// The order is strict: swapping the sides of an unequal pair turns the answer round, while equal
// versions answer false both ways. Length counts only when one side is a prefix of the other, so
// {2} is not before {1, 9, 9} though it is shorter.
TEST(VersionOrder, UnsignedBytesAndShorterPrefixesFirst) {
    struct Case {
        Bytes a, b;
        bool a_before_b;
    } cases[] = {
        {bytes({1, 2}), bytes({1, 3}), true},
        {bytes({1, 3}), bytes({1, 2}), false},
        {bytes({0x7f}), bytes({0x80}), true},  // unsigned, not signed
        {bytes({1, 2}), bytes({1, 2, 0}), true},  // a prefix is lower
        {bytes({1, 2, 0}), bytes({1, 2}), false},
        {bytes({1, 2}), bytes({1, 2}), false},  // equal is not before
        {bytes({}), bytes({0}), true},
        {bytes({2}), bytes({1, 9, 9}), false},  // the first difference decides
    };
    for (const auto& c : cases)
        EXPECT_EQ(before(c.a, c.b), c.a_before_b) << fmt::format("{} vs {}", fmt::join(c.a, ","), fmt::join(c.b, ","));
}

// `placed` passes the statements through the given function: the identity keeps the question
// marks, `numbered` turns them into PostgreSQL's places. Values are bound by position, so the
// order of columns is part of what is checked. The update takes the new version twice, first to
// store it and last to compare, hence $1 and $4 for one value.
TEST(Statements, TextsOfEachDialect) {
    auto plain = Statements::placed([](std::string_view t) { return std::string(t); });
    EXPECT_EQ(plain.select_record, "SELECT version, state FROM tavox_records WHERE id = ?");
    EXPECT_EQ(plain.update, "UPDATE tavox_records SET version = ?, state = ? WHERE id = ? AND version < ?");
    EXPECT_EQ(plain.insert, "INSERT INTO tavox_records (id, actor, actor_key, version, state) VALUES (?, ?, ?, ?, ?)");
    EXPECT_EQ(plain.select_version, "SELECT version FROM tavox_records WHERE id = ?");
    EXPECT_EQ(plain.delete_, "DELETE FROM tavox_records WHERE id = ? AND version <= ?");

    auto pg = Statements::placed(numbered);
    EXPECT_EQ(pg.update, "UPDATE tavox_records SET version = $1, state = $2 WHERE id = $3 AND version < $4");
    EXPECT_EQ(pg.insert,
              "INSERT INTO tavox_records (id, actor, actor_key, version, state) VALUES ($1, $2, $3, $4, $5)");
    EXPECT_EQ(pg.delete_, "DELETE FROM tavox_records WHERE id = $1 AND version <= $2");
}

TEST(Dialects, ChosenByTheExactBackendName) {
    EXPECT_EQ(dialect("PostgreSQL"), Dialect::postgres);
    EXPECT_EQ(dialect("MySQL"), Dialect::mysql);
    EXPECT_EQ(dialect("SQLite"), Dialect::sqlite);
    // The match is exact, case included, so "postgresql" is refused. "MariaDB" is refused too:
    // such a server has to be known by the name "MySQL". An empty name leaves the message
    // beginning with a space.
    for (auto name : {"MariaDB", "postgresql", "Oracle", ""}) {
        auto got = dialect(name);
        ASSERT_FALSE(got) << name;
        EXPECT_EQ(got.error().kind, tavox::store::client::Kind::configuration);
        EXPECT_EQ(got.error().describe(), std::string(name) + " is not a database tavox keeps records in");
    }
}

// In each dialect `state` alone may be NULL, since a deletion keeps its row without a state, and
// IF NOT EXISTS lets a store open again over its table.
TEST(Dialects, TableTexts) {
    EXPECT_EQ(table(Dialect::postgres),
              "CREATE TABLE IF NOT EXISTS tavox_records (\n"
              "    id BYTEA PRIMARY KEY, actor TEXT NOT NULL, actor_key TEXT NOT NULL, version BYTEA NOT NULL, "
              "state BYTEA\n"
              ")");
    // MySQL cannot index a whole BLOB, so the id is BINARY(32), the exact size of a 256-bit
    // digest. LONGTEXT holds names and keys beyond the 65,535 bytes of TEXT.
    EXPECT_EQ(table(Dialect::mysql),
              "CREATE TABLE IF NOT EXISTS tavox_records (\n"
              "    id BINARY(32) PRIMARY KEY, actor LONGTEXT NOT NULL, actor_key LONGTEXT NOT NULL, version BLOB "
              "NOT NULL,\n"
              "    state LONGBLOB\n"
              ") CHARACTER SET utf8mb4");
    EXPECT_EQ(table(Dialect::sqlite),
              "CREATE TABLE IF NOT EXISTS tavox_records (\n"
              "    id BLOB PRIMARY KEY, actor TEXT NOT NULL, actor_key TEXT NOT NULL, version BLOB NOT NULL, "
              "state BLOB\n"
              ") WITHOUT ROWID");
    // The condition is false for every row, so the probe reads no records, yet it still fails when
    // the table or its id column is missing.
    EXPECT_EQ(probe, "SELECT id FROM tavox_records WHERE 1 = 0");
    EXPECT_EQ(wal, "PRAGMA journal_mode = WAL");
}
