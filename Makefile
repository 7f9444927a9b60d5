# The two commands of the README: `make demo` and `make test`.
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
BUILD   ?= build/debug
ASAN    ?= build/asan
RELEASE ?= build/release
TSAN    ?= build/tsan
FUZZ    ?= build/fuzz
# Inputs each fuzz target runs in `make fuzz` (CI), and its bound in seconds; seconds a
# target runs in `make fuzz-long`.
FUZZ_RUNS ?= 10000
FUZZ_TIME ?= 30
FUZZ_LONG_TIME ?= 300
CTEST_FLAGS ?= --output-on-failure --timeout 300

PREFIX  ?= /usr/local
DESTDIR ?=
# What an install put where, so that uninstall takes away exactly that.
MANIFEST = $(DESTDIR)$(PREFIX)/share/linkweave/install-manifest.txt

.PHONY: all deps deps-test deps-demo build test test-debug test-asan test-tsan fuzz fuzz-long release demo demo-up demo-down format format-check bench clean \
	install uninstall

all: build

# Installs what the build needs when it is missing (Debian packages); the tests and the demo
# add their own (scripts/deps.sh test, scripts/deps.sh demo).
deps:
	@scripts/deps.sh

deps-test:
	@scripts/deps.sh test

deps-demo:
	@scripts/deps.sh demo

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DLW_BENCH=OFF

$(ASAN)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DLW_SANITIZE=ON -DLW_BENCH=OFF

$(TSAN)/CMakeCache.txt: | deps
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DLW_TSAN=ON -DLW_BENCH=OFF

$(RELEASE)/CMakeCache.txt: | deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DLW_TESTS=OFF

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

release: $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS)

test-debug: build | deps-test
	cd $(BUILD) && ctest $(CTEST_FLAGS) -j $(JOBS)

test-asan: $(ASAN)/CMakeCache.txt | deps-test
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest $(CTEST_FLAGS) -j $(JOBS)

# Every test under ThreadSanitizer: a report fails the test that made it
# (a host's report lands on its standard error, which the harness checks).
test-tsan: $(TSAN)/CMakeCache.txt | deps-test
	cmake --build $(TSAN) -j $(JOBS)
	cd $(TSAN) && TSAN_OPTIONS="second_deadlock_stack=1 $(TSAN_OPTIONS)" ctest $(CTEST_FLAGS) -j $(JOBS)

# Every test, in the debug build and again under ASan + UBSan.
test: test-debug test-asan

# The libFuzzer targets (tests/fuzz), with clang, each for FUZZ_RUNS inputs (at most
# FUZZ_TIME seconds); fuzz-long: each for FUZZ_LONG_TIME seconds (not in CI).
fuzz: | deps
	@scripts/fuzz.sh $(FUZZ) $(FUZZ_RUNS) $(JOBS) $(FUZZ_TIME)

fuzz-long: | deps
	@scripts/fuzz.sh $(FUZZ) 0 $(JOBS) $(FUZZ_LONG_TIME)

demo: release | deps-demo
	@scripts/demo.sh

demo-up: release | deps-demo
	@scripts/demo.sh up

demo-down:
	@scripts/demo.sh down

bench: release | deps-test
	@for b in $(RELEASE)/bench/bench_*; do [ -x $$b ] && $$b; done

# The release build, installed under PREFIX (and DESTDIR, for a staged install).
install: release
	cmake -S . -B $(RELEASE) -DCMAKE_INSTALL_PREFIX=$(PREFIX) >/dev/null
	DESTDIR=$(DESTDIR) cmake --build $(RELEASE) --target install
	mkdir -p $(dir $(MANIFEST))
	cp $(RELEASE)/install_manifest.txt $(MANIFEST)
	@echo "installed under $(DESTDIR)$(PREFIX); make uninstall PREFIX=$(PREFIX) DESTDIR=$(DESTDIR) removes it"
	@echo "the programs by name, the machine's own first (ifconfig is then the machine's in that shell):"
	@echo "    export PATH=$(PREFIX)/lib/linkweave/sbin:$(PREFIX)/sbin:$(PREFIX)/bin:\$$PATH"

uninstall:
	@if [ ! -f $(MANIFEST) ]; then echo "nothing installed under $(DESTDIR)$(PREFIX) ($(MANIFEST) is missing)"; exit 1; fi
	@while read -r f || [ -n "$$f" ]; do rm -f "$(DESTDIR)$$f"; done < $(MANIFEST)
	@rm -f $(MANIFEST)
	@for d in share/linkweave lib/linkweave/sbin lib/linkweave share/doc/linkweave; do \
		rmdir $(DESTDIR)$(PREFIX)/$$d 2>/dev/null || true; done
	@echo "removed what was installed under $(DESTDIR)$(PREFIX)"

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

# Fails, naming each place, where a source is not as `make format` leaves it.
format-check: | deps
	@git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build
