/*
 * Carries closures from other threads to an asyncio loop through a shared `Pending` and a socket
 * pair. `open` makes both ends: the `Bell` it returns owns the sending descriptor, and a Python
 * socket inside the `Reader` owns the other. The Reader receives from the socket first and takes
 * the queue second, so a byte sent after the queue was taken stays there to wake the loop again.
 * Loops without `add_reader` get a chain of `sock_recv` tasks instead. `add` must run before
 * `open`, as it fills `reader_class`.
 */
#include "inbox.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "callback.hpp"
#include "errors.hpp"

namespace tavox::py::inbox {

namespace {

nb::object reader_class;  // kept: the module does not hold it

const char* const failed_text = "Exception in a call the transport of tavox handed to the loop";

// Whether a recv result says the inbox is still open.
bool still_open(nb::handle received) { return PyBytes_Check(received.ptr()) && PyBytes_GET_SIZE(received.ptr()) > 0; }

}  // namespace

void report(nb::handle loop, nb::python_error& error) {
    nb::object exception = nb::borrow(error.value());
    try {
        nb::dict context;
        context["message"] = nb::str(failed_text);
        context["exception"] = exception;
        loop.attr("call_exception_handler")(context);
    } catch (nb::python_error& e) {
        // Puts the handler's own error back in the indicator, where `PyErr_WriteUnraisable` looks
        // for it.
        e.restore();
        PyErr_WriteUnraisable(nullptr);
    }
}

Bell::~Bell() {
    // Closing this end gives the loop end an empty receive, on which it runs the queue a last time
    // and closes its socket.
    if (fd_ >= 0) ::close(fd_);
}

void Bell::push(Closure closure, std::uint64_t weight) {
    bool was;
    {
        std::lock_guard lock(pending_->mutex);
        pending_->closures.push_back(std::move(closure));
        pending_->queued += weight;
        auto now = pending_->weight.fetch_add(weight, std::memory_order_relaxed) + weight;
        // A separate load and store suffice, as `most` is written here under the mutex. With 100
        // outstanding, a push of 40 makes `now` 140 and lifts a `most` of 100 to 140.
        if (now > pending_->most.load(std::memory_order_relaxed)) pending_->most.store(now, std::memory_order_relaxed);
        // Three pushes before the loop wakes send one byte: the first finds false, the other two
        // find true.
        was = std::exchange(pending_->rung, true);
    }
    if (!was) {
        const char byte = 0;
        // A closed loop end or a full buffer changes nothing: the byte only wakes.
        [[maybe_unused]] auto n = ::send(fd_, &byte, 1, MSG_NOSIGNAL);
    }
}

void Reader::run(Pending& pending, nb::handle loop) {
    std::vector<Closure> taken;
    std::uint64_t weight;
    {
        std::lock_guard lock(pending.mutex);
        // Swapped out so that the closures run without the mutex: one that pushes fills the new
        // list and rings again.
        taken.swap(pending.closures);
        weight = std::exchange(pending.queued, 0);
        // Cleared under the same lock as the swap. Otherwise a push in between would see the flag
        // set, send no byte and leave its closure unrun.
        pending.rung = false;
    }
    // What the closures held is let go once they have run (and the list
    // with them), however they end.
    struct Ran {
        Pending& pending;
        std::vector<Closure>& taken;
        std::uint64_t weight;
        ~Ran() {
            taken.clear();
            pending.weight.fetch_sub(weight, std::memory_order_relaxed);
        }
    } ran{pending, taken, weight};
    for (auto& closure : taken) {
        // Caught one by one, so that a failing closure does not keep the later ones from running.
        try {
            closure();
        } catch (nb::python_error& e) {
            report(loop, e);
        } catch (const std::exception& e) {
            errors::restore(e);
            nb::python_error error;
            report(loop, error);
        }
    }
}

void Reader::receive(nb::handle reader, nb::handle loop) {
    Reader& self = *nb::inst_ptr<Reader>(reader);
    nb::object task = loop.attr("create_task")(loop.attr("sock_recv")(self.socket, 64));
    callback::when_done(task, [reader = nb::borrow(reader)](nb::handle finished) {
        Reader& self = *nb::inst_ptr<Reader>(reader);
        bool open = false;
        try {
            open = still_open(finished.attr("result")());
        } catch (nb::python_error&) {
            // A failed or cancelled receive ends the inbox.
        }
        nb::object loop = current_loop();
        // Run even when the receive failed, for what was queued before the end.
        Reader::run(*self.pending, loop);
        if (open) {
            receive(reader, loop);
        } else {
            self.socket.attr("close")();
        }
    });
}

void add(nb::module_& m) {
    auto cls = nb::class_<Reader>(m, "Reader",
                                  "The end of an inbox on the loop, which runs the queue each time the socket "
                                  "wakes it.");
    cls.def("__call__", [](Reader& self) {
        bool open;
        try {
            open = still_open(self.socket.attr("recv")(64));
        } catch (nb::python_error& e) {
            // Nothing to read after all: still open. Any other error ends it.
            open = e.matches(PyExc_BlockingIOError);
        }
        nb::object loop = current_loop();
        Reader::run(*self.pending, loop);
        if (!open) {
            // Taken off the loop before the close, while the socket still has its descriptor.
            loop.attr("remove_reader")(self.socket);
            self.socket.attr("close")();
        }
    });
    reader_class = nb::borrow(cls);
    nb::delattr(m, "Reader");
}

std::shared_ptr<Bell> open(nb::handle loop) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    int on = 1;
    // The sending end must not block, since `push` runs on transport threads.
    if (::ioctl(fds[0], FIONBIO, &on) != 0) {
        int saved = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        // The closes may have overwritten errno.
        errno = saved;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
    auto pending = std::make_shared<Pending>();
    // The Bell owns the transport end from here on, whatever fails below.
    auto bell = std::make_shared<Bell>(pending, fds[0]);
    nb::object sock;
    try {
        nb::dict kwargs;
        kwargs["fileno"] = nb::int_(fds[1]);
        sock = nb::module_::import_("socket").attr("socket")(**kwargs);
    } catch (...) {
        ::close(fds[1]);
        throw;
    }
    sock.attr("setblocking")(false);
    nb::object reader = nb::inst_alloc(reader_class);
    // `inst_alloc` gives raw storage; the Reader is built in place and then marked ready, so that
    // nanobind destroys it with the object.
    new (nb::inst_ptr<Reader>(reader)) Reader{pending, sock};
    nb::inst_mark_ready(reader);
    try {
        loop.attr("add_reader")(sock, reader);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        Reader::receive(reader, loop);
    }
    return bell;
}

nb::object current_loop() {
    // Looked up once, as every call of the stores asks it; kept for the life
    // of the process.
    static PyObject* const get_running_loop =
        nb::object(nb::module_::import_("asyncio").attr("get_running_loop")).release().ptr();
    PyObject* loop = PyObject_CallNoArgs(get_running_loop);
    if (!loop) throw nb::python_error();
    return nb::steal(loop);
}

}  // namespace tavox::py::inbox
