#!/usr/bin/env bash
# Runs tarvik-adsb.service under a real systemd: boots a Debian 12 container
# (debootstrap, systemd-nspawn, its own network namespace) with the packages
# of tools/build_packages.sh installed, and checks that the unit starts as
# its user inside its sandbox, listens on its Beast port, waits for a
# receiver, stops cleanly, comes back after a crash, and decodes the
# built-in test signal when the settings file asks for it.
#   tools/service_check.sh [folder of the .deb files, default build-deb]
# Needs root (or sudo) and Debian's archive.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=$(cd "${1:-build-deb}" && pwd)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
fail() { echo "FAIL: $*" >&2; exit 1; }
ls "$debs"/tarvik-adsb_*.deb "$debs"/libtarvik0_*.deb >/dev/null 2>&1 \
    || fail "no packages in $debs: run tools/build_packages.sh first"

need=()
command -v systemd-nspawn >/dev/null || need+=(systemd-container)
command -v debootstrap >/dev/null || need+=(debootstrap)
if [ ${#need[@]} -gt 0 ]; then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}"
fi

root=$(mktemp -d /tmp/tarvik-service.XXXXXX)
# The container's / : its users (the service's, D-Bus's) must get through.
chmod 755 "$root"
ns=""
stop_container() {
    [ -n "$ns" ] || return 0
    if $sudo kill -0 "$ns" 2>/dev/null; then
        $sudo kill -TERM "$ns" 2>/dev/null || true
        for _ in $(seq 30); do $sudo kill -0 "$ns" 2>/dev/null || break; sleep 1; done
        $sudo kill -KILL "$ns" 2>/dev/null || true
    fi
    wait "$ns" 2>/dev/null || true
    ns=""
}
cleanup() {
    stop_container
    # Never remove a tree something is still mounted in.
    if findmnt -R -n -o TARGET "$root" >/dev/null 2>&1; then
        echo "mounts left under $root; not removed" >&2
    else
        $sudo rm -rf "$root"
    fi
}
trap cleanup EXIT

echo "== container"
$sudo debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$root" \
    http://deb.debian.org/debian >"$root.log" 2>&1 || { tail -20 "$root.log" >&2; fail "debootstrap"; }
rm -f "$root.log"
$sudo cp "$debs"/libtarvik0_*.deb "$debs"/tarvik-adsb_*.deb "$root/root/"
# Not booted yet: the package's maintainer scripts run as on a fresh system.
$sudo systemd-nspawn -q --keep-unit --register=no -D "$root" --pipe -- /bin/sh -c \
    'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /root/*.deb' \
    >/dev/null || fail "installing the packages in the container"

$sudo systemd-nspawn -q --keep-unit --register=no --private-network -D "$root" -b \
    --console=passive >/dev/null 2>&1 &
ns=$!
# The container's systemd is the child of systemd-nspawn (which sudo may
# have started), once that child has become systemd.
init=""
for _ in $(seq 50); do
    nspawn=$(pgrep -n -f -- "--private-network -D $root -b" || true)
    [ -n "$nspawn" ] && init=$(pgrep -P "$nspawn" -x systemd | head -1 || true)
    [ -n "$init" ] && break
    sleep 0.2
done
[ -n "$init" ] || fail "the container did not start"
# Every command in the container is bounded: a hung unit fails the check.
in_ct() { timeout 90 $sudo nsenter -t "$init" -a "$@"; }
state=$(in_ct systemctl is-system-running --wait || true)
case "$state" in
running | degraded) ;;
*) fail "the container's systemd is '$state'; jobs: $(in_ct systemctl list-jobs --no-pager 2>&1 | head -5)" ;;
esac

prop() { in_ct systemctl show tarvik-adsb -p "$1" --value; }
journal() { in_ct journalctl -u tarvik-adsb --no-pager -o cat; }
exited_cleanly() { [ "$(prop Result)" = success ] && [ "$(prop ExecMainStatus)" = 0 ]; }
# Retries a check for up to $1 seconds.
within() {
    local seconds=$1
    shift
    for _ in $(seq $((seconds * 5))); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.2
    done
    return 1
}
waiting() { journal | grep -qx "No receiver found; trying again every second"; }
listening() { in_ct bash -c 'exec 3<>/dev/tcp/127.0.0.1/30005'; }

echo "== the service waits for a receiver"
within 20 in_ct systemctl is-active --quiet tarvik-adsb || fail "not active: $(journal | tail -5)"
within 20 waiting || fail "no wait for a receiver in the journal: $(journal | tail -5)"
within 20 listening || fail "nothing listens on port 30005"
pid=$(prop MainPID)
status=$(in_ct cat "/proc/$pid/status")
uid=$(in_ct id -u tarvik-adsb)
grep -Eq "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$" <<<"$status" || fail "not running as tarvik-adsb"
grep -Eq "^CapEff:\s+0+$" <<<"$status" || fail "has capabilities"
grep -Eq "^NoNewPrivs:\s+1$" <<<"$status" || fail "may gain privileges"
grep -Eq "^Seccomp:\s+2$" <<<"$status" || fail "no system call filter"

echo "== stop"
in_ct systemctl stop tarvik-adsb || fail "stop"
exited_cleanly || fail "stopped with $(prop Result), status $(prop ExecMainStatus)"

echo "== restart after a crash"
in_ct systemctl start tarvik-adsb
within 20 in_ct systemctl is-active --quiet tarvik-adsb || fail "not active after start"
pid=$(prop MainPID)
in_ct bash -c "kill -KILL $pid"
restarted() { [ "$(prop NRestarts)" = 1 ] && [ "$(prop ActiveState)" = active ]; }
within 40 restarted || fail "not restarted after SIGKILL: $(prop NRestarts) restarts, $(prop ActiveState)"

echo "== the settings file: decode the test signal"
settings=$root/etc/default/tarvik-adsb
echo 'TARVIK_ADSB_OPTIONS="-F fake.test"' | $sudo tee "$settings" >/dev/null
in_ct systemctl restart tarvik-adsb
ended() { [ "$(prop ActiveState)" = inactive ]; }
within 30 ended || fail "the file run did not end"
exited_cleanly || fail "the file run ended with $(prop Result), status $(prop ExecMainStatus)"
journal | grep -Eq "^DF17 +: +364$" || fail "no summary of the test signal: $(journal | tail -5)"

in_ct systemctl poweroff || true
for _ in $(seq 60); do $sudo kill -0 "$ns" 2>/dev/null || break; sleep 0.5; done
stop_container
echo "service check passed"
