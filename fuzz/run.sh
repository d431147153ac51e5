#!/usr/bin/env bash
# Runs every fuzzer for a bounded time and fails when one of them finds a
# crash, a leak, a timeout or a failed check.
#
#   fuzz/run.sh BUILD_DIR SECONDS_PER_FUZZER
#
# BUILD_DIR is a tree configured with clang and -DVAULT_FUZZ=ON in which the
# target `fuzzers` has been built. Everything a run makes stays in
# BUILD_DIR/fuzz-run: seeds (written afresh each run), the growing corpus of
# each fuzzer, logs, and the inputs of any failure under artifacts/. The
# inputs under fuzz/regressions/NAME/ are replayed before NAME is fuzzed.
# The fuzzers' scratch directories go to FUZZ_TMPDIR, by default /dev/shm
# when it is writable (the walk target makes and removes many small files
# for every input, several times faster on a memory file system).
set -uo pipefail

if (($# != 2)); then
  echo "usage: $0 BUILD_DIR SECONDS_PER_FUZZER" >&2
  exit 2
fi
build=$(cd "$1" && pwd) || exit 2
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz-run

# Input size caps: an entry with the largest block size (16383) needs 32766
# header bytes before its data area, and one whole block of data more; a
# walk input carries several entries.
# A manifest input reaches past one body segment (64 KiB).
declare -A maxlen=([entry]=52000 [walk]=65536 [manifest]=140000)
declare -A dict=([walk]=$here/walk.dict)

rm -rf "$work/seeds"
mkdir -p "$work/seeds/entry" "$work/seeds/walk" "$work/seeds/manifest" "$work/corpus/entry" \
  "$work/corpus/walk" "$work/corpus/manifest" "$work/artifacts"
"$build/bin/fuzz_seeds" "$work/seeds/entry" "$work/seeds/walk" || exit 1
if ! bash "$here/make-corpus.sh" "$build" "$work/seeds/entry" "$work/seeds/walk"; then
  echo "run: warning: no seeds from vaultpack, fuzzing from the generated seeds only" >&2
fi

scratchdir=${FUZZ_TMPDIR:-/dev/shm}
if [[ -d $scratchdir && -w $scratchdir ]]; then
  export TMPDIR=$scratchdir
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
summary=()
for name in entry walk manifest; do
  fuzzer=$build/bin/fuzz_$name
  log=$work/$name.log
  regressions=("$here/regressions/$name"/*)
  if [[ -e ${regressions[0]} ]]; then
    echo "== fuzz_$name: replaying ${#regressions[@]} regression input(s)"
    if ! "$fuzzer" -rss_limit_mb=2048 -timeout=10 \
        -artifact_prefix="$work/artifacts/$name-" "${regressions[@]}" > "$work/$name-regressions.log" 2>&1; then
      echo "run: fuzz_$name fails on a regression input, see $work/$name-regressions.log" >&2
      grep -E 'Running:|fuzz check failed|ERROR|SUMMARY' "$work/$name-regressions.log" | head -n 20 >&2
      status=1
      summary+=("fuzz_$name: FAILED on regression inputs")
    fi
  fi

  echo "== fuzz_$name for $seconds s"
  extra=()
  [[ -n ${dict[$name]:-} ]] && extra+=("-dict=${dict[$name]}")
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="${maxlen[$name]}" -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/$name-" "${extra[@]}" \
    "$work/corpus/$name" "$work/seeds/$name" > "$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -n 1)
  if ((rc != 0)); then
    status=1
    echo "run: fuzz_$name failed (exit $rc), see $log; input saved under $work/artifacts/" >&2
    grep -E 'ERROR|fuzz check failed|SUMMARY|Test unit written' "$log" | head -n 20 >&2
    summary+=("fuzz_$name: FAILED after ${execs:-?} executions")
  else
    summary+=("fuzz_$name: ok, ${execs:-?} executions, $cov")
  fi
done

echo "== fuzz summary"
printf '%s\n' "${summary[@]}"
exit $status
