// Values read through compiled rich schemas come from peers and stores:
// whatever the bytes, a read gives a value or raises a Python error, and
// never crashes. The extension module is linked into this target and the
// package is imported from the source tree (TAVOX_PACKAGE_DIR); the first
// input byte picks the schema, the rest is what it reads.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" PyObject* PyInit__tavox(void);

// Python keeps objects for its whole life on purpose; they are not leaks of
// the reader.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

constexpr const char* setup = R"(
import sys
sys.path.insert(0, PACKAGE_DIR)
import dataclasses, datetime as dt, decimal, enum, pathlib, typing, uuid
from collections.abc import Mapping
from tavox import ActorSystem, Ref

class Color(enum.Enum):
    RED = 1
    BLUE = 2

@dataclasses.dataclass(frozen=True)
class Leaf:
    n: int
    s: str = ""

@dataclasses.dataclass(frozen=True)
class Other:
    f: float
    b: bytes = b""

@dataclasses.dataclass(frozen=True)
class Rich:
    i: int
    f: float
    s: str
    b: bytes
    flag: bool
    none: None
    opt: typing.Optional[int]
    items: tuple[Leaf, ...]
    pair: tuple[int, str]
    many: tuple[int, ...]
    set_: frozenset[str]
    table: Mapping[str, int]
    mapping: Mapping[int, Leaf]
    when: dt.datetime
    day: dt.date
    clock: dt.time
    span: dt.timedelta
    money: decimal.Decimal
    ident: uuid.UUID
    path: pathlib.PurePosixPath
    color: Color
    lit: typing.Literal[1, "a", True]
    either: int | str | None
    tagged: Leaf | Other | None
    ref: Ref[Leaf]
    nested: Mapping[str, tuple[tuple[int, Leaf | Other], ...]]


system = ActorSystem()
schemas = [system._schema(a) for a in (Rich, Leaf | Other, Mapping[str, Rich], tuple[Rich, ...])]
)";

PyObject* schemas = nullptr;
PyObject* decode = nullptr;

void fail(const char* what) {
    PyErr_Print();
    std::fprintf(stderr, "fuzz_schema: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (PyImport_AppendInittab("tavox._tavox", PyInit__tavox) != 0) fail("the module is not registered");
    PyPreConfig pre;
    PyPreConfig_InitIsolatedConfig(&pre);
    // Every object on the system allocator, where the address sanitizer sees it.
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    if (PyStatus_Exception(Py_PreInitialize(&pre))) fail("Python does not start");
    Py_Initialize();
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* dir = PyUnicode_FromString(TAVOX_PACKAGE_DIR);
    PyDict_SetItemString(globals, "PACKAGE_DIR", dir);
    Py_DECREF(dir);
    PyObject* ran = PyRun_String(setup, Py_file_input, globals, globals);
    if (!ran) fail("the schemas do not compile");
    Py_DECREF(ran);
    schemas = PyDict_GetItemString(globals, "schemas");
    decode = PyObject_GetAttrString(PyDict_GetItemString(globals, "system"), "_decode");
    if (!schemas || !decode) fail("the setup made no schemas");
    Py_INCREF(schemas);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    PyObject* schema = PyList_GetItem(schemas, Py_ssize_t(data[0] % PyList_Size(schemas)));
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data + 1), Py_ssize_t(size - 1));
    PyObject* value = PyObject_CallFunctionObjArgs(decode, schema, bytes, nullptr);
    Py_DECREF(bytes);
    if (value) {
        // A value read must be whole enough to be shown.
        PyObject* shown = PyObject_Repr(value);
        Py_XDECREF(shown);
        Py_DECREF(value);
    }
    // Any Python exception is a refusal, which is fine; a crash is not.
    PyErr_Clear();
    return 0;
}
