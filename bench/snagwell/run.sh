#!/usr/bin/env bash
# Whole-process pass over one fresh 5,000,000-byte window, side by side with what an operator
# would use instead (mawk, Python with json.loads per line), all in one run; then ParseLog plus
# computeDelta in Google Benchmark, and the peak resident memory of the pass.
#   bench/snagwell/run.sh [BUILD_DIR]     (default: build)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
work=$(mktemp -d /tmp/snagwell-bench.XXXXXX)
sink_pid=""
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

python3 "$here/gen_log.py" "$work/snagwell.log" 5000000
python3 "$here/sink.py" > "$work/port" &
sink_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

mkdir -p "$work/home/.config/quorvane"
cat > "$work/home/.config/quorvane/quarl.toml" <<TOML
[database]
path = "$work/state.db"
[snagwell]
log_path = "$work/snagwell.log"
endpoint = "http://127.0.0.1:$port/v1/scores/ingest"
api_key = "bench"
TOML
collector="env HOME=$work/home $build/bin/snagwell_collector"
cd "$work"
$collector  # creates the database; each measured pass starts from an empty state
reset="sqlite3 $work/state.db 'DELETE FROM snagwell_meta'"

# The three sides must agree on the deltas.
eval "$reset"
echo "collector: $($collector -dry-run 2>&1 | sed 's/^.*would send \([0-9]*\) .*/\1/') addresses with a delta"
echo "mawk:   $(TZ=UTC mawk -f "$here/deltas.awk" snagwell.log | wc -l) addresses with a delta"
echo "python: $(python3 "$here/deltas.py" snagwell.log | wc -l) addresses with a delta"

hyperfine --warmup 3 --runs 30 --export-json "$work/h.json" \
  --prepare "$reset" -n snagwell_collector "$collector" \
  -n mawk "env TZ=UTC mawk -f $here/deltas.awk snagwell.log" \
  -n python "python3 $here/deltas.py snagwell.log" > "$work/hyperfine.txt"
python3 - "$work/h.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
c = r["snagwell_collector"]
print("median wall time of one pass over 5,000,000 bytes (state saved, counters delivered):")
for name, t in r.items():
    print(f"  {name:20s} {t * 1000:8.1f} ms   {t / c:5.2f}x the collector")
PY

eval "$reset"
python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], check=True)
print("peak resident memory of the pass: %d KiB" % resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' $collector

SNAGWELL_BENCH_LOG="$work/snagwell.log" "$build/bin/snagwell_bench" --benchmark_min_time=1 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
