// The store requests of replication: loads of durable types, saves at once
// or merged over a delay, and what the host's answers continue.
#include <gtest/gtest.h>

#include "rig.hpp"

using namespace tavox::test::replication_service;

namespace {

const Entity key{"a", "k"};
const own::Durable every_write = own::EveryWrite{};
// The tests that use it count on one second: a record written at 0 ms is still unsaved at 999 ms
// and saved at 1000 ms.
const own::Durable delayed = nanoseconds(seconds(1));

// Node 0 activates the key of a durable type, the store holding nothing.
std::uint64_t activate(Rig& r, const own::Durable& durable) {
    // Call it with `r.stores` empty, since the load must be the one request found there. The first
    // pump carries the round that ends in the load, the empty answer lets the activation go on,
    // and the second pump carries what follows, after which the ticket is ready. Clearing the list
    // lets tests index their own saves from 0, but request ids go on counting, so the load has
    // used up id 1.
    Slot<svc::Taken> s;
    r.at(0).activate("a", "k", PageMap{}, r.around(own::Level::majority, durable), s.answer(), r.now);
    r.pump();
    EXPECT_EQ(r.stores.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<tavox::core::store::Storage::Load>(r.stores.back().storage));
    r.at(0).stored(r.stores.back().id, svc::Carried{std::nullopt});
    r.pump();
    EXPECT_TRUE(s.answered() && s.value());
    r.stores.clear();
    return s.answered() && s.value() && *s.value() ? (*s.value())->ticket : 0;
}

// Carries the write to the replicas but never answers the store. With `delayed` the slot is
// normally answered on return; with `every_write` it waits until the test calls `stored`. The
// returned slot shares its state with the answer given to the service, so it still sees a reply
// that comes later.
Slot<svc::Done> commit(Rig& r, std::uint64_t n, std::string value, bool active = true,
                       const own::Durable& durable = delayed) {
    Slot<svc::Done> s;
    r.at(0).commit(key, n, {{"x", text(value)}}, active, r.around(own::Level::majority, durable), s.answer(), r.now);
    r.pump();
    return s;
}

// Throws `std::bad_variant_access` when the request is a load, so a wrong kind of request fails
// the test. The reference points into `s` and lasts only as long as that entry of `r.stores`.
const Stored& saved(const svc::Storing& s) { return std::get<tavox::core::store::Storage::Save>(s.storage).stored; }

}  // namespace

TEST(ReplicationStore, EveryWriteAnswersOnlyOnceTheStoreKeptIt) {
    Rig r;
    auto n = activate(r, every_write);
    EXPECT_EQ(r.at(0).operations(), 0u);
    auto ok = commit(r, n, "1", true, every_write);
    // The pump inside `commit` has already brought the replicas' confirmations, so only the
    // store's answer is still awaited.
    EXPECT_FALSE(ok.answered());
    ASSERT_EQ(r.stores.size(), 1u);
    EXPECT_EQ(r.stores[0].id, 2u);  // after the load
    EXPECT_EQ(saved(r.stores[0]).pages, (PageMap{{"x", text("1")}}));
    r.at(0).stored(r.stores[0].id, svc::Carried{std::nullopt});
    EXPECT_TRUE(ok.answered() && ok.value());

    auto bad = commit(r, n, "2", true, every_write);
    r.at(0).stored(r.stores.back().id, std::unexpected(std::string("disk full")));
    ASSERT_TRUE(bad.answered() && !bad.value());
    EXPECT_EQ(bad.value().error().message,
              "a/k: the replicas confirmed the write and the store did not keep it: disk full");
    EXPECT_EQ(r.at(0).writes()->writes_failed, 1u);
    // The replicas hold it all the same.
    EXPECT_EQ(r.at(1).replica().entry("a", "k")->pages.at("x"), text("2"));
}

