#!/usr/bin/env bash
# A short, bounded fuzzing run of every libFuzzer target in fuzz/: configures
# and builds build-fuzz/ with clang++, then runs each target on a copy of its
# seed corpus (fuzz/corpus/, plus the .ig and .json files under samples/
# when there are any), then igkit check over the whole grown corpus. Exits non-zero
# when a target finds a crash, a leak, a timeout or an out-of-memory (its
# reproducer is kept in build-fuzz/fuzz-artifacts/), or when igkit check
# faults on a corpus file.
#
#   FUZZ_TIME=600 bash scripts/fuzz-smoke.sh   # a longer run (seconds per target)
#   FUZZ_BUILD_DIR=/tmp/bf bash scripts/fuzz-smoke.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
time_per_target="${FUZZ_TIME:-60}"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
werror=OFF
[ -n "${CI:-}" ] && werror=ON

if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz-smoke: clang++ is missing; install the Debian packages clang and libclang-rt-14-dev" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKV_FUZZ=ON -DBUILD_TESTING=OFF -DKV_BUILD_BENCH=OFF -DKV_WERROR="$werror"
cmake --build "$build" -j "$jobs"

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
work="$(mktemp -d "${TMPDIR:-/tmp}/fuzz-smoke.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The committed corpus is only read: the fuzzer adds the inputs it finds to
# a copy.
corpus="$work/corpus"
mkdir -p "$corpus"
cp "$root"/fuzz/corpus/* "$corpus"/
if [ -d "$root/samples" ]; then
  # Named after their path, so that samples/old/v1.ig and a seed v1.ig both stay.
  while IFS= read -r -d '' sample; do
    relative="${sample#"$root"/samples/}"
    cp "$sample" "$corpus/sample_${relative//\//_}"
  done < <(find "$root/samples" \( -name '*.ig' -o -name '*.json' \) -type f -print0)
fi

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

status=0
shopt -s nullglob
targets=("$build"/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz-smoke: no fuzz target was built in $build/fuzz" >&2
  exit 1
fi
for target in "${targets[@]}"; do
  name="$(basename "$target")"
  echo "fuzz-smoke: $name for ${time_per_target}s on $(ls "$corpus" | wc -l) seeds"
  # The working directory is the temporary one: whatever a target writes
  # there goes away with it. Standard output is closed: the library's log
  # lines for refused inputs would fill it.
  if (cd "$work" && "$target" -max_total_time="$time_per_target" -rss_limit_mb=2048 -malloc_limit_mb=256 \
        -timeout=10 -max_len=65536 -close_fd_mask=1 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$name-" "$corpus" 2>"$work/$name.log"); then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$work/$name.log" || true
  else
    status=1
    echo "fuzz-smoke: $name FAILED; its report:" >&2
    grep -vE '^(#[0-9]+|INFO:|	NEW_FUNC)' "$work/$name.log" | tail -n 80 >&2
    echo "fuzz-smoke: reproducers in $artifacts (rerun: $target <file>)" >&2
  fi
done

# igkit check over the whole corpus, the inputs the fuzzers added included:
# findings and statuses 0 to 2 only, never a fault.
igkit="$build/tools/igkit/igkit"
if [ -x "$igkit" ]; then
  set +e
  (cd "$work" && "$igkit" check "$corpus"/* >"$work/igkit-check.out" 2>"$work/igkit-check.err")
  check_status=$?
  set -e
  echo "fuzz-smoke: igkit check on $(ls "$corpus" | wc -l) corpus files: status $check_status"
  if [ "$check_status" -gt 2 ]; then
    status=1
    echo "fuzz-smoke: igkit check FAILED on the corpus:" >&2
    tail -n 40 "$work/igkit-check.err" >&2
  fi
else
  status=1
  echo "fuzz-smoke: $igkit was not built" >&2
fi
exit $status
