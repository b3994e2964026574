#!/bin/bash
# bench/rig/link_e.sh [BUILD_DIR] [RUNS] [CPUS_A] [CPUS_B] [PARTS]
#
# magno E measured in real time through tools/rig/link, against the real
# magno on the far end of the cable, RUNS times each (default 5):
#   - E plays the demo cassette, R captures it at 44100 and at 8000 Hz
#     (link -- magno E demo.tap -- magno R -sRATE out.tap): the capture
#     against demo.tap by x1tap compare --tolerance;
#   - W plays an image onto E's blank cassette
#     (link -- magno E new.tap -- magno W img.tap): new.tap against img.tap;
#   - C with every command code, the searches included: the answers (from
#     the sensor line on) against magno-sim's with the same cassette;
#   - V against E playing the image V compares with;
#   - beside these, the same R and W against the rig's simulated recorder
#     on B's CPUs (what the machine's own hold-ups do without E), and R -g3
#     at 8000 Hz through E (the passes rewind E's tape).
# Every run also gives E's worst hold-up ("最大の遅れ"). The cassettes are
# made by the simulator: demo.tap is its demo cassette as its R captures
# it at 44100 Hz, img.tap the same at 8000 Hz. CPUS_A and CPUS_B are link's
# --cpus-a and --cpus-b (default: link's halves). Run it on a quiet
# machine; it takes about ten minutes and never fails a build. The
# outputs of every run stay in the work folder named at the end. PARTS
# (default all) picks some of: r44100 base44100 r8000 base8000 g3 w basew
# c v, separated by commas.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-$here/../../build/dev}" && pwd)
runs=${2:-5}
cpus_a=${3:-}
cpus_b=${4:-}
parts=",${5:-r44100,base44100,r8000,base8000,g3,w,basew,c,v},"
part() { [[ $parts == *",$1,"* ]]; }
link=$here/../../tools/rig/link
magno=$build/magno
sim=$build/magno-sim
x1tap=$build/tools/x1tap/x1tap
for f in "$magno" "$sim" "$x1tap" "$build/tools/rig/magno_rig_link"; do
    [ -x "$f" ] || { echo "no $f (build the tests first)" >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/link-e.XXXXXX")
cd "$work" || exit 2
opts=(--build "$build")
[ -n "$cpus_a" ] && opts+=(--cpus-a "$cpus_a")
[ -n "$cpus_b" ] && opts+=(--cpus-b "$cpus_b")

"$sim" R -s44100 demo.tap >sim-demo.out 2>&1 || { echo "magno-sim R -s44100 demo.tap failed" >&2; exit 2; }
"$sim" R -s8000 img.tap >sim-img.out 2>&1 || { echo "magno-sim R -s8000 img.tap failed" >&2; exit 2; }

# E's worst hold-up in a link's output, in us ("-" where E said none)
worst() {
    local w
    w=$(sed -n 's/^最大の遅れ: \([0-9]*\)us$/\1/p' "$1" | head -1)
    echo "${w:--}"
}
# how E (A) ended, from its head line: "status 0", "signal ..."
e_end() { sed -n 's/^--- A: .* (\(.*\))$/\1/p' "$1" | head -1; }
# B's part of a link's output
part_b() { sed -n '/^--- B: /,$p' "$1" | tail -n +2; }
# the answers of a C run: from the sensor line on
answers() { sed -n '/^CZ8RL1センサー状態/,$p'; }
# "within tolerance: ..., worst run 8 % off" -> 8
run_off() { sed -n 's/.*worst run \([0-9.]*\) % off.*/\1/p' <<<"$1"; }
# OUT judged against REF as a user would (x1tap compare --tolerance): sets
# the caller's cst (the status, "-" where OUT is missing) and cmp (the
# first line, or MISSING), and counts a match in the caller's ok
judge() {
    local ref=$1 out=$2 missing=$3
    cst=-
    if [ -f "$out" ]; then
        cmp=$("$x1tap" compare --tolerance "$ref" "$out" 2>&1)
        cst=$?
        cmp=$(head -1 <<<"$cmp")
    else
        cmp=$missing
    fi
    if [ "$cst" = 0 ]; then ok=$((ok + 1)); fi
}
# the caller's worst_off raised to the run off that its cmp names
note_off() {
    local off
    off=$(run_off "$cmp")
    if [ -n "$off" ] && { [ -z "$worst_off" ] || awk "BEGIN{exit !($off > $worst_off)}"; }; then
        worst_off=$off
    fi
}

echo "magno E through tools/rig/link, $runs runs each; $(nproc) CPUs; $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "build $build, link options: ${opts[*]}"
echo

capture() {
    local rate=$1 extra=${2:-} ok=0 worst_off="" holds=""
    local tag=r$rate${extra//[^a-z0-9]/}
    echo "E -> R at $rate Hz: link -- magno E demo.tap -- magno R -s$rate $extra${extra:+ }out.tap"
    for i in $(seq "$runs"); do
        local out=$tag-$i.tap log=$tag-$i.log
        "$link" "${opts[@]}" -- "$magno" E demo.tap -- "$magno" R -s"$rate" $extra "$out" </dev/null >"$log" 2>&1
        local st=$? cmp cst
        judge demo.tap "$out" "no image written"
        note_off
        holds+="$(worst "$log") "
        echo "  run $i: R status $st, E $(e_end "$log"); compare ($cst): $cmp; E's worst hold-up $(worst "$log") us"
    done
    echo "  within tolerance $ok of $runs; worst run off ${worst_off:--} %; E's worst hold-up per run (us): $holds"
    echo
}

playback() {
    local ok=0 worst_off="" holds=""
    echo "W -> E: link -- magno E new.tap -- magno W img.tap (img.tap at 8000 Hz)"
    for i in $(seq "$runs"); do
        local out=w-$i.tap log=w-$i.log
        rm -f "$out"
        "$link" "${opts[@]}" -- "$magno" E "$out" -- "$magno" W img.tap </dev/null >"$log" 2>&1
        local st=$? cmp cst
        judge img.tap "$out" "E wrote no image"
        note_off
        holds+="$(worst "$log") "
        echo "  run $i: W status $st, E $(e_end "$log"); compare ($cst): $cmp; E's worst hold-up $(worst "$log") us"
    done
    echo "  within tolerance $ok of $runs; worst run off ${worst_off:--} %; E's worst hold-up per run (us): $holds"
    echo
}

commands() {
    echo "C with every command code: link -- magno E demo.tap -- magno C CODE, against"
    echo "magno-sim --tape demo.tap --protect C CODE (E's cassette is write-protected without -w)"
    local code
    for code in 0 1 2 3 4 5 6 a 80 81; do
        "$sim" --tape demo.tap --protect C "$code" 2>&1 | answers >"sim-c$code.txt"
        local same=0 holds="" statuses=""
        for i in $(seq "$runs"); do
            local log=c$code-$i.log
            "$link" "${opts[@]}" -- "$magno" E demo.tap -- "$magno" C "$code" </dev/null >"$log" 2>&1
            statuses+="$? "
            part_b "$log" | answers >"c$code-$i.txt"
            cmp -s "sim-c$code.txt" "c$code-$i.txt" && same=$((same + 1))
            holds+="$(worst "$log") "
        done
        printf '  C %-2s: answered as the simulator %d of %d; statuses %s; E'"'"'s worst hold-up (us): %s\n' \
            "$code" "$same" "$runs" "$statuses" "$holds"
        printf '        the simulator: %s\n' "$(grep -v '^CZ8RL1センサー状態' "sim-c$code.txt" | tr '\n' ' ')"
    done
    echo
}

verify() {
    local ok=0 holds=""
    echo "V against E: link -- magno E demo.tap -- magno V demo.tap"
    for i in $(seq "$runs"); do
        local log=v-$i.log
        "$link" "${opts[@]}" -- "$magno" E demo.tap -- "$magno" V demo.tap </dev/null >"$log" 2>&1
        local st=$?
        local verdict
        verdict=$(part_b "$log" | grep '^照合結果' | head -1)
        [ $st = 0 ] && ok=$((ok + 1))
        holds+="$(worst "$log") "
        echo "  run $i: V status $st, E $(e_end "$log"): ${verdict:-(no verdict line)}; E's worst hold-up $(worst "$log") us"
    done
    echo "  V status 0 in $ok of $runs; E's worst hold-up per run (us): $holds"
    echo
}

# The same capture against the rig's own simulated recorder, on B's CPUs:
# what this machine's hold-ups do to R without E and the link.
baseline() {
    local rate=$1 ok=0
    echo "baseline, R at $rate Hz against the rig's simulated recorder: tools/rig/run --tape demo.tap -- magno R -s$rate out.tap"
    local set=()
    [ -n "$cpus_b" ] && set=(taskset -c "$cpus_b")
    for i in $(seq "$runs"); do
        local out=base$rate-$i.tap log=base$rate-$i.log
        "${set[@]}" "$here/../../tools/rig/run" --build "$build" --tape demo.tap -- "$magno" R -s"$rate" "$out" \
            </dev/null >"$log" 2>&1
        local st=$? cmp cst
        judge demo.tap "$out" "no image written"
        echo "  run $i: R status $st; compare ($cst): $cmp"
    done
    echo "  within tolerance $ok of $runs"
    echo
}

# W onto the rig's simulated recorder's blank cassette, saved and compared
# as E's: what the machine's hold-ups do to W without E and the link.
baseline_w() {
    local ok=0
    echo "baseline, W onto the rig's simulated recorder: tools/rig/run --blank 60 --save-tape saved.tap -- magno W img.tap"
    local set=()
    [ -n "$cpus_b" ] && set=(taskset -c "$cpus_b")
    for i in $(seq "$runs"); do
        local out=basew-$i.tap log=basew-$i.log
        rm -f "$out"
        "${set[@]}" "$here/../../tools/rig/run" --build "$build" --blank 60 --save-tape "$out" --save-rate 8000 \
            -- "$magno" W img.tap </dev/null >"$log" 2>&1
        local st=$? cmp cst
        judge img.tap "$out" "no cassette saved"
        echo "  run $i: W status $st; compare ($cst): $cmp"
    done
    echo "  within tolerance $ok of $runs"
    echo
}

part r44100 && capture 44100
part base44100 && baseline 44100
part r8000 && capture 8000
part base8000 && baseline 8000
part g3 && capture 8000 -g3
part w && playback
part basew && baseline_w
part c && commands
part v && verify
echo "outputs of every run: $work"
