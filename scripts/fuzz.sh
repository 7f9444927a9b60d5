#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang (ASan + UBSan) in their
# own build directory and runs each one from its seed corpus in the tree, for
# a number of inputs (0: no bound) and at most a number of seconds.  Each
# target runs with a descriptor limit of 256, so that an input that leaves a
# descriptor open ends the run within a few hundred inputs.  A crash, a leak or a sanitizer report fails the run and
# prints the input that caused it (hex and base64), so that it can be read off
# a CI log and replayed:  build/fuzz/tests/fuzz/fuzz_<target> <file>.
#
#   scripts/fuzz.sh [build-dir] [inputs-per-target] [jobs] [seconds-per-target]
#
# make fuzz (CI): 10000 inputs, at most 30 s a target; make fuzz-long: 5
# minutes a target, however many inputs that is.
#
# Without clang++ the targets are skipped with a note (the main build is gcc).
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/fuzz}
runs=${2:-10000}
jobs=${3:-2}
secs=${4:-30}

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ is not installed; the fuzz targets are skipped"
    exit 0
fi

if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
          -DLW_FUZZ=ON -DLW_TESTS=OFF -DLW_BENCH=OFF >/dev/null || exit 1
fi
cmake --build "$dir" -j "$jobs" --target fuzz_targets || exit 1

targets=$(cd tests/fuzz/corpus && ls)
failed=0
for t in $targets; do
    bin="$dir/tests/fuzz/fuzz_$t"
    work="$dir/corpus/$t"
    art="$dir/artifacts/$t"
    rm -rf "$art"
    mkdir -p "$work" "$art"
    log="$dir/fuzz_$t.log"
    bound=()
    [ "$runs" -gt 0 ] && bound=(-runs="$runs")
    echo "fuzz: $t: ${runs/#0/unbounded} inputs, at most ${secs}s"
    # The targets' own output (the command's messages) is closed; reports still show.
    (ulimit -n 256 && exec "$bin" "${bound[@]}" -max_total_time="$secs" -timeout=20 \
           -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$art/" \
           "$work" "tests/fuzz/corpus/$t") >"$log" 2>&1
    rc=$?
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$log" | sed "s/^/fuzz: $t: /"
    if [ $rc -ne 0 ]; then
        failed=1
        echo "fuzz: $t FAILED (status $rc); its report:"
        tail -n 80 "$log"
        for f in "$art"/*; do
            [ -f "$f" ] || continue
            echo "fuzz: $t: input $f ($(stat -c %s "$f") bytes), hex:"
            od -An -tx1 -v "$f" | head -n 64
            echo "fuzz: $t: the same in base64:"
            base64 "$f" | head -n 64
        done
    fi
done
exit $failed
