/*
 * Builds small schema trees by hand, as lists of nodes that refer to each other by index, and
 * checks what `ir::Tree::new_` makes of them: links replaced by their targets, the root and
 * message root, and one mask per node. A mask has a bit for each kind of value a node takes, such
 * as nil 0x01, bool 0x02, int 0x04, float 0x08 and str 0x10, so several kinds are ORed together.
 * The last test checks how error messages gain their path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavox/core/schema/error.hpp"
#include "tavox/core/schema/ir.hpp"

namespace {

using namespace tavox::core::schema;
using ir::Node;
using ir::ValueKind;
namespace kind = ir::kind;

Node native(ValueKind k) { return kind::Native{k}; }

TEST(SchemaTree, LinksResolveToWhatTheyStandFor) {
    auto tree = ir::Tree::new_({kind::Link{1}, native(ValueKind::Str)}, 0);
    ASSERT_TRUE(tree);
    // Root 0 was a link to node 1, so the root itself moves to 1. The link stays in the list,
    // which keeps the other indices valid, and its own mask is 0.
    EXPECT_EQ(tree->root, 1u);
    EXPECT_EQ(tree->message, 1u);
    EXPECT_EQ(tree->masks, (std::vector<std::uint8_t>{0, 0x10}));
}

TEST(SchemaTree, IntNodesAlsoTakeBooleansTheyWrite) {
    auto tree = ir::Tree::new_({native(ValueKind::Int), native(ValueKind::Bool), native(ValueKind::Float)}, 0);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->masks, (std::vector<std::uint8_t>{0x06, 0x02, 0x08}));
}

TEST(SchemaTree, LinkCyclesAreRefused) {
    // The third list has a plain root and a cycle between nodes 1 and 2 that the root does not
    // reach; it is refused as well.
    for (auto nodes : {std::vector<Node>{kind::Link{1}, kind::Link{0}}, std::vector<Node>{kind::Link{0}},
                       std::vector<Node>{native(ValueKind::Nil), kind::Link{2}, kind::Link{1}}}) {
        auto tree = ir::Tree::new_(std::move(nodes), 0);
        ASSERT_FALSE(tree);
        EXPECT_EQ(tree.error().message, "a recursive type refers to itself outside of a container or dataclass");
    }
}

TEST(SchemaTree, DataclassRootGetsATaggedMessageRoot) {
    kind::Dataclass d;
    d.name = "P";
    d.fields = {{"x", 2, true}, {"y", 1, false}};
    d.class_ = 7;
    auto tree = ir::Tree::new_({d, native(ValueKind::Str), kind::Link{1}}, 0);
    ASSERT_TRUE(tree);
    ASSERT_EQ(tree->nodes.size(), 4u);
    EXPECT_EQ(tree->root, 0u);
    // The tagged copy is appended as node 3, after the three given nodes, so no existing index
    // shifts and the root stays the plain dataclass.
    EXPECT_EQ(tree->message, 3u);
    auto* tagged = std::get_if<kind::Tagged>(&tree->nodes[3]);
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->name, "P");
    EXPECT_EQ(tagged->class_, 7u);
    // The link inside the field was resolved before the copy was made.
    EXPECT_EQ(tagged->fields, (std::vector<ir::Field>{{"x", 1, true}, {"y", 1, false}}));
    EXPECT_EQ(tree->masks[0], 0x80);
    EXPECT_EQ(tree->masks[3], 0x40);
}

TEST(SchemaTree, UnionMasks) {
    auto plain = ir::Tree::new_({kind::Union{{1, 2}, {}}, native(ValueKind::Nil), native(ValueKind::Str)}, 0);
    ASSERT_TRUE(plain);
    // Nil 0x01 and str 0x10 give 0x11.
    EXPECT_EQ(plain->masks[0], 0x11);

    kind::Dataclass d;
    d.name = "D";
    auto with_class = ir::Tree::new_(
        {kind::Union{{1, 2}, {{"D", 3}}}, native(ValueKind::Nil), native(ValueKind::Str), d}, 0);
    ASSERT_TRUE(with_class);
    // The class alternative adds 0x40, the mask of a tagged record, and not the 0x80 of a bare
    // dataclass: 0x01 | 0x10 | 0x40.
    EXPECT_EQ(with_class->masks[0], 0x51);
    // A union root already serves as the message root, so the two stay the same node.
    EXPECT_EQ(with_class->message, 0u);
}

TEST(SchemaTree, MutuallyRecursiveUnionsShareTheirKinds) {
    // U1 = int | U2, U2 = str | U1, each reached through a link.
    std::vector<Node> nodes{kind::Union{{1, 3}, {}}, native(ValueKind::Int), kind::Union{{4, 5}, {}},
                            kind::Link{2},           native(ValueKind::Str), kind::Link{0}};
    auto tree = ir::Tree::new_(std::move(nodes), 0);
    ASSERT_TRUE(tree);
    // Int (with the bool an int node writes) and Str.
    EXPECT_EQ(tree->masks[0], 0x16);
    // Both unions need the full set, 0x02 | 0x04 | 0x10, although each reaches half of it through
    // the other.
    EXPECT_EQ(tree->masks[2], 0x16);
    auto& u1 = std::get<kind::Union>(tree->nodes[0]);
    // Alternative 3 was the link to node 2 and now names node 2 directly.
    EXPECT_EQ(u1.alternatives, (std::vector<ir::Index>{1, 2}));
}

TEST(SchemaTree, LiteralMasks) {
    auto tree = ir::Tree::new_(
        {kind::Literal{{ir::Literal{true}, ir::Literal{std::int64_t(3)}, ir::Literal{std::string("a")}}},
         kind::Literal{}},
        0);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->masks[0], 0x16);
    // A literal without values accepts nothing, so no bit is set.
    EXPECT_EQ(tree->masks[1], 0);
}

TEST(SchemaTree, KindMasksOfEveryLeaf) {
    std::vector<Node> nodes{kind::Never{},  kind::DateTime{}, kind::Date{},   kind::Time{},
                            kind::TimeDelta{}, kind::Decimal{}, kind::Uuid{}, kind::Path{0},
                            kind::Enum{},   kind::Opaque{},   kind::Items{},  kind::Tuple{},
                            kind::Mapping{}, kind::Ref{0}};
    auto tree = ir::Tree::new_(std::move(nodes), 0);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->masks, (std::vector<std::uint8_t>{0, 0x40, 0x04, 0x40, 0x04, 0x10, 0x20, 0x10, 0x10, 0x20,
                                                      0x40, 0x40, 0x40, 0x40}));
}

TEST(SchemaErrors, PathsAndWrapping) {
    std::vector<std::string> path{"Point", "x"};
    EXPECT_EQ(error::SchemaError::at(path, "m").message, "Point.x: m");
    // An empty path adds no prefix, not even the colon.
    EXPECT_EQ(error::SchemaError::at({}, "m").message, "m");
    auto inner = error::SchemaError::under(error::SchemaError("m"), "Point");
    EXPECT_EQ(inner.message, "Point: m");
    // Each wrap puts its name in front, so the outermost name comes first.
    EXPECT_EQ(error::SchemaError::under(inner, "Outer").message, "Outer: Point: m");
    EXPECT_EQ(error::SchemaError::mismatch("int", "str").message, "expected int, got str");
    EXPECT_EQ(error::SchemaError(msgpack::Malformed::end()).message, "the payload ends in the middle of a value");
}

}  // namespace
