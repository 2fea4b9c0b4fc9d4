#include "tavox/store/client/connection.hpp"

namespace tavox::store::client {

asio::awaitable<Result<std::uint64_t>> Connection::execute(std::string_view text) {
    auto done = co_await statement(text, {}, false, false);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return done->affected;
}

asio::awaitable<Result<std::uint64_t>> Connection::run(std::string_view text, std::span<const Param> params) {
    auto done = co_await statement(text, params, false, true);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return done->affected;
}

asio::awaitable<Result<std::optional<Row>>> Connection::fetch_optional(std::string_view text,
                                                                      std::span<const Param> params) {
    auto done = co_await statement(text, params, true, true);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::move(done->row);
}

}  // namespace tavox::store::client