TEST(ReplicationStore, AStoreThatAnswersAfterTheDeadline) {
    Rig r;
    auto n = activate(r, every_write);
    auto late = commit(r, n, "1", true, every_write);
    r.advance(seconds(5));
    // The replicas confirmed at once, so the five seconds ran out on the store alone, and the
    // message names the store instead of the replicas.
    ASSERT_TRUE(late.answered() && !late.value());
    EXPECT_EQ(late.value().error().message, "a/k: the store did not answer in time");
    r.events.clear();
    // A later success changes nothing; a later error is reported once.
    auto id = r.stores.back().id;
    r.at(0).stored(id, svc::Carried{std::nullopt});
    auto again = commit(r, n, "2", true, every_write);
    r.advance(seconds(5));
    // Drops the event of the deadline failure, so that the count below sees only what the late
    // error reports.
    r.events.clear();
    r.at(0).stored(r.stores.back().id, std::unexpected(std::string("gone")));
    // `stored` leaves its event inside the service; the pump moves it into `r.events`.
    r.pump();
    auto failed = r.of<events::WriteFailed>();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].failure.message, "a/k: the store did not keep a confirmed write: gone");
}

// The delay runs from the first unsaved write, and later writes replace the record without moving
// its time: written at 0, 300 and 600 ms, the key is saved once at 1000 ms, with the value "3".
TEST(ReplicationStore, ADelayedTypeSavesTheLatestRecordOncePerDelay) {
    Rig r;
    auto n = activate(r, delayed);
    const Instant start = r.now;
    for (auto [at, value] : {std::pair{0, "1"}, std::pair{300, "2"}, std::pair{600, "3"}}) {
        // Turns a time counted from `start` into the step still to go, here 0, 300 and 300 ms.
        r.advance(start + milliseconds(at) - r.now);
        auto s = commit(r, n, value);
        EXPECT_TRUE(s.answered() && s.value());
    }
    EXPECT_TRUE(r.stores.empty());
    r.advance(start + milliseconds(999) - r.now);
    EXPECT_TRUE(r.stores.empty());
    r.advance(milliseconds(1));
    ASSERT_EQ(r.stores.size(), 1u);
    EXPECT_EQ(saved(r.stores[0]).pages, (PageMap{{"x", text("3")}}));
    EXPECT_EQ(r.stores[0].limit, seconds(5));
}

// The write of "1" would be saved at 1 s. The ending write or deletion at 500 ms goes to the store
// straight away and takes its place, so running on to 3.5 s brings no second save.
TEST(ReplicationStore, EndingWritesAndDeletionsAreSavedAtOnce) {
    for (bool deletion : {false, true}) {
        Rig r;
        auto n = activate(r, delayed);
        commit(r, n, "1");
        r.advance(milliseconds(500));
        if (deletion) {
            Slot<svc::Done> s;
            r.at(0).delete_(key, n, true, r.around(own::Level::majority, delayed), s.answer(), r.now);
            r.pump();
        } else {
            commit(r, n, "2", false);
        }
        ASSERT_EQ(r.stores.size(), 1u) << deletion;
        // A deletion is saved as a record without pages, an ending write as one with them.
        EXPECT_EQ(saved(r.stores[0]).pages.has_value(), !deletion);
        r.advance(seconds(3));
        EXPECT_EQ(r.stores.size(), 1u) << "the pending record is never saved";
    }
}

TEST(ReplicationStore, AFailedDelayedSaveIsPutBackWhileTheKeyIsHeld) {
    Rig r;
    auto n = activate(r, delayed);
    commit(r, n, "1");
    r.advance(seconds(1));
    ASSERT_EQ(r.stores.size(), 1u);
    auto first = r.stores[0];
    r.at(0).stored(first.id, std::unexpected(std::string("busy")));
    r.pump();
    EXPECT_EQ(r.of<events::WriteFailed>().size(), 1u);
    // The failed record waits a whole delay again: it was first saved at 1 s and is asked for once
    // more at 2 s.
    r.advance(seconds(1));
    ASSERT_EQ(r.stores.size(), 2u);
    EXPECT_EQ(saved(r.stores[1]).pages, (PageMap{{"x", text("1")}}));

    // A newer pending record stays in place of the failed one.
    commit(r, n, "2");
    // The save of "1" fails while "2" is already pending. Putting "1" back over it would store an
    // older state than the replicas confirmed.
    r.at(0).stored(r.stores[1].id, std::unexpected(std::string("busy")));
    r.advance(seconds(1));
    ASSERT_EQ(r.stores.size(), 3u);
    EXPECT_EQ(saved(r.stores[2]).pages, (PageMap{{"x", text("2")}}));

    // After the release a failure is only reported, and a pending save is never made.
    commit(r, n, "3");
    r.at(0).forget(key, n);
    r.at(0).stored(r.stores[2].id, std::unexpected(std::string("busy")));
    r.advance(seconds(3));
    EXPECT_EQ(r.stores.size(), 3u);
}

