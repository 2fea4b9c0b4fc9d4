#include "tavox/store/client/error.hpp"

namespace tavox::store::client {

std::string Error::describe() const {
    if (code.empty()) return message;
    return message + " (" + code + ")";
}

}  // namespace tavox::store::client
