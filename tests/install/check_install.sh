#!/usr/bin/env bash
# check_install.sh BUILD_DIR FILE_LIST VERSION WORK_BASE [SYSTEMD_ANALYZE]
# `cmake --install` into a fresh prefix puts exactly the files of FILE_LIST
# there; the installed programs run from there (listings of the installed
# kelmosim by the installed tarvex and tarvexctl); man finds every installed
# page; the example inventory is one that tarvexctl reads; the service names
# the installed tarvexctl, as does the template of a shard's instance, and
# systemd-analyze verifies the installed units.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
build=$1
list=$2
version=$3
analyze=${5:-}
fresh_dir "$4" tree
prefix=$work_dir/usr

cmake --install "$build" --prefix "$prefix" >"$work_dir/install.log" 2>&1 ||
    fail "cmake --install failed: $(cat "$work_dir/install.log")"
installed=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
expected=$(sort "$list")
[ "$installed" = "$expected" ] || fail "installed files differ from $list:
$(diff <(echo "$expected") <(echo "$installed"))"
echo "installed:"
sed 's/^/  /' <<<"$installed"

# Nothing of the build tree is on the path of the installed programs.
export PATH=/usr/bin:/bin
check_help "$prefix/bin/tarvex" "$prefix/bin/kelmosim" "$version"
start_sim "$prefix/bin/kelmosim" "$work_dir"
check_listing "$prefix/bin/tarvex"
check_ctl_listing "$prefix/bin/tarvexctl" "$version"
stop_sim

# The example inventory is one that tarvexctl reads: its only faults are
# the password files it names, which do not exist here.
example=$prefix/share/doc/tarvex/examples/inventory
status=0
out=$("$prefix/bin/tarvexctl" backup --inventory "$example" --store "$work_dir/store" 2>&1) || status=$?
[ "$status" -eq 9 ] || fail "the example inventory: status $status: $out"
faults=$(grep -v 'inventory refused' <<<"$out" | grep -vc "^tarvexctl: $example:[0-9]*: password file /etc/tarvex/[a-z]*.pw: No such file or directory\$" || true)
[ "$faults" -eq 0 ] || fail "the example inventory has faults: $out"

for page in $(grep '^share/man/' "$list"); do
    name=$(basename "$page" .gz)
    found=$(MANPATH=$prefix/share/man man -w "${name##*.}" "${name%.*}") || fail "man does not find $name"
    [ "$found" = "$prefix/$page" ] || fail "man finds $name at $found"
done

service=$prefix/lib/systemd/system/tarvex-backup.service
grep -qx "ExecStart=$prefix/bin/tarvexctl backup --inventory /etc/tarvex/inventory --store /var/lib/tarvex/backups" \
    "$service" || fail "the service does not run the installed tarvexctl: $(grep ExecStart "$service")"
# The template of a shard's instance runs the same with --shard I-N.
template=$prefix/lib/systemd/system/tarvex-backup@.service
grep -qx "ExecStart=$prefix/bin/tarvexctl backup --inventory /etc/tarvex/inventory --store /var/lib/tarvex/backups --shard %i" \
    "$template" || fail "the template does not run the installed tarvexctl: $(grep ExecStart "$template")"
# The web page's service reads the same store, on this host alone.
serve=$prefix/lib/systemd/system/tarvex-serve.service
grep -qx "ExecStart=$prefix/bin/tarvexctl serve --store /var/lib/tarvex/backups --listen 127.0.0.1:8470" \
    "$serve" || fail "the web page's service does not run the installed tarvexctl: $(grep ExecStart "$serve")"
grep -qx "ReadOnlyPaths=/var/lib/tarvex/backups" "$serve" || fail "the web page's service may write the store"
# The mirror's service runs the installed tarvexctl with its credential.
mirror=$prefix/lib/systemd/system/tarvex-mirror.service
grep -q "^ExecStart=$prefix/bin/tarvexctl mirror --from " "$mirror" ||
    fail "the mirror's service does not run the installed tarvexctl: $(grep ExecStart "$mirror")"
grep -qx "LoadCredential=tarvex-mirror:/etc/tarvex/credentials/mirror" "$mirror" ||
    fail "the mirror's service does not hand it its credential"
if [ -n "$analyze" ]; then
    verdict=$(MANPATH=$prefix/share/man "$analyze" verify "$service" "${service%.service}.timer" \
        "$template" "${template%.service}.timer" "$serve" "$mirror" "${mirror%.service}.timer" 2>&1) ||
        fail "systemd-analyze verify: $verdict"
    [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
    echo "systemd-analyze verify: no complaint"
fi
echo "ok: install"
