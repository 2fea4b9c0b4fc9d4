// The events a leave reports for the keys it still owes.
#include <gtest/gtest.h>

#include "tavox/node/events.hpp"

namespace ev = tavox::node::events;
using tavox::core::node::Entity;

TEST(Abandoned, OneEventPerTypeInTypeOrderKeysAsGiven) {
    // The "b" entry comes first, so output left in input order would fail; the two "a" entries
    // must merge into one event.
    std::vector<Entity> owed{{"b", "k9"}, {"a", "k1"}, {"a", "k2"}};
    std::vector<ev::Event> expected{ev::Abandoned{"a", {"k1", "k2"}}, ev::Abandoned{"b", {"k9"}}};
    EXPECT_EQ(ev::abandoned(owed), expected);
    // Owing nothing yields no event at all, not one with an empty key list.
    EXPECT_TRUE(ev::abandoned({}).empty());
}

TEST(Names, AsObserversSeeThem) {
    EXPECT_EQ(ev::name(ev::Operation::write), "write");
    EXPECT_EQ(ev::name(ev::Operation::activate), "activate");
    EXPECT_EQ(ev::name(ev::Direction::in), "in");
    EXPECT_EQ(ev::name(ev::Direction::out), "out");
    using K = ev::Failure::Kind;
    EXPECT_EQ(tavox::node::replication::service::name(K::unavailable), "unavailable");
    EXPECT_EQ(tavox::node::replication::service::name(K::fenced), "fenced");
    EXPECT_EQ(tavox::node::replication::service::name(K::too_large), "too_large");
    // Pins the number as well as the name: inserting an implicitly numbered kind before this one
    // fails here.
    EXPECT_EQ(int(K::too_large), 2);
}
