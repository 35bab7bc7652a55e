#!/usr/bin/env bash
# One report of every performance target: builds the benchmarks in a Release tree of
# their own (build-bench/), runs each benchmark under bench/ with repetitions for a
# median, and prints one Markdown table (measure, ours, floor, ratio, target, met/missed)
# to standard output and to bench/last-report.md.
#
# usage: bash bench/report.sh [--no-build] [--only NAME,...]
#   --only      runs only the named parts (account, helper_start, helper_memory, helper_calls,
#               login, idle, sync_run, sync_first, store, store_latest, files, files_small,
#               export_base, http_call, keyring, sync_modules, daemon_rss, tavrinctl); the
#               rows of the others say "skipped"
#   BUILD_DIR   the build tree (default: build-bench in the source tree)
#   JOBS        ninja's parallel jobs (default: the number of cores)
#
# Wants a quiet machine: every ratio is against a floor measured in the same run, but
# other load still widens the spread of both.
set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
build=${BUILD_DIR:-$src/build-bench}
jobs=${JOBS:-$(nproc)}
out=$build/report
started=$(date +%s)
build_ok=1
do_build=1
only=
while [ $# -gt 0 ]; do
    case $1 in
        --no-build) do_build=0 ;;
        --only) only=",${2:-},"; shift ;;
        *) echo "usage: bash bench/report.sh [--no-build] [--only NAME,...]" >&2; exit 2 ;;
    esac
    shift
done

log() { printf '%s\n' "$*" >&2; }

if [ $do_build = 1 ]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    log "== configuring and building in $build (Release)"
    # Optimised at -O2 with symbols (for profiles): GCC 12 at -O3 raises false -Wrestrict
    # errors (under -Werror) in string concatenations of several sources.
    mkdir -p "$build"
    if ! cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" \
        -DTAVRIN_TESTS=ON -DTAVRIN_BENCH=ON "${launcher[@]}" >"$build/report-configure.log" 2>&1; then
        log "configure failed, see $build/report-configure.log"
        build_ok=0
    else
        # The benchmarks and everything they start: both daemons, the control tool, the
        # settings bridge and the stand-ins.
        targets=$(ninja -C "$build" -t targets all 2>/dev/null |
            sed -n 's/^\(\(bench\/\)\?[a-z][a-z_]*_bench\|helper_floor\|sim-[a-z_]*\|tavrin-[a-z-]*\|tavrinctl\): .*$/\1/p' | grep -v '^cmake_' |
            sed 's#^bench/##' | sort -u)
        # shellcheck disable=SC2086
        if ! ninja -C "$build" -j"$jobs" $targets >"$build/report-build.log" 2>&1; then
            log "build failed (some benchmarks may be missing), see $build/report-build.log"
            build_ok=0
        fi
    fi
fi
built=$(date +%s)