TEST(ReplicationStore, LoadsAndTheirAnswers) {
    Rig r;
    // A host without a store.
    Slot<svc::Taken> none;
    r.at(0).activate("a", "k", PageMap{}, r.around(own::Level::majority, every_write), none.answer(), r.now);
    r.pump();
    ASSERT_EQ(r.stores.size(), 1u);
    EXPECT_EQ(r.stores[0].id, 1u);
    EXPECT_EQ(r.stores[0].limit, seconds(5));
    r.at(0).stored(1, std::unexpected(std::string(
                          "this system has no store, which a durable type needs: pass store= to its ActorSystem")));
    ASSERT_TRUE(none.answered() && !none.value());
    EXPECT_EQ(none.value().error().message,
              "a/k: the store could not be read: this system has no store, which a durable type needs: pass store= "
              "to its ActorSystem");
    // The caller was answered inside `stored`, but the failure event reaches `r.events` only
    // through a pump.
    r.pump();
    EXPECT_EQ(r.of<events::WriteFailed>().back().operation, events::Operation::activate);

    // A load answered after the activation ran again is ignored; the new round asks again.
    r.stores.clear();
    Slot<svc::Taken> s;
    r.at(0).activate("a", "k", PageMap{}, r.around(own::Level::majority, every_write), s.answer(), r.now);
    r.pump();
    ASSERT_EQ(r.stores.size(), 1u);
    // Starts the round over by hand while the first load is unanswered, which leaves two requests
    // with different ids; only the newer one may continue the activation.
    r.at(0).again(key, r.around(own::Level::majority, every_write));
    r.pump();
    ASSERT_EQ(r.stores.size(), 2u);
    r.at(0).stored(r.stores[0].id, std::unexpected(std::string("old")));
    EXPECT_FALSE(s.answered());
    Stored record{PageMap{{"x", text("stored")}}, msg::Stamp{{0, r.ids[2]}, 9}};
    r.at(0).stored(r.stores[1].id, svc::Carried{record});
    // The loaded record still has to go through the replicas before the caller is answered. Its
    // pages then stand in place of the empty initial state passed to `activate`.
    r.pump();
    ASSERT_TRUE(s.answered() && s.value() && *s.value());
    EXPECT_EQ((*s.value())->pages, (PageMap{{"x", text("stored")}}));
}

// A load's limit is the time left until the activation's deadline, and never less than zero: with
// 5 s allowed and 6 s gone it is 0, not minus 1 s.
TEST(ReplicationStore, ALoadMadeAfterTheDeadlineHasNoTime) {
    Rig r;
    r.receiving = {0, 1, 2};
    Slot<svc::Taken> s;
    r.at(0).activate("a", "k", PageMap{}, r.around(own::Level::majority, every_write), s.answer(), r.now);
    r.pump();
    // Moves the clock directly, because `advance` would run the deadline pass at 5 s and fail the
    // activation before it could ask for the load.
    r.now += seconds(6);
    r.receiving.clear();
    r.at(0).again(key, r.around(own::Level::majority, every_write));
    r.pump();
    ASSERT_EQ(r.stores.size(), 1u);
    EXPECT_EQ(r.stores[0].limit, nanoseconds(0));
}
