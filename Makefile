# The two commands of the README: `make demo` and `make test`.
JOBS    ?= $(shell nproc 2>/dev/null || echo 2)
BUILD   ?= build/debug
ASAN    ?= build/asan
RELEASE ?= build/release
FUZZ    ?= build/fuzz
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_TIME ?= 20
CTEST_FLAGS ?= --output-on-failure --timeout 300

.PHONY: all deps build test test-debug test-asan fuzz release demo demo-up demo-down format bench clean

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

# The libFuzzer targets (tests/fuzz), with clang, each for FUZZ_TIME seconds.
fuzz: | deps
	@scripts/fuzz.sh $(FUZZ) $(FUZZ_TIME) $(JOBS)

demo: release
	@scripts/demo.sh

demo-up: release
	@scripts/demo.sh up

demo-down:
	@scripts/demo.sh down

bench: release
	@if [ -d $(RELEASE)/bench ]; then for b in $(RELEASE)/bench/bench_*; do [ -x $$b ] && $$b; done; \
	else echo "no benchmarks built"; fi

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build
