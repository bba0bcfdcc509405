#!/usr/bin/env bash
# The Windows service against Wine's own service manager and registry, in a
# Wine prefix made for this run and removed after it: install and what the
# manager then reports, the event-log source, installing twice, start with
# /health answering, restart, stop, uninstall, uninstalling twice, and an
# install over an event-log source left behind.
#
#   service_test.sh BRIDGE.exe SVCQUERY.exe
#
# The service runs with no arguments, so it listens on the default port 8765:
# nothing else may use that port meanwhile (ctest: RESOURCE_LOCK port8765).
# Under qemu every Wine start costs seconds, so the steps share one prefix
# and one wineserver, and each waits with a generous bound.
set -uo pipefail

bridge=${1:?usage: service_test.sh BRIDGE.exe SVCQUERY.exe}
query=${2:?usage: service_test.sh BRIDGE.exe SVCQUERY.exe}
port=8765
display="Korvex Clinic Bridge Service"
eventlog='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\KorvexBridge'
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'

work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-service.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
cleanup() {
    # Ends this prefix's wineserver and every Wine process of the prefix,
    # the service's included; no other prefix is touched.
    [[ -d $WINEPREFIX ]] && timeout 60 wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok: $1"; }
fail() { failed=$((failed + 1)); echo "FAIL: $1" >&2; }
expect() { # what got want
    if [[ "$2" == "$3" ]]; then pass "$1"; else fail "$1: got [$2], want [$3]"; fi
}
# The exit status of the last wine_run, with its standard error when it is
# not the one wanted.
expect_status() { # what want
    if [[ "$rc" == "$2" ]]; then pass "$1"; else fail "$1: got [$rc], want [$2]; stderr: $err"; fi
}
# The whole text, line breaks included, against an extended regular
# expression.
expect_match() { # what text regex
    if [[ $2 =~ $3 ]]; then pass "$1"; else fail "$1: [$2] does not match [$3]"; fi
}

# wine_run SECONDS PROGRAM ARGS...: sets out, err (carriage returns removed)
# and rc.
wine_run() {
    local limit=$1
    shift
    timeout -k 10 "$limit" wine "$@" >"$work/out" 2>"$work/err"
    rc=$?
    out=$(tr -d '\r' <"$work/out")
    err=$(tr -d '\r' <"$work/err")
}
action() { wine_run 300 "$bridge" -service "$1"; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
# The health reply, once the port answers; empty after 90 seconds.
health() {
    local body end=$((SECONDS + 90))
    while ((SECONDS < end)); do
        body=$(curl -s -m 5 "http://127.0.0.1:$port/health") && [[ -n $body ]] && { echo "$body"; return; }
        sleep 1
    done
}
uptime_of() { sed -nE 's/.*"uptime_sec":([0-9]+).*/\1/p' <<<"$1"; }

if port_open; then
    echo "FAIL: port $port is already in use; the service test needs it" >&2
    exit 1
fi

echo "== prefix $WINEPREFIX"
timeout -k 10 600 wine wineboot --init >/dev/null 2>&1 || { echo "FAIL: wineboot" >&2; exit 1; }
timeout 120 wineserver -w
# A wineserver that stays up keeps one services.exe for the whole run. Left
# to itself, Wine shuts services.exe down with the last program of the
# prefix and boots it again with the next one, and under qemu a second
# services.exe was seen to start beside the first; boots also start every
# automatic-start service, ours included.
wineserver -p
# Wine's own messages from services.exe and the services it starts go to
# the standard error of the program that booted it: a file of its own, not
# one that the steps below truncate.
if ! timeout -k 10 360 wine "$query" ready 300 >"$work/services.log" 2>&1; then
    echo "FAIL: the service manager did not come up: $(cat "$work/services.log")" >&2
    exit 1
fi

# The command line the entry must carry: the path as Wine shows it to the
# program, quoted when it holds a space or a tab.
exe_path="Z:$(realpath -s "$bridge" | tr / '\\')"
[[ $exe_path == *[[:blank:]]* ]] && exe_path="\"$exe_path\""

echo "== install"
action install
expect_status "install exit status" 0
expect "install line" "$out" "service action install succeeded"

wine_run 120 "$query" config KorvexBridge
expect_status "config query" 0
expect "entry as the manager reports it" "$out" "type=0x10
start=2
error=0
path=$exe_path
account=LocalSystem
display=$display
group=
dependencies=
description=Background hardware integration bridge for Korvex Health Suite (X-ray, sensors, biometrics)."

wine_run 120 reg query "$eventlog"
expect "event-log source values in order" "$(grep REG_ <<<"$out" | tr -s ' ' | sed 's/^ //')" \
    'CustomSource REG_DWORD 0x1
EventMessageFile REG_EXPAND_SZ %SystemRoot%\System32\EventCreate.exe
TypesSupported REG_DWORD 0x7'

echo "== install twice"
action install
expect_status "second install exit status" 1
expect_match "second install fatal line" "$err" \
    "^$stamp service action install failed: Failed to install $display: service KorvexBridge already exists$"
expect "second install writes nothing on standard output" "$out" ""

echo "== start"
action start
expect_status "start exit status" 0
expect "start line" "$out" "service action start succeeded"
wine_run 180 "$query" wait KorvexBridge RUNNING 150
expect "running after start" "$out" "state=RUNNING exit=0 specific=0"
body=$(health)
expect_match "/health answers from the service" "$body" '"status":"ok".*"edition":"legacy"'

echo "== restart"
# Old enough that a fresh process is told apart by its uptime.
for _ in $(seq 30); do
    before=$(uptime_of "$(health)")
    [[ -z $before ]] || ((before >= 5)) && break
    sleep 1
done
action restart
expect_status "restart exit status" 0
expect "restart line" "$out" "service action restart succeeded"
wine_run 180 "$query" wait KorvexBridge RUNNING 150
expect "running after restart" "$out" "state=RUNNING exit=0 specific=0"
after=$(uptime_of "$(health)")
if [[ -n $after && -n $before ]] && (( after < before )); then
    pass "a new service process serves after restart"
else
    fail "uptime before restart [$before], after [$after]: not restarted"
fi

echo "== stop"
action stop
expect_status "stop exit status" 0
expect "stop line" "$out" "service action stop succeeded"
wine_run 120 "$query" wait KorvexBridge STOPPED 60
expect "stopped, the stop hook without failure" "$out" "state=STOPPED exit=0 specific=0"
for _ in $(seq 30); do port_open || break; sleep 1; done
if port_open; then fail "port $port still open after stop"; else pass "port closed after stop"; fi

echo "== stop when stopped"
action stop
expect_status "stop of a stopped service exit status" 1
# The manager's refusal in the system's words (Windows and Wine word it
# differently), never the bare error number.
not_active='(The service has not been started\.|Service not active\.)'
expect_match "stop of a stopped service fatal line" "$err" \
    "^$stamp service action stop failed: Failed to stop $display: $not_active$"

echo "== uninstall"
action uninstall
expect_status "uninstall exit status" 0
expect "uninstall line" "$out" "service action uninstall succeeded"
wine_run 120 reg query "$eventlog"
expect_status "event-log source removed" 1

echo "== uninstall twice"
action uninstall
expect_status "second uninstall exit status" 1
expect_match "second uninstall fatal line" "$err" \
    "^$stamp service action uninstall failed: Failed to uninstall $display: service KorvexBridge is not installed$"

echo "== install over a left-over event-log source"
wine_run 120 reg add "$eventlog" /v Leftover /t REG_DWORD /d 1 /f
expect_status "left-over key made" 0
action install
expect_status "install over left-over key exit status" 0
expect "install over left-over key line" "$out" "service action install succeeded"

echo
echo "$passed passed, $failed failed"
(( failed == 0 ))
