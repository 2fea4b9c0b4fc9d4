/*
 * Makes the module's exception classes on demand and turns C++ exceptions and schema failures into
 * Python errors. An accessor passes its own static slot to `created`, so the first call makes the
 * class and later calls return the same pointer. `add` brings all of them into being while the
 * module loads, which spares later error paths the creation. `restore` and `set` leave the error
 * in the interpreter's indicator for the caller to return on, while `raise` also throws it as
 * `nb::python_error`. The slots have no lock of their own, so callers must hold the interpreter
 * lock.
 */
#include "errors.hpp"

#include <cstdlib>

namespace tavox::py::errors {

namespace {

// Created once, on first use, and kept for the life of the process.
PyObject* created(PyObject*& slot, const char* name, const char* doc, PyObject* base) {
    // The slot is a reference to the caller's static, so the assignment below is what later calls
    // find. After a failure it is still null and the next call tries again.
    if (!slot) {
        slot = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
        if (!slot) throw nb::python_error();
    }
    // A borrowed pointer: the one reference stays in the slot, so callers must not release it.
    return slot;
}

PyObject* schema_error_ = nullptr;
PyObject* not_started_ = nullptr;
PyObject* unknown_actor_ = nullptr;
PyObject* mailbox_full_ = nullptr;
PyObject* unavailable_ = nullptr;
PyObject* refused_ = nullptr;
PyObject* message_too_large_ = nullptr;
PyObject* reentrancy_error_ = nullptr;
PyObject* actor_failed_ = nullptr;
PyObject* fencing_ = nullptr;

}  // namespace

PyObject* schema_error() {
    // Based on TypeError, so an `except TypeError` in user code catches it too.
    return created(schema_error_, "_tavox.SchemaError",
                   "A state or message type cannot be serialized. The message names the path of the field.",
                   PyExc_TypeError);
}
PyObject* not_started() {
    return created(not_started_, "_tavox.NotStarted",
                   "`ask` to a key that does not exist, of a type without a default `initial`.", PyExc_Exception);
}
PyObject* actor_failed() {
    return created(actor_failed_, "_tavox.ActorFailed",
                   "The body raised while processing the message of an `ask`.\n\nThe exception may have happened "
                   "on another node, so only its class name and text are kept.",
                   PyExc_Exception);
}
PyObject* unknown_actor() {
    return created(unknown_actor_, "_tavox.UnknownActor",
                   "The node that owns the key does not have the actor type: it runs a version of the code without "
                   "it.\n\nMembers of a cluster run the same code, so this lasts as long as a deploy that brings the "
                   "type in.",
                   PyExc_Exception);
}
PyObject* fencing() {
    return created(fencing_, "_tavox.Fencing",
                   "Another owner took the key. It never reaches the body: the activation ends on it.",
                   PyExc_Exception);
}
PyObject* mailbox_full() {
    return created(mailbox_full_, "_tavox.MailboxFull",
                   "`ask` to an activation whose bounded mailbox is full, of a type that refuses "
                   "(`on_full=\"refuse\"`).",
                   PyExc_Exception);
}
PyObject* unavailable() {
    return created(unavailable_, "_tavox.Unavailable",
                   "The owner is unreachable, replicas are insufficient, or the owner is changing.\n\nThe message "
                   "may or may not have been processed.",
                   PyExc_Exception);
}
PyObject* refused() {
    return created(refused_, "_tavox.Refused",
                   "The node or client could not join the cluster: different cluster name, limits, or protocol "
                   "version.",
                   PyExc_Exception);
}
PyObject* message_too_large() {
    return created(message_too_large_, "_tavox.MessageTooLarge",
                   "A message, an initial state or an answer is larger than `Limits.message`, the most one message "
                   "between two nodes carries.\n\nNothing of it was sent. It is refused wherever the key is, on the "
                   "node that owns it too. A write of a state (`state.set`, `state.update`, `become`) raises it when "
                   "a field has a name that leaves no room in a message for its data; a larger value is not "
                   "refused, it travels across as many messages as it takes.",
                   PyExc_ValueError);
}
PyObject* reentrancy_error() {
    return created(reentrancy_error_, "_tavox.ReentrancyError",
                   "`ask` to a key whose body is waiting, down the chain of asks this one belongs to, for its "
                   "answer: the key would never read the message. The message names the cycle.\n\nRaised at once, "
                   "where waiting would end only at the deadline.",
                   PyExc_Exception);
}

void add(nb::module_& m) {
    struct Entry {
        const char* name;
        // A function rather than the slot's value, because the slots are still null when the table
        // is built.
        PyObject* (*make)();
    };
    const Entry entries[] = {{"SchemaError", schema_error},   {"NotStarted", not_started},
                             {"UnknownActor", unknown_actor}, {"MailboxFull", mailbox_full},
                             {"Unavailable", unavailable},    {"Refused", refused},
                             {"MessageTooLarge", message_too_large}, {"ReentrancyError", reentrancy_error},
                             {"ActorFailed", actor_failed}};
    // The module takes a reference of its own; the slot keeps the first one, so deleting the
    // attribute from Python does not free the class.
    for (const auto& e : entries) m.attr(e.name) = nb::handle(e.make());
    fencing();  // created with the others, never added
}

void restore(const std::exception& e) {
    // Tested first, as it already carries a live Python exception whose class and traceback would
    // be lost by going through `what()`.
    if (auto* python = dynamic_cast<const nb::python_error*>(&e)) {
        // `restore` gives the held exception back to the interpreter and so is not const, hence
        // the cast.
        const_cast<nb::python_error*>(python)->restore();
        return;
    }
    // Stays the class for a plain `std::exception` and for the nanobind kinds the switch does not
    // name.
    PyObject* type = PyExc_RuntimeError;
    if (auto* builtin = dynamic_cast<const nb::builtin_exception*>(&e)) {
        switch (builtin->type()) {
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            default: break;
        }
    }
    PyErr_SetString(type, e.what());
}

void set(schema::failure::Failure&& failure) {
    using Kind = schema::failure::Failure::Kind;
    switch (failure.kind) {
        case Kind::Schema:
        case Kind::Plain: {
            PyObject* cls = failure.kind == Kind::Schema ? schema_error() : PyExc_TypeError;
            // With "replace", bytes that are no UTF-8 become U+FFFD, so that a decoding error does
            // not take the place of the failure being reported.
            PyObject* text = PyUnicode_DecodeUTF8(failure.message.data(), Py_ssize_t(failure.message.size()),
                                                  "replace");
            // The decoder has set its own error, such as MemoryError, so an exception is pending
            // on this path as well.
            if (!text) return;
            PyErr_SetObject(cls, text);
            Py_DECREF(text);
            return;
        }
        // The call steals the reference, which is why the failure releases it instead of lending
        // it.
        case Kind::Python: PyErr_SetRaisedException(failure.error.release().ptr()); return;
    }
}

void raise(schema::failure::Failure&& failure) {
    set(std::move(failure));
    // The constructor picks up the pending error, so `set` has to come first.
    throw nb::python_error();
}

}  // namespace tavox::py::errors
