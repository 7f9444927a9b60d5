# The two commands of the README: `make demo` and `make test`.
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
BUILD   ?= build/debug
ASAN    ?= build/asan
RELEASE ?= build/release
CTEST_FLAGS ?= --output-on-failure --timeout 300

.PHONY: all deps build test test-debug test-asan release demo demo-up demo-down format format-check bench clean

all: build

# Installs what the build needs when it is missing (Debian packages).
deps:
	@scripts/deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug -DLW_BENCH=OFF

$(ASAN)/CMakeCache.txt: | deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DLW_SANITIZE=ON -DLW_BENCH=OFF

$(RELEASE)/CMakeCache.txt: | deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DLW_TESTS=OFF

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

release: $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS)

test-debug: build
	cd $(BUILD) && ctest $(CTEST_FLAGS) -j $(JOBS)

test-asan: $(ASAN)/CMakeCache.txt
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ctest $(CTEST_FLAGS) -j $(JOBS)

# Every test, in the debug build and again under ASan + UBSan.
test: test-debug test-asan

demo: release
	@scripts/demo.sh

demo-up: release
	@scripts/demo.sh up

demo-down:
	@scripts/demo.sh down

bench: release
	@for b in $(RELEASE)/bench/bench_*; do [ -x $$b ] && $$b; done

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

# Fails, naming each place, where a source is not as `make format` leaves it.
format-check: | deps
	@git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build
