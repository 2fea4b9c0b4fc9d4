/*
 * Maps a failure kind to fixed text; a value outside the three cases falls back to "unavailable"
 * as well.
 */
#include "tavox/node/replication/service/failure.hpp"

namespace tavox::node::replication::service {

std::string_view name(Failure::Kind kind) {
    switch (kind) {
        case Failure::Kind::unavailable: return "unavailable";
        case Failure::Kind::fenced: return "fenced";
        case Failure::Kind::too_large: return "too_large";
    }
    return "unavailable";
}

}  // namespace tavox::node::replication::service
