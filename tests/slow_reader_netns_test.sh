#!/usr/bin/env bash
# A reply on its way to a slow reader, seen for real: the server in one network namespace, the
# reader in another, and a router namespace between them whose link towards the reader is shaped
# to a low rate with a long queue, as at a Wi-Fi access point at the edge of its range. The
# server's send buffer is made large, so that the socket takes the next piece of a reply only
# long after the stall time, while the reader goes on reading the whole time: the reply must
# arrive whole. A reader that reads nothing must still be cut once it has acknowledged nothing
# for the idle time. The idle time is lowered so that the run takes seconds.
#   slow_reader_netns_test.sh PATH_TO_http_serve
# Exit 77 (skipped) with the reason when the machine cannot host the namespaces.
set -uo pipefail
program="$1"
skip() { echo "SKIPPED: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces (CI runs as root)"
for tool in ip tc curl python3 ss; do
    command -v "$tool" >/dev/null || skip "missing $tool (scripts/install-deps installs it)"
done

server="veltrimora-slow-srv-$$"
router="veltrimora-slow-rtr-$$"
reader="veltrimora-slow-rdr-$$"
work="$(mktemp -d)"
serve=""
idle=1

cleanup() {
    trap - EXIT
    [ -n "$serve" ] && kill -TERM "$serve" 2>/dev/null && wait "$serve" 2>/dev/null
    for ns in "$server" "$router" "$reader"; do
        timeout 10 ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
        timeout 10 ip netns del "$ns" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

for ns in "$server" "$router" "$reader"; do
    ip netns add "$ns" 2>"$work/netns.err" ||
        skip "cannot create a network namespace: $(cat "$work/netns.err")"
    ip -n "$ns" link set lo up
done
# server (10.52.1.1) -- (10.52.1.2) router (10.52.2.2) -- (10.52.2.1) reader
ip -n "$server" link add name srv0 type veth peer name rtr0 netns "$router"
ip -n "$reader" link add name rdr0 type veth peer name rtr1 netns "$router"
ip -n "$server" addr add 10.52.1.1/24 dev srv0
ip -n "$router" addr add 10.52.1.2/24 dev rtr0
ip -n "$router" addr add 10.52.2.2/24 dev rtr1
ip -n "$reader" addr add 10.52.2.1/24 dev rdr0
for link in "$server srv0" "$router rtr0" "$router rtr1" "$reader rdr0"; do
    set -- $link
    ip -n "$1" link set dev "$2" up
done
ip -n "$server" route add default via 10.52.1.2
ip -n "$reader" route add default via 10.52.2.2
ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
# Towards the reader: 4 Mbit/s behind a 600 kB queue.
tc -n "$router" qdisc add dev rtr1 root tbf rate 4mbit burst 32k limit 600k 2>"$work/tc.err" ||
    skip "cannot shape the link with tc tbf: $(cat "$work/tc.err")"
# A send buffer of 4 MB from the start: the socket then takes the next piece of the reply only
# once more than a megabyte of it is read, which at this rate takes longer than the idle time.
ip netns exec "$server" sysctl -qw net.ipv4.tcp_wmem="4096 4194304 4194304"

ip netns exec "$server" "$program" --bind any --idle "$idle" >"$work/serve.out" 2>&1 &
serve=$!
for _ in $(seq 100); do grep -q '^port ' "$work/serve.out" && break; sleep 0.05; done
port="$(awk '/^port /{print $2}' "$work/serve.out")"
[ -n "$port" ] || { cat "$work/serve.out"; echo "FAIL: server did not start"; exit 1; }

# The slow reader reads all the time, as fast as the shaped link lets it.
body=5000000
got="$(ip netns exec "$reader" curl -s --max-time 60 -o /dev/null -w '%{size_download}' \
    "http://10.52.1.1:$port/bytes/$body")"
if [ "$got" != "$body" ]; then
    echo "FAIL: the slow reader got $got of $body bytes (the server cut it while it read)"
    exit 1
fi
echo "PASS: the slow reader got all $body bytes"

# The reader that reads nothing: a small receive window that fills at once, and a reply larger
# than what the server's socket, the router's queue and that window hold together. Once the
# server has no connection left to it, it reads what reached it: less than the reply.
body=16000000
mkfifo "$work/go"
ip netns exec "$reader" python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
s.connect(("10.52.1.1", int(sys.argv[1])))
s.sendall(("GET /bytes/%s HTTP/1.1\r\nHost: hub\r\n\r\n" % sys.argv[2]).encode())
print("sent", flush=True)
sys.stdin.readline()
total = 0
while True:
    try:
        chunk = s.recv(65536)
    except ConnectionResetError:
        break
    if not chunk:
        break
    total += len(chunk)
print("read", total, flush=True)
' "$port" "$body" <"$work/go" >"$work/reader.out" 2>&1 &
idler=$!
exec 3>"$work/go"
for _ in $(seq 200); do grep -q '^sent' "$work/reader.out" && break; sleep 0.05; done
grep -q '^sent' "$work/reader.out" || { cat "$work/reader.out"; echo "FAIL: reader did not connect"; exit 1; }
# Waits (60 s at most) for the server to end the connection: none established on its port.
cut=""
for _ in $(seq 600); do
    if [ -z "$(ip netns exec "$server" ss -Htn state established "( sport = :$port )")" ]; then
        cut=yes
        break
    fi
    sleep 0.1
done
echo go >&3
exec 3>&-
wait "$idler"
read_bytes="$(awk '/^read /{print $2}' "$work/reader.out")"
if [ -z "$cut" ]; then
    echo "FAIL: the server kept the connection of a reader that read nothing"
    exit 1
fi
if [ -z "$read_bytes" ] || [ "$read_bytes" -ge "$body" ]; then
    cat "$work/reader.out"
    echo "FAIL: the reader that read nothing was not cut (read ${read_bytes:-nothing} of $body)"
    exit 1
fi
echo "PASS: the reader that read nothing was cut after $read_bytes of $body bytes"
