# Shared by the install checks: failing, a fresh work directory, and a
# simulated exchange started from the tree under test.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# fresh_dir BASE NAME: an empty directory BASE/NAME.XXXXXX, removed at exit.
fresh_dir() {
    mkdir -p "$1"
    work_dir=$(mktemp -d "$1/$2.XXXXXX")
    trap 'stop_sim; rm -rf "$work_dir"' EXIT
}

sim_pid=
stop_sim() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null || true
        wait "$sim_pid" 2>/dev/null || true
        sim_pid=
    fi
}

# start_sim KELMOSIM DIR: the demo exchange on a free port; sets sim_port.
start_sim() {
    rm -f "$2/port"
    "$1" --demo --port 0 --port-file "$2/port" --time-limit 120 >"$2/sim.out" 2>&1 &
    sim_pid=$!
    local deadline=$((SECONDS + 20))
    while [ ! -s "$2/port" ]; do
        kill -0 "$sim_pid" 2>/dev/null || fail "kelmosim ended at start: $(cat "$2/sim.out")"
        [ $SECONDS -lt $deadline ] || fail "kelmosim wrote no port file in 20 s"
        sleep 0.05
    done
    sim_port=$(cat "$2/port")
}

# check_listing TARVEX: tarvex's whole listing of the demo exchange.
check_listing() {
    local out status=0
    out=$("$1" -kelmoip 127.0.0.1 -kelmoport "$sim_port" -l) || status=$?
    [ "$status" -eq 0 ] || fail "$1 -l ended with status $status: $out"
    local expected
    expected="Kelmo ip address:127.0.0.1
Password:*******
Readfile:vkd_conf.bin
Writefile:vkd_conf.bin
Kelmo port:$sim_port
Connection in process...
Successfuly connected to:127.0.0.1

BINARYMODE_OK
module 01 KRT  version 1.02.03 status OK  [2009-03-14 15:26:53]
module 02 RQ-1 version 2.04.17 status OK  [2023-11-02 08:05:09]
module 05 RQ-2 version 3.15.00 status OK  [2024-06-30 23:59:58]
module 17 DGLN version 1.00.00 status IGN [2019-01-01 00:00:00]
module 63 T906 version 6.55.35 status OK  absent"
    [ "$out" = "$expected" ] || fail "listing of $1 differs:
$(diff <(echo "$expected") <(echo "$out"))"
}

# check_help TARVEX KELMOSIM VERSION: the help and version texts.
check_help() {
    local out status=0
    out=$("$1" -h) || status=$?
    [ "$status" -eq 1 ] || fail "$1 -h ended with status $status"
    grep -q '^	tarvex - loader and writer configuration manager ATS Q-417 version=58294$' <<<"$out" ||
        fail "$1 -h printed: $out"
    out=$("$2" --version) || fail "$2 --version failed"
    [ "$out" = "kelmosim $3" ] || fail "$2 --version printed: $out"
}

# check_ctl_listing TARVEXCTL VERSION: its version, and its listing of the
# demo exchange through the tarvex beside it.
check_ctl_listing() {
    local out status=0
    out=$("$1" --version) || fail "$1 --version failed"
    [ "$out" = "tarvexctl $2" ] || fail "$1 --version printed: $out"
    out=$("$1" list "127.0.0.1:$sim_port" 2>&1) || status=$?
    [ "$status" -eq 0 ] || fail "$1 list ended with status $status: $out"
    local expected="MODULE  TYPE  VERSION  STATUS  CONFIGURED
1       KRT   1.02.03  OK      2009-03-14T15:26:53
2       RQ-1  2.04.17  OK      2023-11-02T08:05:09
5       RQ-2  3.15.00  OK      2024-06-30T23:59:58
17      DGLN  1.00.00  IGN     2019-01-01T00:00:00
63      T906  6.55.35  OK      absent"
    [ "$out" = "$expected" ] || fail "listing of $1 differs:
$(diff <(echo "$expected") <(echo "$out"))"
}
