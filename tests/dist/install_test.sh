#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks what a user of the
# installed tree gets: exactly the expected files, the udev rule for the
# configured USB IDs, a shared library that exports the public API only, a C
# program built with gcc through pkg-config (shared and static) and through
# the CMake package, and install-time paths that follow `--prefix`.
#
# Arguments: build dir, then NAME=value pairs: prefix, bindir, libdir,
# includedir, mandir (relative to prefix or absolute), sysconfdir (absolute),
# udevdir, unitdir, sysusersdir (relative or absolute), config (lower-case
# build type or "noconfig"), vendor, product (USB IDs), man (1 when the man
# pages are built), sanitize (flags for gcc, may be empty).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
shift
for arg in "$@"; do
    declare "${arg%%=*}=${arg#*=}"
done
full() { case $1 in /*) echo "$1" ;; *) echo "$prefix/$1" ;; esac; }
bindir=$(full "$bindir"); libdir=$(full "$libdir"); includedir=$(full "$includedir")
mandir=$(full "$mandir"); udevdir=$(full "$udevdir"); unitdir=$(full "$unitdir")
sysusersdir=$(full "$sysusersdir")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

dest=$work/dest
DESTDIR=$dest cmake --install "$build" >/dev/null

# 1. Exactly these files (and library links), nothing of the simulated
#    receiver, the tests or the benchmarks.
sort >"$work/expected" <<LIST
$bindir/tarvik_adsb
$includedir/tarvik.h
$libdir/libtarvik.a
$libdir/libtarvik.so
$libdir/libtarvik.so.0
$libdir/libtarvik.so.0.1.0
$libdir/cmake/tarvik/tarvikConfig.cmake
$libdir/cmake/tarvik/tarvikConfigVersion.cmake
$libdir/cmake/tarvik/tarvikTargets.cmake
$libdir/cmake/tarvik/tarvikTargets-$config.cmake
$libdir/pkgconfig/tarvik.pc
$udevdir/60-tarvik.rules
$unitdir/tarvik-adsb.service
$sysusersdir/tarvik-adsb.conf
$sysconfdir/default/tarvik-adsb
LIST
if [ "$man" = 1 ]; then
    printf '%s\n' "$mandir/man1/tarvik_adsb.1" "$mandir/man3/tarvik.3" >>"$work/expected"
    sort -o "$work/expected" "$work/expected"
fi
(cd "$dest" && find . ! -type d | sed 's|^\.||' | sort) >"$work/installed"
diff -u "$work/expected" "$work/installed" || fail "installed files differ from the list"

# 2. The man pages render without a warning, tarvik(3) describes every
#    function and table of tarvik.h and tarvik_adsb(1) every option the
#    program reads.
sed -nE 's/^(const )?[a-z0-9_]+ \*?(tarvik_[a-z0-9_]+)\(.*/\2/p;
         s/^extern const [a-z0-9_]+ (tarvik_[a-z0-9_]+)\[.*/\1/p' \
    "$dest$includedir/tarvik.h" | sort >"$work/declared"
[ "$(wc -l <"$work/declared")" -ge 40 ] || fail "too few declarations read from tarvik.h"
if [ "$man" = 1 ]; then
    for page in "$dest$mandir"/man*/*; do
        warnings=$(groff -ww -z -man "$page" 2>&1)
        [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
    done
    text() { groff -man -Tascii -P-cbou "$dest$mandir/$1" 2>/dev/null; }
    # The FUNCTIONS section, not the synopsis, must name each of them.
    text man3/tarvik.3 | sed -n '/^FUNCTIONS/,/^THREADS/p' >"$work/functions"
    while read -r name; do
        grep -qw "$name" "$work/functions" || fail "tarvik(3) does not describe $name"
    done <"$work/declared"
    letters=$(sed -nE 's/.*getopt(_long)?\(argc, argv, "([^"]*)".*/\2/p' \
        "$here/../../app/command_line.cpp" | tr -d ':')
    [ ${#letters} -ge 20 ] || fail "option string not found in app/command_line.cpp"
    text man1/tarvik_adsb.1 | sed -n '/^OPTIONS/,/^OUTPUT FORMATS/p' >"$work/options"
    for ((i = 0; i < ${#letters}; i++)); do
        grep -qE "^ +(.*, )?-${letters:i:1}( |,|\$)" "$work/options" \
            || fail "tarvik_adsb(1) does not describe -${letters:i:1}"
    done
    for long in $(grep -oE '\{"[a-z-]+", [a-z_]+_argument' "$here/../../app/command_line.cpp" \
            | sed -E 's/\{"([a-z-]+)".*/\1/'); do
        grep -qE "^ +(.*, )?--$long( |,|\$)" "$work/options" \
            || fail "tarvik_adsb(1) does not describe --$long"
    done
fi

# 3. udev rule: the configured IDs as four lower-case hexadecimal digits.
rule=$(grep -v '^#' "$dest$udevdir/60-tarvik.rules")
for want in "ATTR{idVendor}==\"$(printf %04x "$vendor")\"" \
            "ATTR{idProduct}==\"$(printf %04x "$product")\"" \
            'MODE="0660"' 'GROUP="plugdev"' 'TAG+="uaccess"'; do
    grep -qF "$want" <<<"$rule" || fail "udev rule lacks $want"
done

# 4. Shared library: SONAME, and the dynamic symbol table holds exactly the
#    functions and tables that tarvik.h declares.
lib=$dest$libdir/libtarvik.so.0.1.0
readelf -d "$lib" | grep -q 'SONAME.*\[libtarvik\.so\.0\]' || fail "SONAME is not libtarvik.so.0"
nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort \
    >"$work/exported"
diff -u "$work/declared" "$work/exported" || fail "exported symbols differ from tarvik.h"

# 5. A C program, gcc only, flags from pkg-config: shared, then static.
export PKG_CONFIG_PATH=$dest$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$dest
cflags=(-std=c11 -Wall -Wextra -pedantic -Werror $sanitize)
src=$here/list_receivers.c
# shellcheck disable=SC2046
gcc "${cflags[@]}" -o "$work/shared" "$src" $(pkg-config --cflags --libs tarvik) \
    || fail "shared link"
readelf -d "$work/shared" | grep -q 'NEEDED.*\[libtarvik\.so\.0\]' || fail "shared: no libtarvik.so.0"
LD_LIBRARY_PATH=$dest$libdir "$work/shared" || fail "shared program"
# The archive chosen explicitly: the shared library sits beside it.
# shellcheck disable=SC2046
gcc "${cflags[@]}" -o "$work/static" "$src" $(pkg-config --cflags tarvik) \
    -Wl,--as-needed -Wl,-Bstatic -ltarvik -Wl,-Bdynamic $(pkg-config --static --libs tarvik) \
    || fail "static link"
! readelf -d "$work/static" | grep -q 'libtarvik' || fail "static: needs libtarvik"
"$work/static" || fail "static program"

# 6. The same program from a C-only CMake project through find_package.
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$dest$prefix" \
    -DCMAKE_C_FLAGS="$sanitize" >/dev/null || fail "find_package(tarvik)"
cmake --build "$work/consumer" >/dev/null || fail "CMake consumer build"
LD_LIBRARY_PATH=$dest$libdir "$work/consumer/list_receivers" || fail "CMake consumer program"

# 7. Installed with another prefix, the pkg-config file and the unit name it.
moved=$work/moved
DESTDIR=$moved cmake --install "$build" --prefix /opt/tarvik >/dev/null
pc=$(find "$moved" -name tarvik.pc)
grep -qx 'prefix=/opt/tarvik' "$pc" || fail "pkg-config prefix does not follow --prefix"
grep -rqx 'ExecStart=/opt/tarvik/bin/tarvik_adsb $TARVIK_ADSB_OPTIONS' "$moved" \
    || fail "unit ExecStart does not follow --prefix"
echo "install checks passed"
