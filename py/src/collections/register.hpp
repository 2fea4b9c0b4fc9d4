// A durable register: one optional byte string in the field "value".
// (The namespace has a trailing underscore: `register` is a C++ keyword.)
#pragma once

#include "collections/mod.hpp"

namespace tavox::py::collections::register_ {

// Get, Put {"value"}, GetAndSet {"value"} and CompareAndSet {"expected",
// "value"}; each answers its "reply_to".
class Register final : public Native {
public:
    std::string_view name() const override { return "Register"; }
    Fields initial() const override;
    std::optional<Turn> turn(const Fields& state, const Input& input, double now) const override;
};

// The whole state map holding `value`: {"value": bin or nil}.
Fields saved(std::optional<ByteView> value);

}  // namespace tavox::py::collections::register_
