/*
 * Checks three message helpers on hand-built values: who a message counts as coming from, whether
 * a round or version in it has reached the limit, and what a deleted key's state looks like.
 */
#include "tavox/core/replication/messages.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace msg = tavox::core::replication::messages;
using tavox::core::node::NodeId;

namespace {

NodeId id(std::optional<std::string> address, std::uint8_t fill) {
    NodeId n;
    n.address = std::move(address);
    n.incarnation.fill(fill);
    return n;
}

constexpr auto top = msg::round_limit;

}  // namespace

TEST(ReplicationMessages, SenderAndTop) {
    auto owner = id("o:1", 1), other = id("x:1", 2);
    msg::Stamp s{{1, owner}, 1};
    EXPECT_EQ(msg::sender_of(msg::Prepare{"a", "k", {1, owner}}), owner);
    EXPECT_EQ(msg::sender_of(msg::Accept{"a", "k", s, {}, 0, true, {}, {}}), owner);
    EXPECT_EQ(msg::sender_of(msg::FetchPages{"a", "k", {1, owner}, {}, 0}), owner);
    // The stamp still carries the owner's epoch, so the sender must come from the message's own
    // last field.
    EXPECT_EQ(msg::sender_of(msg::Bury{"a", "k", s, other}), other);

    EXPECT_FALSE(msg::at_top(msg::Request{msg::Prepare{"a", "k", {top - 1, owner}}}));
    EXPECT_TRUE(msg::at_top(msg::Request{msg::Prepare{"a", "k", {top, owner}}}));
    EXPECT_TRUE(msg::at_top(msg::Request{msg::Accept{"a", "k", {{1, owner}, top}, {}, 0, true, {}, {}}}));
    // Stamp s is low in both round and version; the base's round alone puts the message at the
    // top.
    EXPECT_TRUE(msg::at_top(msg::Request{msg::Accept{"a", "k", s, msg::Stamp{{top, owner}, 0}, 0, true, {}, {}}}));
    // One limit for both sides: what a replica refuses is exactly what an
    // owner no longer takes, so nothing a replica promised is beyond an owner.
    EXPECT_FALSE(msg::at_top(msg::Reply{msg::Rejected{"a", "k", other, {top - 1, other}}}));
    EXPECT_TRUE(msg::at_top(msg::Reply{msg::Rejected{"a", "k", other, {top, other}}}));
    // The promised epoch is only round 1; the version of the already accepted stamp reaches the
    // limit.
    EXPECT_TRUE(msg::at_top(
        msg::Reply{msg::Promise{"a", "k", {1, owner}, other, msg::Stamp{{1, other}, top}, {}, {}, false}}));
    // Values past the limit count too, so an equality test would not do.
    EXPECT_TRUE(msg::at_top(msg::Request{msg::Prepare{"a", "k", {top + 1000, owner}}}));
    EXPECT_FALSE(msg::at_top(msg::Reply{msg::Accepted{"a", "k", s, other, false}}));
    EXPECT_TRUE(msg::at_top(msg::Copy{"k", {}, msg::Epoch{top, other}, {}, 0, true}));
}

TEST(ReplicationMessages, Tombstone) {
    auto t = msg::tombstone();
    // Stops the test on an empty map, where reading begin() below would be undefined.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(msg::holds(t, "@deleted"));
    EXPECT_TRUE(t.begin()->second.empty());
}
