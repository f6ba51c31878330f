#!/usr/bin/env bash
# The folders of the source tree as layers: each file may include only the
# folders below its own (and the standard and system headers). Prints every
# include that breaks the rule and fails. Checks the tree given as the first
# argument (default: this checkout).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

# What every folder may include besides these: the headers of include/ (what
# the programs share of the exchange) and of base/ (the ground floor).
# storeformat/ (how a store lies on disk) stands on those two alone.
# tarvex's own headers (confmanager/) are for tarvex alone; kelmosim's own
# for kelmosim; tarvexctl's are named with their folder.
declare -A allowed=(
    [base]='base/[a-z_]+\.h'
    [include]='own'
    [storeformat]='storeformat/[a-z_]+\.h'
    [confmanager]='own'
    [sim]='own|version\.h|storeformat/[a-z_]+\.h'
    [tarvexctl]=''
    [tarvexctl/image]='image/[a-z_]+\.h'
    [tarvexctl/exchange]='outcome\.h|(exchange|storeformat)/[a-z_]+\.h'
    [tarvexctl/store]='(image|store|storeformat)/[a-z_]+\.h'
    [tarvexctl/web]='outcome\.h|(image|exchange|store|storeformat|web)/[a-z_]+\.h'
    [tarvexctl/fleet]='outcome\.h|(image|exchange|store|storeformat|fleet)/[a-z_]+\.h'
    [tarvexctl/cli]='outcome\.h|(image|exchange|store|storeformat|fleet|web|cli)/[a-z_]+\.h'
)

status=0
for folder in "${!allowed[@]}"; do
    rule=${allowed[$folder]}
    for file in "$folder"/*.cpp "$folder"/*.h; do
        [ -e "$file" ] || continue
        while IFS= read -r header; do
            if [[ $header =~ ^base/[a-z_]+\.h$ ]] || [[ $header != */* && -e include/$header ]]; then
                continue
            fi
            if [[ $rule =~ (^|\|)own($|\|) && $header != */* && -e $folder/$header ]]; then
                continue
            fi
            if [[ -n $rule && $header =~ ^(${rule})$ ]]; then
                continue
            fi
            echo "$file: \"$header\" is not below $folder"
            status=1
        done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
    done
done
exit $status