mkdir -p "$out"
rm -f "$out"/*.json "$out"/*.log "$out"/*.status

# run NAME SECONDS-LIMIT ARGS...: one benchmark program, its output kept under $out. The
# exit status (or "timeout", "missing") goes to NAME.status.
run() {
    local name=$1 limit=$2 prog=$3
    shift 3
    local exe=$build/bench/$prog
    if [ -n "$only" ] && [ "${only#*,$name,}" = "$only" ]; then
        echo skipped >"$out/$name.status"
        return
    fi
    if [ ! -x "$exe" ]; then
        echo missing >"$out/$name.status"
        log "-- $name: $prog was not built"
        return
    fi
    log "-- $name ($prog $*)"
    local t0=$(date +%s)
    # Its own process group, so that a timeout ends the daemons it started as well.
    ( cd "$build" && TMPDIR=${TMPDIR:-/tmp} exec setsid timeout -k 10 "$limit" "$exe" "$@" ) \
        >"$out/$name.log" 2>"$out/$name.err"
    local rc=$?
    if [ $rc = 124 ] || [ $rc = 137 ]; then echo timeout >"$out/$name.status"; else echo "$rc" >"$out/$name.status"; fi
    log "   $(($(date +%s) - t0)) s, exit $(cat "$out/$name.status")"
}

# gbench NAME SECONDS-LIMIT PROG REPETITIONS FILTER [MORE ARGS]: a Google Benchmark program
# with JSON output; with more than one repetition only the aggregates are kept.
gbench() {
    local name=$1 limit=$2 prog=$3 reps=$4 filter=$5
    shift 5
    local agg=()
    [ "$reps" -gt 1 ] && agg=(--benchmark_report_aggregates_only=true)
    run "$name" "$limit" "$prog" --benchmark_filter="$filter" --benchmark_repetitions="$reps" "${agg[@]}" \
        --benchmark_out="$out/$name.json" --benchmark_out_format=json "$@"
}

# The account object: latency in alternating rounds, 8-client throughput, exec to names,
# memory and threads, and five rounds more of load for the growth of private memory. A
# round of 40 s would take the whole report past 10 minutes: 20 s here.
round_seconds=20
run account 400 account_bench --rounds 10 --calls 100 --seconds 2 --starts 10 \
    --growth-rounds 5 --round-seconds $round_seconds --json "$out/account.json"
gbench helper_start 120 helper_bench 3 'BM_HelperExecToName'
gbench helper_memory 120 helper_bench 1 'BM_HelperMemoryAgainstFloor'
gbench helper_calls 60 helper_bench 1 'BM_BusDaemonPing|BM_HelperPeerPing|BM_GetHardwareRoundTrip|BM_HelperVmRSS'
gbench login 150 ovcloud_login_bench 3 'BM_LoginFloor|BM_Login/|BM_BareAppCall|BM_Pull100'
gbench idle 150 ovcloud_login_bench 1 'BM_IdleWakeups'
gbench sync_run 150 sync_run_bench 3 'BM_NoChangeRun|BM_Floor|BM_KeyringReads'
gbench sync_first 90 sync_run_bench 1 'BM_FirstRun'
gbench store 300 sync_store_bench 3 'BM_RawSign|BM_RawPut|BM_RawGet|BM_StoreSet|BM_StoreGet|BM_DriverSet|BM_DriverGet' \
    --benchmark_min_time=0.2
gbench store_latest 60 sync_store_bench 1 'BM_Latest' --benchmark_min_time=0.2
gbench files 150 ovcloud_files_bench 5 '/10485760/'
gbench files_small 90 ovcloud_files_bench 1 '/1024/|/1048576/' --benchmark_min_time=0.3
gbench export_base 60 export_base_bench 1 '.' --benchmark_min_time=0.3
gbench http_call 60 http_call_bench 1 '.' --benchmark_min_time=0.2
gbench keyring 60 keyring_bench 1 '.' --benchmark_min_time=0.3
gbench sync_modules 60 sync_modules_bench 1 '.' --benchmark_min_time=0.05
gbench daemon_rss 90 sync_daemon_rss_bench 1 '.'
run tavrinctl 60 tavrinctl_status_bench --rounds 20

finished=$(date +%s)
mkdir -p "$here"
python3 - "$out" "$here/last-report.md" "$build_ok" "$((built - started))" "$((finished - built))" \
    "$round_seconds" <<'PY'
import json, os, statistics, sys

out, report, build_ok, build_s, run_s, round_s = sys.argv[1:7]
KiB = 1024.0

def status(name):
    try:
        return open(os.path.join(out, name + ".status")).read().strip()
    except OSError:
        return "not run"

def why(name):
    s = status(name)
    if s == "0":
        return "no figure"
    if s in ("missing", "timeout", "not run", "skipped"):
        return s
    return "failed (exit %s)" % s

def load_gbench(name):
    """run_name -> {"real_time" in ms, counters...}, the median of the repetitions."""
    try:
        data = json.load(open(os.path.join(out, name + ".json")))
    except (OSError, ValueError):
        return {}
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    runs, medians = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        # Without the run's settings (/min_time:2.000, /real_time, /iterations:20, ...),
        # whose spelling differs between library versions.
        key = "/".join(p for p in b.get("run_name", b.get("name", "")).split("/")
                       if ":" not in p and p not in ("real_time", "manual_time", "process_time"))
        entry = {k: v for k, v in b.items() if isinstance(v, (int, float))}
        entry["real_time"] = b.get("real_time", 0) * scale.get(b.get("time_unit", "ns"), 1e-6)
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[key] = entry
        else:
            runs.setdefault(key, []).append(entry)
    for key, entries in runs.items():
        if key not in medians:
            medians[key] = {k: statistics.median(e[k] for e in entries if k in e) for k in entries[0]}
    return medians

def load_json(name):
    try:
        return json.load(open(os.path.join(out, name + ".json")))
    except (OSError, ValueError):
        return {}

gb = {n: load_gbench(n) for n in ("helper_start", "helper_memory", "login", "idle", "sync_run", "store", "files")}
acct = load_json("account")
rows, notes = [], []

def fmt(v, unit):
    if v is None:
        return "—"
    if unit == "ms":
        return "%.1f ms" % v
    if unit == "us":
        return "%.1f µs" % v
    if unit == "MiB":
        return "%.2f MiB" % v
    if unit == "KiB":
        return "%+.0f KiB" % v
    if unit == "/s":
        return "%.0f /s" % v
    return "%g" % v

def ratio_row(measure, ours, floor, unit, target, higher_is_better=False, source=None):
    if ours is None or floor is None or floor <= 0:
        rows.append((measure, "—", "—", "—", target, why(source) if source else "no figure"))
        return
    r = ours / floor
    limit = float(target.lstrip("≤≥ ").rstrip("×"))
    met = r >= limit if higher_is_better else r <= limit
    rows.append((measure, fmt(ours, unit), fmt(floor, unit), "%.2f×" % r, target, "met" if met else "missed"))

def abs_row(measure, ours, unit, target, limit, floor=None, floor_unit=None, source=None):
    if ours is None:
        rows.append((measure, "—", "—", "—", target, why(source) if source else "no figure"))
        return
    rows.append((measure, fmt(ours, unit), fmt(floor, floor_unit or unit) if floor is not None else "—", "—",
                 target, "met" if ours <= limit else "missed"))

def g(name, run, field="real_time"):
    return gb[name].get(run, {}).get(field)

def a(key):
    v = acct.get(key)
    return float(v) if isinstance(v, (int, float)) else None

# Bus latency and throughput.
for what, label in (("method call latency (method `Get`)", "method Get"),
                    ("property Get latency (`IsLogin`)", "Get(IsLogin)"),
                    ("property Get latency (`UserInfo`)", "Get(UserInfo)")):
    ratio_row(what + ", p50 / bare GDBus service", a("p50_us account " + label), a("p50_us bare " + label), "us",
              "≤ 1.15×", source="account")
for what, label in (("8-client throughput, property Get (`UserInfo`)", "Get(UserInfo)"),
                    ("8-client throughput, method `Get`", "method Get")):
    ratio_row(what + " / bare service", a("per_s account " + label), a("per_s bare " + label), "/s", "≥ 0.95×",
              higher_is_better=True, source="account")

# Starts.
names = a("start_names")
abs_row("daemon start, exec to its %s names, helper running (p50)" % ("%d" % names if names else "session-bus"),
        a("start_ms_p50"), "ms", "≤ 40 ms", 40, source="account")
abs_row("helper start, exec to its name, four card look-ups", g("helper_start", "BM_HelperExecToName"),
        "ms", "≤ 40 ms", 40, source="helper_start")

# The cloud service.
ratio_row("login, `OnAuthorized` to `LoginStatus` 1 / floor", g("login", "BM_Login"),
          g("login", "BM_LoginFloor"), "ms", "≤ 1.2×", source="login")
pull = g("login", "BM_Pull100")
bare = g("login", "BM_BareAppCall")
ratio_row("message pull, per message / one bare bus call to the app", pull / 100 if pull else None, bare, "ms",
          "≤ 1.5×", source="login")
ratio_row("no-change sync of eleven modules / floor", g("sync_run", "BM_NoChangeRun"),
          g("sync_run", "BM_Floor"), "ms", "≤ 1.2×", source="sync_run")

# The store, per driver and size. Each store request is signed by the cloud service, per
# request: the floor is the raw curl request plus one raw signing request.
raw_only = []
for d, driver in ((0, "UpYun"), (1, "UCloud")):
    sign = g("store", "BM_RawSign/%d" % d)
    for size, label in ((1024, "1 KiB"), (1 << 20, "1 MiB")):
        for op, raw in (("Set", "RawPut"), ("Get", "RawGet")):
            ours, floor = g("store", "BM_Store%s/%d/%d" % (op, d, size)), g("store", "BM_%s/%d/%d" % (raw, d, size))
            if ours is not None and floor:
                raw_only.append("%s %s %s %.2f×" % (op, label, driver, ours / floor))
            ratio_row("store `%s` %s, %s / raw curl + one signing request" % (op, label, driver), ours,
                      floor + sign if floor is not None and sign is not None else None, "ms", "≤ 1.2×",
                      source="store")
if raw_only:
    notes.append("Store floors are widened by one signing request (the signature the cloud service gives each "
                 "store request); against the raw request alone: " + ", ".join(raw_only) + ".")

# App files, 10 MiB. A download must check the transfer's MD5 (its client has MD5 checking
# on), which a raw GET does not: that floor is widened by the MD5 of the same 10 MiB
# (BM_FileDigest). The address request that each call makes first is not added to either.
ratio_row("app file `Upload` 10 MiB / raw PUT", g("files", "BM_Upload/10485760/0"),
          g("files", "BM_RawPut/10485760/0"), "ms", "≤ 1.3×", source="files")
down, raw_get, digest = (g("files", "BM_%s/10485760/0" % n) for n in ("Download", "RawGet", "FileDigest"))
ratio_row("app file `Download` 10 MiB / raw GET + the MD5 of the bytes", down,
          raw_get + digest if raw_get is not None and digest is not None else None, "ms", "≤ 1.3×", source="files")
if down is not None and raw_get:
    notes.append("The download's floor is widened by the MD5 of the 10 MiB (%.1f ms), which the transfer's check "
                 "computes and a raw GET does not; against the raw GET alone: %.2f×." % (digest or 0, down / raw_get))

# Memory and threads.
anon = a("rss_anon_kib_after_load")
abs_row("daemon RssAnon after the 8-client load", anon / KiB if anon is not None else None, "MiB", "≤ 3 MiB", 3,
        source="account")
hm = gb["helper_memory"].get("BM_HelperMemoryAgainstFloor", {})
settled, floor_anon = hm.get("settled_calls_RssAnon_KiB"), hm.get("floor_RssAnon_KiB")
abs_row("helper RssAnon after the call flood, settled (floor: the do-nothing program)",
        settled / KiB if settled is not None else None, "MiB", "≤ 3 MiB", 3,
        floor=floor_anon / KiB if floor_anon is not None else None, source="helper_memory")
before, after = a("threads_before_load"), a("threads_10s_after_load")
if after is None or before is None:
    rows.append(("daemon threads 10 s after the 8-client load (floor: before it)", "—", "—", "—",
                 "back to the start count", why("account")))
else:
    rows.append(("daemon threads 10 s after the 8-client load (floor: before it)", "%d" % after, "%d" % before,
                 "—", "back to the start count", "met" if after <= before else "missed"))
growth, calls, rounds = a("growth_anon_kib"), a("growth_calls"), a("growth_rounds")
abs_row("daemon RssAnon growth over %s more rounds of %s s of 8-client load" % (
            "%d" % rounds if rounds else "five", round_s), growth, "KiB", "no growth", 0, source="account")
if calls:
    notes.append("The growth rounds made %d calls; rounds are %s s instead of 40 s so that the whole report stays "
                 "under 10 minutes." % (calls, round_s))
wake = g("idle", "BM_IdleWakeups", "wakeups_per_min")
abs_row("idle wake-ups a minute, logged in", wake, "", "0", 0, source="idle")

lines = ["| measure | ours | floor | ratio | target | met/missed |", "|---|---|---|---|---|---|"]
lines += ["| " + " | ".join(r) + " |" for r in rows]
met = sum(1 for r in rows if r[5] == "met")
lines.append("")
lines.append("%d of %d targets met. Medians; each ratio is against the floor measured in the same run." % (met, len(rows)))
others = ["account", "helper_start", "helper_memory", "helper_calls", "login", "idle", "sync_run", "sync_first",
          "store", "store_latest", "files", "files_small", "export_base", "http_call", "keyring", "sync_modules",
          "daemon_rss", "tavrinctl"]
bad = ["%s: %s" % (n, why(n)) for n in others if status(n) not in ("0", "skipped")]
skipped = [n for n in others if status(n) == "skipped"]
if skipped:
    notes.append("Not run this time (--only): " + ", ".join(skipped) + ".")
if bad:
    notes.append("Runs that did not finish cleanly: " + "; ".join(bad) + ".")
if build_ok != "1":
    notes.append("The build did not finish cleanly; see report-build.log in the build directory.")
notes.append("Every program's full output is in %s." % out)
notes.append("Elapsed: build %s s, benchmarks %s s, total %s s." % (build_s, run_s, int(build_s) + int(run_s)))
lines.append("")
lines += ["- " + n for n in notes]
text = "\n".join(lines) + "\n"
open(report, "w").write(text)
sys.stdout.write(text)
PY
