#!/usr/bin/env bash
# The LAN server's DNS-SD advertisement, seen for real: a network namespace of its own with only
# `lo`, a private system D-Bus and avahi-daemon inside it, our server advertising
# "_veltrimora._tcp" there, and avahi-browse finding it with the bound port. Nothing runs in the
# machine's own network namespace, so nothing is multicast on a real network.
#   avahi_netns_test.sh PATH_TO_http_serve
# Exit 77 (skipped) with the reason when the machine cannot host the namespace.
set -uo pipefail
program="$1"
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root to create a network namespace (CI runs as root)"
for tool in ip dbus-daemon avahi-daemon avahi-browse unshare; do
    command -v "$tool" >/dev/null || skip "missing $tool (scripts/install-deps installs it)"
done

ns="veltrimora-mdns-$$"
work="$(mktemp -d)"
bus=""
avahi=""
serve=""

# True while the process runs (a zombie has ended).
running() {
    local state
    state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" && [ "$state" != Z ]
}
# Stops one process: SIGTERM, up to `grace` seconds to end, then SIGKILL. Fails, naming the
# process, when it had to be killed.
stop() {
    local pid="$1" grace="$2" name i
    [ -n "$pid" ] || return 0
    name="$(cat "/proc/$pid/comm" 2>/dev/null)"
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < grace * 10; i++)); do
        running "$pid" || return 0
        sleep 0.1
    done
    echo "clean-up: $name (pid $pid) still ran ${grace} s after SIGTERM; killing it" >&2
    kill -KILL "$pid" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
        running "$pid" || break
        sleep 0.1
    done
    return 1
}
# Every step is bounded, so a process that will not end can never hold up the test run. The
# server goes first, while the daemons it talks to still answer, as it would on a machine.
cleanup() {
    trap - EXIT
    stop "$serve" 10
    stop "$avahi" 10
    stop "$bus" 10
    timeout 10 ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    timeout 10 ip netns del "$ns" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns" 2>"$work/netns.err" || skip "cannot create a network namespace: $(cat "$work/netns.err")"
ip -n "$ns" link set lo up
# Avahi only uses interfaces that can multicast; lo cannot by default.
ip -n "$ns" link set lo multicast on

# A private system bus, permissive: only this test's processes can reach its socket.
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/system_bus_socket"
ip netns exec "$ns" dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile \
    >"$work/dbus.log" 2>&1 &
bus=$!
for _ in $(seq 100); do [ -S "$work/system_bus_socket" ] && break; sleep 0.05; done
[ -S "$work/system_bus_socket" ] || { cat "$work/dbus.log"; echo "FAIL: private D-Bus did not start"; exit 1; }

# avahi-daemon keeps its pid file and socket under /run/avahi-daemon: give it a private /run
# in a mount namespace of its own so that it never meets a daemon of the machine.
cat >"$work/avahi.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[publish]
publish-addresses=yes
CONF
ip netns exec "$ns" unshare --mount sh -c "mount -t tmpfs tmpfs /run && \
    exec avahi-daemon --no-rlimits --no-drop-root --no-chroot -f '$work/avahi.conf'" \
    >"$work/avahi.log" 2>&1 &
avahi=$!

ip netns exec "$ns" "$program" --bind any --advertise _veltrimora._tcp >"$work/serve.out" 2>&1 &
serve=$!
for _ in $(seq 100); do grep -q '^port ' "$work/serve.out" && break; sleep 0.05; done
port="$(awk '/^port /{print $2}' "$work/serve.out")"
[ -n "$port" ] || { cat "$work/serve.out"; echo "FAIL: server did not start"; exit 1; }

found=""
for _ in $(seq 40); do
    out="$(ip netns exec "$ns" timeout 5 avahi-browse -rpt _veltrimora._tcp 2>&1)"
    if echo "$out" | grep -q "^=;.*;_veltrimora._tcp;.*;$port;"; then
        found=yes
        break
    fi
    sleep 0.25
done
if [ -z "$found" ]; then
    echo "--- avahi-browse"; echo "$out"; echo "--- avahi-daemon"; cat "$work/avahi.log"
    echo "FAIL: _veltrimora._tcp on port $port was not seen"
    exit 1
fi
echo "$out" | grep "^=;"

# The server ends by itself, and cleanly, on SIGTERM.
if ! stop "$serve" 10; then
    echo "FAIL: http_serve did not end within 10 s of SIGTERM"
    exit 1
fi
wait "$serve"
status=$?
serve=""
if [ "$status" -ne 0 ]; then
    cat "$work/serve.out"
    echo "FAIL: http_serve ended with status $status after SIGTERM"
    exit 1
fi
echo "PASS: _veltrimora._tcp advertised on port $port inside $ns; the server stopped on SIGTERM"
