#!/bin/bash
# bench/rig/rig_tests_under_load.sh [BUILD_DIR] [RUNS] [WORKERS] [LOAD_CPUS]
#
# The rig's tests run again and again while CPUs are kept busy
# (stress-ng --cpu WORKERS, default one worker per CPU, on the CPUs
# LOAD_CPUS, default all of them). The tests run the real magno in real
# time, so this is where a race with a signal or with the scheduler shows.
# A run still going after 100 s is looked at before it is ended at 150 s:
# every real-time thread of the machine, the run's processes with their
# kernel stacks, signal masks and (with gdb) their own stacks go into its
# log, which is kept, as is the log of a failed run.
set -u
build=${1:-build/dev}
runs=${2:-50}
workers=${3:-$(nproc)}
cpus=${4:-0-$(($(nproc) - 1))}
test=$build/tests/rig/rig_test
[ -x "$test" ] || { echo "no $test (build the tests first)" >&2; exit 2; }
logs=$(mktemp -d "${TMPDIR:-/tmp}/rig-load.XXXXXX")
taskset -c "$cpus" stress-ng --cpu "$workers" --timeout $((runs * 200))s >/dev/null 2>&1 &
stress=$!
trap 'kill $stress 2>/dev/null' EXIT
sleep 1

descendants() {
    local c
    for c in $(pgrep -P "$1"); do
        echo "$c"
        descendants "$c"
    done
}

look_at() {
    local p=$1 c
    echo "=== still running after 100 s: $(date -u)"
    echo "--- real-time threads of the machine (not the kernel's own)"
    ps -eLo pid,tid,cls,rtprio,psr,stat,etime,args | awk 'NR == 1 || ($3 == "FF" || $3 == "RR") && $4 < 99 && $4 != 50'
    echo "--- the run"
    ps -o pid,ppid,stat,cls,rtprio,psr,wchan:30,etime,args -p "$p" $(descendants "$p")
    for c in $(descendants "$p"); do
        echo "--- $c: $(tr '\0' ' ' </proc/$c/cmdline 2>/dev/null)"
        cat /proc/$c/stack 2>/dev/null
        grep -E 'State|SigPnd|ShdPnd|SigBlk|SigCgt|Cpus_allowed_list' /proc/$c/status 2>/dev/null
        command -v gdb >/dev/null && gdb -p "$c" -batch -ex 'thread apply all bt' 2>/dev/null | grep -E '^#|^Thread'
    done
}

pass=0 hang=0 fail=0
start=$(date +%s)
for i in $(seq "$runs"); do
    t0=$(date +%s)
    log=$logs/run$i.log
    "$test" >"$log" 2>&1 &
    p=$!
    looked=0 killed=0
    while kill -0 "$p" 2>/dev/null; do
        t=$(($(date +%s) - t0))
        if [ $t -ge 100 ] && [ $looked = 0 ]; then
            look_at "$p" >>"$log.state" 2>&1
            looked=1
        fi
        if [ $t -ge 150 ]; then
            for c in $(descendants "$p"); do kill -KILL "$c" 2>/dev/null; done
            kill -KILL "$p" 2>/dev/null
            killed=1
            break
        fi
        sleep 1
    done
    wait "$p"
    rc=$?
    t=$(($(date +%s) - t0))
    if [ $killed = 1 ]; then
        hang=$((hang + 1))
        echo "run $i: hung (killed after 150 s), log $log, state $log.state"
    elif [ $rc = 0 ]; then
        pass=$((pass + 1))
        rm -f "$log" "$log.state"
    else
        fail=$((fail + 1))
        echo "run $i: failed (status $rc, $t s), log $log"
    fi
    echo "run $i: status $rc, $t s" >>"$logs/times"
done
echo "runs=$runs passed=$pass failed=$fail hung=$hang load=stress-ng --cpu $workers on CPUs $cpus total=$(($(date +%s) - start)) s logs=$logs"
[ $pass = "$runs" ]
