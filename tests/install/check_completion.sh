#!/usr/bin/env bash
# check_completion.sh COMPLETIONS_DIR WORK_BASE
# Every completion script is valid bash (bash -n), and completes as a user
# at the prompt would see it: a table of command lines (the last word is the
# one being completed) and the words offered, sorted.
set -euo pipefail
. "$(dirname "$0")/lib.sh"
dir=$(cd "$1" && pwd)
fresh_dir "$2" completion

for script in "$dir"/*; do
    bash -n "$script" || fail "$script is not valid bash"
done

# offered COMMAND WORD...: the sorted words that completing the last WORD offers.
offered() {
    local command=$1
    (
        cd "$work_dir"
        . "$dir/$command"
        local registration
        registration=$(complete -p "$command") || fail "$dir/$command registers no completion for $command"
        local function
        function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$registration")
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        "$function" "$command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
        printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
    )
}

touch "$work_dir/m5.bin" "$work_dir/m17.bin" "$work_dir/other"
failures=0
# expect "WORDS OFFERED" COMMAND WORD...
expect() {
    local want=$1
    shift
    local got
    got=$(offered "$@")
    if [ "$got" != "$want" ]; then
        echo "FAIL: completing '$*': offered '$got', expected '$want'" >&2
        failures=$((failures + 1))
    fi
}

expect "-d -h -kelmoip -kelmoport -l -nummod -password -r -w" tarvex -
expect "-d -kelmoip -kelmoport -l -nummod -password -r -w" tarvex -kelmoip localhost -
expect "-nummod" tarvex -kelmoip localhost -nu
expect "localhost" tarvex -kelmoip l
expect "m17.bin m5.bin" tarvex -nummod 5 -r m
expect "m17.bin m5.bin other" tarvex -w ""
expect "" tarvex -nummod ""
expect "" tarvex -password ""

# tarvexctl: subcommands, options, files, and the exchange names of the
# inventory given with --inventory (or of the store given with --store).
cat >"$work_dir/inv" <<'INVENTORY'
# name        address[:port]     options
north-1       10.20.0.5          password-file=/etc/tarvex/north.pw

  # an indented comment
lab           127.0.0.1:10001    modules=1-17,63
INVENTORY
mkdir -p "$work_dir/store/north-1" "$work_dir/store/south-2"
global="--color --help --password-file --tarvex --timeout --version"
expect "backup history image list metrics mirror restore serve shards status" tarvexctl ""
expect "$global" tarvexctl -
expect "image" tarvexctl im
expect "check diff show" tarvexctl image ""
expect "--json" tarvexctl image show --j
expect "m17.bin m5.bin" tarvexctl image diff m5.bin m
expect "other" tarvexctl --password-file o
expect "lab north-1" tarvexctl backup --inventory inv ""
expect "north-1" tarvexctl --timeout 5 backup --store store --inventory inv n
expect "--inventory" tarvexctl backup --inv
expect "--changed-only --color --help --hook --hook-arg --hook-timeout --inventory --jobs --json --keep --keep-changes --keep-daily --keep-monthly --keep-weekly --metrics-file --password-file --retries --shard --store --tarvex --timeout --verbose --version --wait-lock -j -v" tarvexctl backup -
expect "lab" tarvexctl backup --inventory inv --jobs 2 --wait-lock 60 l
expect "" tarvexctl backup --inventory missing n
expect "north-1 south-2" tarvexctl history --store store ""
expect "south-2" tarvexctl status --max-age 26h --store store s
expect "north-1 south-2" tarvexctl metrics --store store ""
expect "north-1" tarvexctl backup --inventory inv --hook-arg n --hook-timeout 5 n
expect "--color --help --inventory --json --password-file --shard --tarvex --timeout --version" tarvexctl shards -
expect "" tarvexctl shards --inventory inv --shard ""
expect "--no-audit --no-verify" tarvexctl restore --no
expect "m17.bin m5.bin" tarvexctl restore 127.0.0.1 5 m
expect "--keep-going" tarvexctl restore --store store --kee
expect "--keep --keep-changes --keep-daily --keep-monthly --keep-weekly" tarvexctl backup --kee
expect "" tarvexctl backup --keep-changes ""
expect "lab north-1" tarvexctl restore --store store --inventory inv ""
expect "" tarvexctl restore --store store --inventory inv --run ""
expect "--confirm-timeout" tarvexctl restore --store store --conf
expect "" tarvexctl restore --store store --inventory inv --to ""
expect "lab north-1" tarvexctl restore --store store --inventory inv --to 10.0.0.9 --confirm-timeout 60 ""
expect "--color --connection-time --connections --help --inventory --listen --max-age --password-file --quiet --store --tarvex --timeout --tls-cert --tls-key --users --version" tarvexctl serve -
expect "inv" tarvexctl serve --store store --users i
expect "--cacert --color --credentials --from --help --json --keep --keep-changes --keep-daily --keep-monthly --keep-weekly --metrics-file --no-credentials --password-file --request-timeout --store --tarvex --timeout --verbose --version --wait-lock -v" tarvexctl mirror -
expect "--keep --keep-changes --keep-daily --keep-monthly --keep-weekly" tarvexctl mirror --kee
expect "" tarvexctl mirror --keep-daily ""
expect "inv" tarvexctl mirror --from https://a --credentials i
expect "" tarvexctl mirror --from ""
expect "" tarvexctl --timeout ""
expect "always auto never" tarvexctl --color ""

[ "$failures" -eq 0 ] || exit 1
echo "ok: completion"
