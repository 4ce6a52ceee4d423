#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang, ASan+UBSan) and runs each one for SECONDS
# on a throw-away copy of its seed corpus, so the repository's corpus stays as committed.
#   scripts/fuzz.sh SECONDS [TARGET...]     default: every target under fuzz/corpus
# Exits non-zero when a target crashes, breaks a property or trips a sanitizer; the crash input
# is kept and its path printed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
    exit 2
fi
shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

cmake --preset fuzz
cmake --build --preset fuzz

work="$(mktemp -d "${TMPDIR:-/tmp}/vorn-fuzz.XXXXXX")"
# The work directory goes only when every target ran clean: crash inputs must outlive the run.
keep_work=0
trap '[ "$keep_work" = 1 ] || rm -rf "$work"' EXIT

# Targets that touch Qt need no display; the keyring must fail fast rather than wait for a bus.
export QT_QPA_PLATFORM=offscreen
export DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/vorn-guard-fuzz-bus"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

failed=()
summary=()
for name in "${targets[@]}"; do
    binary="build/fuzz/fuzz/${name}_fuzzer"
    if [ ! -x "$binary" ]; then
        echo "no fuzz target $name ($binary)" >&2
        failed+=("$name")
        continue
    fi
    corpus="$work/$name/corpus"
    artifacts="$work/$name/crashes/"
    # libFuzzer ends with _exit, so a target's own temporary files go under the work directory.
    mkdir -p "$corpus" "$artifacts" "$work/$name/tmp"
    cp -r "fuzz/corpus/$name/." "$corpus/"
    log="$work/$name/fuzz.log"
    echo "=== $name: ${seconds}s"
    status=0
    TMPDIR="$work/$name/tmp" "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts" "$corpus" >"$log" 2>&1 || status=$?
    # The last status line and the final figures say how far it got.
    grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE)' "$log" | tail -n 1 || true
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" || true)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" || true)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1 || true)
    crashes=$(find "$artifacts" -type f | wc -l || true)
    summary+=("$(printf '%-24s %10s execs %8s execs/s  %-40s crashes: %s' \
        "$name" "${execs:-?}" "${speed:-?}" "${cov:-?}" "$crashes")")
    if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
        failed+=("$name")
        keep_work=1
        echo "FAILED: $name (exit status $status); log: $log"
        grep -E 'ERROR:|runtime error:|property broken:|SUMMARY:' "$log" | head -n 5 || true
        find "$artifacts" -type f -printf '  crash input: %p\n'
    fi
done

echo
echo "=== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzzing FAILED: ${failed[*]}; logs and crash inputs in $work" >&2
    exit 1
fi
echo "fuzzing clean: ${#targets[@]} targets"
