#!/usr/bin/env bash
# check_package.sh BUILD_DIR FILE_LIST VERSION WORK_BASE [LINTIAN]
# cpack builds tarvex_VERSION_ARCH.deb from the build; its control fields
# are right, its Depends names the package of every shared library the
# programs load, it holds exactly the files of FILE_LIST under /usr and a
# maintainer script, and its sysusers.d file makes the user tarvex (in the
# unpacked tree); unpacked with dpkg-deb -x, its programs run (listings of
# the unpacked kelmosim by the unpacked tarvex and tarvexctl). With LINTIAN,
# lintian reports no error; its whole output is printed.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$1
list=$2
version=$3
lintian=${5:-}
fresh_dir "$4" package

arch=$(dpkg --print-architecture)
(cd "$work_dir" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work_dir/out") \
    >"$work_dir/cpack.log" 2>&1 || fail "cpack failed: $(cat "$work_dir/cpack.log")"
deb=$work_dir/out/tarvex_${version}_${arch}.deb
[ -f "$deb" ] || fail "cpack made no $deb: $(ls "$work_dir/out")"

# lintian takes its quarter of a minute beside the checks below, which
# mostly wait for the listings to end.
lintian_pid=
if [ -n "$lintian" ]; then
    # Judged as a native package of the release this machine runs.
    "$lintian" --tag-display-limit 0 --display-info "$deb" >"$work_dir/lintian.out" 2>&1 &
    lintian_pid=$!
    trap 'kill "$lintian_pid" 2>/dev/null || true; stop_sim; rm -rf "$work_dir"' EXIT
fi

field() { dpkg-deb -f "$deb" "$1"; }
for pair in "Package=tarvex" "Version=$version" "Architecture=$arch" "Section=admin" \
    "Priority=optional"; do
    [ "$(field "${pair%%=*}")" = "${pair#*=}" ] ||
        fail "${pair%%=*} is '$(field "${pair%%=*}")', expected '${pair#*=}'"
done
grep -qE '^.+ <[^@ ]+@[^ ]+>$' <<<"$(field Maintainer)" || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
echo "Depends: $(field Depends)"
dpkg-deb -I "$deb" postinst >/dev/null || fail "no postinst in the package"

contents=$(dpkg-deb -c "$deb" | awk '$NF !~ /\/$/ {print $NF}' | sed 's|^\./usr/||' | sort)
[ "$contents" = "$(sort "$list")" ] || fail "the package's files differ from $list:
$(diff <(sort "$list") <(echo "$contents"))"

root=$work_dir/root
dpkg-deb -x "$deb" "$root"
grep -qx "ExecStart=/usr/bin/tarvexctl backup --inventory /etc/tarvex/inventory --store /var/lib/tarvex/backups" \
    "$root/usr/lib/systemd/system/tarvex-backup.service" || fail "the packaged service does not run /usr/bin/tarvexctl"
# Every library the programs load comes from a package that Depends names.
depends=$(field Depends)
named=$(tr ',|' '\n\n' <<<"$depends" | awk '{print $1}')
for program in "$root"/usr/bin/*; do
    for lib in $(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $3}'); do
        owner=$(dpkg -S "$(realpath "$lib")" 2>/dev/null || dpkg -S "$lib") ||
            fail "no package owns $lib, loaded by $program"
        owner=${owner%%:*}
        grep -qxF "$owner" <<<"$named" ||
            fail "$program loads $lib of $owner, which Depends does not name: $depends"
    done
done

# The user of the nightly backup, as the maintainer script creates it, made
# here in the unpacked tree rather than on this machine.
if command -v systemd-sysusers >/dev/null; then
    mkdir -p "$root/etc"
    systemd-sysusers --root="$root" "$root/usr/lib/sysusers.d/tarvex.conf" 2>/dev/null ||
        fail "systemd-sysusers refuses tarvex.conf"
    user=$(awk -F: '$1 == "tarvex" {print $1 ":" $6 ":" $7}' "$root/etc/passwd")
    [ "$user" = "tarvex:/var/lib/tarvex:/usr/sbin/nologin" ] || fail "the user tarvex: '$user'"
    grep -q '^tarvex:' "$root/etc/group" || fail "no group tarvex"
fi

export PATH=/usr/bin:/bin
check_help "$root/usr/bin/tarvex" "$root/usr/bin/kelmosim" "$version"
start_sim "$root/usr/bin/kelmosim" "$work_dir"
check_listing "$root/usr/bin/tarvex"
check_ctl_listing "$root/usr/bin/tarvexctl" "$version"
stop_sim

if [ -n "$lintian_pid" ]; then
    status=0
    wait "$lintian_pid" || status=$?
    report=$(cat "$work_dir/lintian.out")
    echo "lintian (status $status):"
    sed 's/^/  /' <<<"${report:-(nothing)}"
    ! grep -q '^E: ' <<<"$report" || fail "lintian reports errors"
    [ "$status" -eq 0 ] || fail "lintian failed"
fi
echo "ok: package"
