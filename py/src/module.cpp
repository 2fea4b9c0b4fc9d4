// The extension module _tavox: every class and function Python sees.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_tavox, m) {
    m.doc() = "tavox native core";
}
