# make demo: set up, build and run the demo.   make test: every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
VENV := .venv
PY := $(VENV)/bin/python
FUZZ_SECONDS ?= 20

.PHONY: all setup demo service test test-cxx test-tsan test-py test-types test-chaos test-fuzz install build-asan build-tsan build-fuzz bench clean

all: test

setup:
	@scripts/setup.sh

install: setup
	@echo "make: building tavox into .venv; its C++ core takes 1-5 minutes the first time ([done/total] below)"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -v --no-build-isolation .

demo: install
	$(PY) examples/demo.py
	@echo
	$(PY) examples/service/run.py

# The example service alone: three node processes, a client, one shared database.
service: install
	$(PY) examples/service/run.py

# The sanitized build keeps assertions but optimises a little: the simulations
# run over ten times faster than at -O0.
build-asan: setup
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DTAVOX_SANITIZE=address,undefined >/dev/null
	cmake --build build/asan -j $(JOBS)

test-cxx: build-asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build/asan -j $(JOBS) --output-on-failure

# The transport's tests again under ThreadSanitizer (its threads meet there),
# in shards side by side, each under a time limit.
build-tsan: setup
	cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVOX_SANITIZE=thread >/dev/null
	cmake --build build/tsan -j $(JOBS) --target tavox_net_tests

test-tsan: build-tsan
	TSAN_OPTIONS=halt_on_error=1 scripts/shards.sh $(JOBS) 1200 build/tsan/net/tavox_net_tests --gtest_brief=1

# The Python tests on every supported CPython the machine has (3.12, 3.13),
# side by side (scripts/test-py.sh).
test-py: install
	JOBS=$(JOBS) scripts/test-py.sh

# The types a user sees: mypy --strict on the examples and on a typed program of what users write, and
# the module's stub held against the module itself.
MYPY := $(abspath $(PY)) -m mypy --strict --cache-dir $(abspath build/mypy)
test-types: install
	cd examples && $(MYPY) *.py service/*.py
	$(MYPY) tests/typing/users.py
	$(PY) -m mypy.stubtest tavox._tavox --allowlist tests/typing/stubtest-allowlist.txt

# A short run of the chaos script on five node processes, their links cut
# too; long runs go by hand.
CHAOS_SECONDS ?= 30
test-chaos: install
	$(PY) scripts/chaos.py $(CHAOS_SECONDS) --faults process,network

build-fuzz: setup
	CXX=clang++-16 CC=clang-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAVOX_FUZZ=ON -DTAVOX_TESTS=OFF -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	cmake --build build/fuzz -j $(JOBS)

test-fuzz: build-fuzz
	JOBS=$(JOBS) scripts/fuzz.sh build/fuzz/fuzz $(FUZZ_SECONDS)

test: test-cxx test-tsan test-py test-types test-chaos test-fuzz
	@echo "make test: all passed"

# The asyncio database drivers bench_sql.py measures the SQL store against:
# for the benchmarks alone, not needed by the tests.
BENCH_DEPS := aiosqlite>=0.20 asyncpg>=0.30 asyncmy>=0.2.9

bench: install
	$(PY) -m pip install -q $(BENCH_DEPS)
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOX_TESTS=OFF -DTAVOX_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)
	scripts/bench.sh

clean:
	rm -rf build
