#!/bin/bash
# bench/rig/rig_tests_under_load.sh [BUILD_DIR] [RUNS] [LOAD]
#
# The rig's tests run again and again while every CPU is kept busy
# (stress-ng --cpu LOAD, default one worker per CPU): a run that hangs
# (killed after 150 s) or fails is kept in the log folder. The tests run
# the real magno in real time, so this is where a race with a signal or
# with the scheduler shows.
set -u
build=${1:-build/dev}
runs=${2:-50}
load=${3:-$(nproc)}
test=$build/tests/rig/rig_test
[ -x "$test" ] || { echo "no $test (build the tests first)" >&2; exit 2; }
logs=$(mktemp -d "${TMPDIR:-/tmp}/rig-load.XXXXXX")
stress-ng --cpu "$load" --timeout $((runs * 200))s >/dev/null 2>&1 &
stress=$!
trap 'kill $stress 2>/dev/null' EXIT
sleep 1
pass=0 hang=0 fail=0
start=$(date +%s)
for i in $(seq "$runs"); do
    t0=$(date +%s)
    timeout -s KILL 150 "$test" >"$logs/run$i.log" 2>&1
    rc=$?
    t=$(($(date +%s) - t0))
    if [ $rc = 0 ]; then
        pass=$((pass + 1))
        rm -f "$logs/run$i.log"
    elif [ $rc = 137 ]; then
        hang=$((hang + 1))
        echo "run $i: hung (killed after 150 s), log $logs/run$i.log"
    else
        fail=$((fail + 1))
        echo "run $i: failed (status $rc, $t s), log $logs/run$i.log"
    fi
    echo "run $i: status $rc, $t s" >>"$logs/times"
done
echo "runs=$runs passed=$pass failed=$fail hung=$hang load=stress-ng --cpu $load total=$(($(date +%s) - start)) s logs=$logs"
[ $pass = "$runs" ]
