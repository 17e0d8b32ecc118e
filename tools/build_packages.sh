#!/usr/bin/env bash
# Builds the Debian packages (tarvik-adsb, libtarvik0, libtarvik-dev) from
# this tree in one command and checks them with lintian.
#   tools/build_packages.sh [--install-check] [output dir, default build-deb]
# The tree (tracked and untracked files, not the build folders) is copied to
# the output dir and built there; the .deb files land in the output dir.
# --install-check then installs the packages (root, or sudo), checks the user,
# the rule, the unit and a C program built against the installed library,
# and removes the packages again.
set -euo pipefail
cd "$(dirname "$0")/.."

install_check=0
if [ "${1:-}" = --install-check ]; then
    install_check=1
    shift
fi
out=$(mkdir -p "${1:-build-deb}" && cd "${1:-build-deb}" && pwd)
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo

# Build dependencies from debian/control, plus the tools of this script (and
# for the install check systemd: systemd-sysusers and systemd-analyze).
need=(dpkg-dev debhelper lintian)
[ "$install_check" = 1 ] && need+=(systemd)
missing=()
for p in "${need[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || ! dpkg-checkbuilddeps >/dev/null 2>&1; then
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -qq ./
fi

version=$(dpkg-parsechangelog -S Version)
src=$out/tarvik-adsb-$version
rm -rf "$src" "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$src"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -c -o --exclude-standard | tar --null -T - -c | tar -x -C "$src"
else
    tar -c --exclude='./build*' --exclude='./obj-*' . | tar -x -C "$src"
fi

(cd "$src" && dpkg-buildpackage -us -uc -b)
ls "$out"/*.deb
changes=$(ls "$out"/tarvik-adsb_"${version}"_*.changes)
echo "== lintian"
lintian --info --fail-on error "$changes"
echo "lintian: no errors"

[ "$install_check" = 1 ] || exit 0
echo "== install check"
user_existed=0
getent passwd tarvik-adsb >/dev/null && user_existed=1
work=$(mktemp -d)
cleanup() {
    $sudo dpkg --purge tarvik-adsb libtarvik-dev libtarvik0 >/dev/null 2>&1 || true
    [ "$user_existed" = 1 ] || $sudo userdel tarvik-adsb 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# No receiver is attached here; the postinst must succeed all the same.
$sudo dpkg -i "$out"/tarvik-adsb_"${version}"_*.deb "$out"/libtarvik0_"${version}"_*.deb \
    "$out"/libtarvik-dev_"${version}"_*.deb || fail "dpkg -i"
id -nG tarvik-adsb | tr ' ' '\n' | grep -qx plugdev || fail "tarvik-adsb is not in plugdev"
for f in /lib/udev/rules.d/60-tarvik.rules /lib/systemd/system/tarvik-adsb.service \
         /etc/default/tarvik-adsb /usr/bin/tarvik_adsb; do
    [ -e "$f" ] || fail "$f missing"
done
verify=$(systemd-analyze verify /lib/systemd/system/tarvik-adsb.service 2>&1) \
    || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
systemd-analyze security --offline=true /lib/systemd/system/tarvik-adsb.service | tail -1
$sudo runuser -u tarvik-adsb -- tarvik_adsb -F fake.test 2>"$work/summary" || fail "fake.test as tarvik-adsb"
grep -q '^DF17' "$work/summary" || fail "no summary from fake.test"
gcc -std=c11 -Wall -Wextra -Werror -o "$work/list" tests/dist/list_receivers.c \
    $(pkg-config --cflags --libs tarvik) || fail "C program against the installed library"
"$work/list" || fail "C program"
echo "install check passed"
