#!/usr/bin/env bash
# The Windows service against Wine's own service manager and registry, in a
# Wine prefix made for this run and removed after it: install and what the
# manager then reports, the event-log source, installing twice (refused, the
# entry kept as it was), start with /health answering, restart, stop,
# uninstall, uninstalling twice, an install over another program's entry
# (refused, and the reason in the Application log), and an install over an
# event-log source left behind. On the way, the service's events (Wine
# writes each reported event's text on its eventlog debug channel), its
# launch of an address through the user's default handler, a start on a port
# that is taken (tried again while the start stays pending, then stopped
# with the service-specific code), and the stop of a stand-in service that
# ignores stop requests.
#
#   service_test.sh BRIDGE.exe SVCQUERY.exe STUBBORN.exe
#
# The service runs with no arguments, so it listens on the default port 8765:
# nothing else may use that port meanwhile (ctest: RESOURCE_LOCK port8765).
# Under qemu every Wine start costs seconds, so the steps share one prefix
# and one wineserver, and each waits with a generous bound.
set -uo pipefail

bridge=${1:?usage: service_test.sh BRIDGE.exe SVCQUERY.exe STUBBORN.exe}
query=${2:?usage: service_test.sh BRIDGE.exe SVCQUERY.exe STUBBORN.exe}
stubborn=${3:?usage: service_test.sh BRIDGE.exe SVCQUERY.exe STUBBORN.exe}
port=8765
display="Korvex Clinic Bridge Service"
eventlog='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\KorvexBridge'
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'

