// Where tells and starts went: kept for two generations, nothing more.
#include <gtest/gtest.h>

#include "tavox/node/routing/sent.hpp"

using tavox::node::routing::sent::NodeId;
using tavox::node::routing::sent::Sent;

TEST(Sent, RemembersForTwoGenerations) {
    NodeId a{"127.0.0.1:1", {}}, b{"127.0.0.1:1", {}}, none{std::nullopt, {}};
    b.incarnation.fill(1);
    Sent sent(2);
    sent.note("t", "k", a);
    EXPECT_TRUE(sent.went("t", "k", a));
    EXPECT_FALSE(sent.went("t", "k", b));     // same address, another node
    EXPECT_FALSE(sent.went("t", "k", none));  // no address is not an empty one
    EXPECT_FALSE(sent.went("t", "kx", a));
    EXPECT_FALSE(sent.went("tk", "", a));     // parts do not run together
    sent.note("t", "1", a);
    sent.note("t", "2", a);  // a new generation: the first is still there
    EXPECT_TRUE(sent.went("t", "k", a));
    sent.note("t", "3", a);
    sent.note("t", "4", a);  // and now it is gone
    EXPECT_FALSE(sent.went("t", "k", a));
    EXPECT_LE(sent.size(), 4u);
}
