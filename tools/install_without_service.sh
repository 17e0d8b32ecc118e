#!/usr/bin/env bash
# Installs Debian packages that the tests need only for a program they hold
# (promtool from prometheus), when missing: without recommended packages and
# without starting the services they bring, so setting up the tests does not
# leave a server running on the developer's machine.
#   tools/install_without_service.sh <package>...
set -euo pipefail
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo

missing=()
for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

made_policy=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    made_policy=1
fi
status=0
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" || status=$?
[ "$made_policy" = 1 ] && $sudo rm -f /usr/sbin/policy-rc.d
# Not started, and not started at the next boot either.
if [ "$status" = 0 ] && command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    for p in "${missing[@]}"; do
        $sudo systemctl disable --now "$p" >/dev/null 2>&1 || true
    done
fi
exit "$status"
