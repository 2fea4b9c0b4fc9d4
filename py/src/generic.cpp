/*
 * Turns a subscript such as `X[int, str]` into a `types.GenericAlias`: `subscript` makes a list of
 * the item or items, and `aliased` joins that list to the class as a tuple.
 */
#include "generic.hpp"

namespace tavox::py::generic {

std::vector<nb::object> subscript(nb::handle item) {
    std::vector<nb::object> out;
    if (PyTuple_Check(item.ptr())) {
        for (nb::handle e : nb::borrow<nb::tuple>(item)) out.push_back(nb::borrow(e));
    } else {
        out.push_back(nb::borrow(item));
    }
    return out;
}

nb::object aliased(nb::handle cls, const std::vector<nb::object>& args) {
    nb::object alias = nb::module_::import_("types").attr("GenericAlias");
    nb::list items;
    for (const auto& a : args) items.append(a);
    return alias(cls, nb::tuple(items));
}

}  // namespace tavox::py::generic
