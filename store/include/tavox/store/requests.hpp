// A node's store requests on the record store: the load, save or forget of
// one key that the node hands its host, answered as the node takes it (the
// record read, nothing, or the failure's text). Without Python: the node
// task's host runs them on the store's threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <tavox/core/store.hpp>

#include "tavox/store/store.hpp"

namespace tavox::store::requests {

// The operation on the key's record, for as long as it takes.
asio::awaitable<core::store::Carried> carried(std::shared_ptr<Sql> store, core::store::Storage operation,
                                              std::string actor, std::string key);

// The same under a time limit, past which it answers the failure
// "it did not answer within N s".
asio::awaitable<core::store::Carried> within(std::shared_ptr<Sql> store, core::store::Storage operation,
                                             std::string actor, std::string key, std::chrono::nanoseconds limit);

}  // namespace tavox::store::requests