work=$(mktemp -d "${TMPDIR:-/tmp}/korvex-service.XXXXXX")
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
listener= watchdog=
cleanup() {
    [[ -n $watchdog ]] && kill "$watchdog" 2>/dev/null
    [[ -n $listener ]] && kill "$listener" 2>/dev/null
    # Ends this prefix's wineserver and every Wine process of the prefix,
    # the service's included; no other prefix is touched.
    [[ -d $WINEPREFIX ]] && timeout 60 wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ctest ends a test past its TIMEOUT with SIGKILL, which would leave this
# prefix's wineserver and the service (on port 8765, which the next tests
# need) running. So the run ends itself first (KORVEX_TEST_SECONDS, set
# below the TIMEOUT), through the cleanup: the Wine processes are ended,
# which ends the step that waits on one, and the script is told why.
deadline() { # SECONDS
    sleep "$1" >/dev/null 2>&1 &
    local sleeper=$!
    trap 'kill "$sleeper"; exit 0' TERM
    wait "$sleeper" || exit 0
    timeout 60 wineserver -k 2>/dev/null
    kill -USR1 $$
}
if [[ -n ${KORVEX_TEST_SECONDS:-} ]]; then
    trap 'echo "FAIL: the run took longer than $KORVEX_TEST_SECONDS s" >&2; exit 1' USR1
    deadline "$KORVEX_TEST_SECONDS" &
    watchdog=$!
fi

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
winpath() { echo "Z:$(realpath -s "$1" | tr / '\\')"; }

# The events reported so far, one "TYPE text" a line (information, warning,
# error), from Wine's eventlog channel in the services' standard error:
# ReportEventW writes an information event as a trace, a warning as a warn
# and an error as an err message, the text as a C literal.
events() {
    tr -d '\r' <"$work/services.log" |
        sed -nE 's/^([0-9a-f]+:)?(trace|warn|err):eventlog:ReportEventW L"(.*)"$/\2 \3/p' |
        sed -E 's/^trace /information /; s/^warn /warning /; s/^err /error /; s/\\"/"/g; s/\\\\/\\/g'
}
# Waits up to 60 seconds for an event line matching the regex.
expect_event() { # what regex
    local end=$((SECONDS + 60))
    while ((SECONDS < end)); do
        grep -qE "$2" <<<"$(events)" && { pass "$1"; return; }
        sleep 1
    done
    fail "$1: no event matches [$2]; events: $(events)"
}
count_events() { grep -cE "$1" <<<"$(events)"; }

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
# one that the steps below truncate. The services inherit its environment,
# and with it the event-log channel.
if ! WINEDEBUG=-all,+eventlog timeout -k 10 360 wine "$query" ready 300 >"$work/services.log" 2>&1; then
    echo "FAIL: the service manager did not come up: $(cat "$work/services.log")" >&2
    exit 1
fi

# The command line the entry must carry: the path as Wine shows it to the
# program, quoted when it holds a space or a tab.
exe_path=$(winpath "$bridge")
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
# The entry starts this very program, and is still refused: a script that
# installs by hand learns that one is there. The entry stays as it was.
action install
expect_status "second install exit status" 1
expect_match "second install fatal line" "$err" \
    "^$stamp service action install failed: Failed to install $display: service KorvexBridge already exists$"
expect "second install writes nothing on standard output" "$out" ""
wine_run 120 "$query" config KorvexBridge
expect "entry unchanged by the second install" "$(sed -n 4p <<<"$out")" "path=$exe_path"

echo "== start"
action start
expect_status "start exit status" 0
expect "start line" "$out" "service action start succeeded"
wine_run 180 "$query" wait KorvexBridge RUNNING 150
expect "running after start" "$out" "state=RUNNING exit=0 specific=0"
body=$(health)
expect_match "/health answers from the service" "$body" '"status":"ok".*"edition":"legacy"'
expect_event "started event, as information" \
    "^information $display started, serving http://127\.0\.0\.1:$port\$"

echo "== open-url from the service"
# The default handler for http addresses becomes svcquery's recorder, which
# keeps the command line it was started with. Wine has no session apart from
# the service's: the hand-over to a copy started with the user's token runs
# whole, but on the one desktop there is.
record=$work/opened
handler="\"$(winpath "$query")\" record $(winpath "$record") "
for scheme in http https; do
    wine_run 120 reg add "HKCR\\$scheme\\shell\\open\\command" /ve /t REG_SZ /d "$handler%1" /f
    expect_status "default handler for $scheme replaced" 0
done
# No %VAR% in the addresses: Wine's shell expands it in the handler's
# command line, which the Windows shell does only for a REG_EXPAND_SZ
# template and before it puts the address in.
for address in 'http://127.0.0.1:8765/a b/"q"/?x=1&y=^2&&z=^^' 'https://example.org/\u00fc/"^&"'; do
    address=$(printf '%b' "$address")
    rm -f "$record"
    body=$(jq -cn --arg url "$address" '{url: $url}' 2>/dev/null ||
        python3 -c 'import json,sys; print(json.dumps({"url": sys.argv[1]}))' "$address")
    code=$(curl -s -o /dev/null -w '%{http_code}' -m 30 -H 'Content-Type: application/json' \
        --data-binary "$body" "http://127.0.0.1:$port/api/system/open-url")
    expect "open-url status for [$address]" "$code" 200
    for _ in $(seq 90); do [[ -s $record ]] && break; sleep 1; done
    opened=$(cat "$record" 2>/dev/null)
    # The shell puts the address in place of %1 as it stands.
    expect "the handler got [$address] unchanged" "${opened#"$handler"}" "$address"
done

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
expect_event "server's end after a stop, as information" \
    "^information server stopped with error: http: Server closed\$"
expect_event "stopped event, as information" "^information $display stopped\$"

echo "== start on a port that is taken"
started_before=$(count_events "^information $display started")
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
time.sleep(600)
' "$port" &
listener=$!
for _ in $(seq 30); do port_open && break; sleep 1; done
action start
expect_status "start beside a taken port exit status" 0
# The port is tried again for 30 seconds (it may be let go at boot) while
# the start stays pending, with a wait hint and a checkpoint that moves.
wine_run 60 "$query" pending KorvexBridge 5
expect "start pending while the port is tried again" "$out" "pending=START_PENDING wait=5000 moving=yes"
expect_event "a taken port, as a warning" \
    "^warning port $port is in use; trying again every 1000 ms for 30000 ms\$"
# Then the service stops with ERROR_SERVICE_SPECIFIC_ERROR and its own code
# for a taken port, and the manager records why.
wine_run 180 "$query" wait KorvexBridge STOPPED 120
expect "stopped with the taken port's code" "$out" "state=STOPPED exit=1066 specific=4"
expect_event "why, as an error naming the port" \
    "^error $display cannot listen on port $port, which is in use by .+; the service stops: listen tcp 127\.0\.0\.1:$port: bind: .+"
expect "no started event without a listener" "$(count_events "^information $display started")" "$started_before"
kill "$listener" 2>/dev/null
wait "$listener" 2>/dev/null
listener=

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

echo "== stop of a service slower than the allowance"
# A stand-in under the bridge's service name that takes five seconds to stop.
control='HKLM\SYSTEM\CurrentControlSet\Control'
wine_run 120 reg add "$control" /v WaitToKillServiceTimeout /t REG_SZ /d 1000 /f
wine_run 120 sc create KorvexBridge binpath= "$(winpath "$stubborn")"
expect_status "stand-in service created" 0
# Another program's entry under the bridge's name is left alone; the failure
# says what to do, on standard error and in the Application log (where an
# installer's failed step leaves it).
WINEDEBUG=-all,+eventlog wine_run 300 "$bridge" -service install
expect_status "install over another program's entry exit status" 1
refused="service action install failed: Failed to install $display: service KorvexBridge already exists and runs another program \(.*stubborn_service\.exe\); uninstall that one first \(.+ -service uninstall, or sc delete KorvexBridge\)"
expect_match "install over another program's entry fatal line" "$(grep -v ':eventlog:' <<<"$err")" "^$stamp $refused$"
# Wine cuts a long event text short on its channel: the beginning is enough.
if grep -qE "^([0-9a-f]+:)?err:eventlog:ReportEventW L\"service action install failed: Failed to install $display: service KorvexBridge already exists and runs another program" <<<"$err"; then
    pass "install over another program's entry, as an error event"
else
    fail "install over another program's entry, as an error event: $err"
fi
wine_run 120 "$query" config KorvexBridge
expect_match "another program's entry unchanged" "$(sed -n 4p <<<"$out")" "stubborn_service\.exe"
too_slow="the service did not stop within 1100 ms"
for verb in stop restart; do
    action start
    wine_run 180 "$query" wait KorvexBridge RUNNING 150
    expect "stand-in running before $verb" "$out" "state=RUNNING exit=0 specific=0"
    action "$verb"
    expect_status "$verb that runs out of time exit status" 1
    expect_match "$verb that runs out of time fatal line" "$err" \
        "^$stamp service action $verb failed: Failed to $verb $display: $too_slow$"
    expect "$verb that runs out of time writes nothing on standard output" "$out" ""
    # Stopped by itself, and not started again by the restart.
    wine_run 120 "$query" wait KorvexBridge STOPPED 60
    expect "stand-in stopped by itself after $verb" "$out" "state=STOPPED exit=0 specific=0"
done
wine_run 120 sc delete KorvexBridge
wine_run 120 reg delete "$control" /v WaitToKillServiceTimeout /f

echo "== install over a left-over event-log source"
wine_run 120 reg add "$eventlog" /v Leftover /t REG_DWORD /d 1 /f
expect_status "left-over key made" 0
action install
expect_status "install over left-over key exit status" 0
expect "install over left-over key line" "$out" "service action install succeeded"

echo
echo "$passed passed, $failed failed"
(( failed == 0 ))
