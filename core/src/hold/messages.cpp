/*
 * Gives the kind of a hold message as text, as a view of a string literal that stays valid for the
 * whole run.
 */
#include "tavox/core/hold/messages.hpp"

#include "tavox/core/overload.hpp"

namespace tavox::core::hold {

std::string_view kind_of(const Message& message) {
    // The visitor picks the case by the type the variant holds.
    return std::visit(overload::Overload{
                          [](const Hold&) { return std::string_view("Hold"); },
                          [](const Held&) { return std::string_view("Held"); },
                          [](const Released&) { return std::string_view("Released"); },
                          [](const Holding&) { return std::string_view("Holding"); },
                      },
                      message);
}

}  // namespace tavox::core::hold
