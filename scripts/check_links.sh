#!/usr/bin/env bash
# Checks that every relative link in the tree's Markdown files resolves: the file or folder it
# names exists, and a #fragment into a Markdown file names one of its headings by GitHub's
# anchor (lower case, punctuation dropped, spaces as hyphens, -1, -2, ... on repeats). Links
# with a scheme (https:, mailto:) are not followed; links inside code are not links. Build trees
# (build*) and .git are skipped. Prints every broken link as FILE:LINE: TARGET (reason); exit 1
# if any.
#
#   check_links.sh [ROOT]      check the tree at ROOT (default: this script's repository)
#   check_links.sh --self-test check the checker on a planted tree
#
# Only bash, find, sed and a POSIX awk, so the suite needs nothing scripts/deps.sh does not give.
set -euo pipefail

# Prints "LINE<TAB>TARGET" for each inline link, image and reference definition of a file,
# outside fenced code blocks and code spans.
read -r -d '' LINKS_AWK <<'AWK' || true
/^ ? ? ?(```|~~~)/ { fenced = !fenced; next }
fenced { next }
{
    line = $0
    gsub(/`[^`]*`/, "", line)
    if (match(line, /^ ? ? ?\[[^]]+\]:[ \t]+/)) {
        target = substr(line, RLENGTH + 1)
        sub(/[ \t].*/, "", target)
        print NR "\t" target
        next
    }
    while (match(line, /\]\([^)]*\)/)) {
        target = substr(line, RSTART + 2, RLENGTH - 3)
        line = substr(line, RSTART + RLENGTH)
        sub(/^[ \t]+/, "", target)
        if (target ~ /^</) {
            sub(/^</, "", target)
            sub(/>.*/, "", target)
        } else {
            sub(/[ \t].*/, "", target)
        }
        print NR "\t" target
    }
}
AWK

# Prints the anchors of a file: one per ATX heading outside fenced code, as GitHub makes them,
# and the names and ids of HTML anchors.
read -r -d '' ANCHORS_AWK <<'AWK' || true
BEGIN { PUNCT = "!\"#$%&'()*+,./:;<=>?@[\\]^`{|}~" }
/^ ? ? ?(```|~~~)/ { fenced = !fenced; next }
fenced { next }
/^ ? ? ?#+([ \t]|$)/ {
    text = $0
    sub(/^ *#+[ \t]*/, "", text)
    sub(/[ \t]+#+[ \t]*$/, "", text)
    sub(/[ \t]+$/, "", text)
    while (match(text, /\[[^]]*\]\([^)]*\)/)) {
        link = substr(text, RSTART, RLENGTH)
        sub(/\]\(.*/, "", link)
        text = substr(text, 1, RSTART - 1) substr(link, 2) substr(text, RSTART + RLENGTH)
    }
    text = tolower(text)
    slug = ""
    for (i = 1; i <= length(text); i++) {
        c = substr(text, i, 1)
        if (c == " ") slug = slug "-"
        else if (c != "\t" && index(PUNCT, c) == 0) slug = slug c
    }
    if (slug in seen) print slug "-" seen[slug]
    else print slug
    seen[slug]++
}
{
    line = $0
    while (match(line, /(name|id)="[^"]+"/)) {
        anchor = substr(line, RSTART, RLENGTH)
        sub(/^[a-z]+="/, "", anchor)
        print substr(anchor, 1, length(anchor) - 1)
        line = substr(line, RSTART + RLENGTH)
    }
}
AWK

percent_decode() { printf '%b' "${1//%/\\x}"; }

# Checks one file's links; prints the broken ones and returns 1 if there were any.
check_file() {
    local root=$1 file=$2 status=0 number target path fragment resolved
    while IFS=$'\t' read -r number target; do
        [ -n "$target" ] || continue
        [[ "$target" =~ ^[A-Za-z][A-Za-z0-9+.-]*: || "$target" == //* ]] && continue
        path=${target%%#*}
        fragment=""
        [[ "$target" == *"#"* ]] && fragment=${target#*#}
        path=$(percent_decode "${path%%\?*}")
        if [ -z "$path" ]; then
            resolved=$file
        elif [[ "$path" == /* ]]; then
            resolved=$root$path
        else
            resolved=$(dirname "$file")/$path
        fi
        if [ ! -e "$resolved" ]; then
            echo "${file#"$root"/}:$number: $target (no such file)"
            status=1
        elif [ -n "$fragment" ] && [ -f "$resolved" ] && [[ "$resolved" == *.md ]] &&
            ! awk "$ANCHORS_AWK" "$resolved" | grep -qxF -- "$(percent_decode "$fragment")"; then
            echo "${file#"$root"/}:$number: $target (no such heading)"
            status=1
        fi
    done < <(awk "$LINKS_AWK" "$file")
    return $status
}

check_tree() {
    local root=$1 status=0 count=0 file
    while IFS= read -r -d '' file; do
        count=$((count + 1))
        check_file "$root" "$file" || status=1
    done < <(find "$root" -type d \( -name .git -o -name 'build*' \) -prune -o \
        -type f -name '*.md' -print0)
    [ $status -eq 0 ] && echo "links of $count Markdown files resolve"
    return $status
}

# A planted tree with good links and broken ones: the checker must report exactly the broken.
self_test() {
    local output expected
    tree=$(mktemp -d)
    trap 'rm -rf "$tree"' EXIT
    mkdir -p "$tree/docs" "$tree/build-x"
    cat >"$tree/docs/guide.md" <<'MD'
# Guide: the `ximora-host` tool
## Where it leaves a choice
## Where it leaves a choice
## [Linked](other.md) heading
```sh
# not a heading
```
<a name="kept"></a>
MD
    cat >"$tree/README.md" <<'MD'
[ok](docs/guide.md) ![ok](docs/guide.md "title") [ok](<docs/guide.md>) [ok](https://x.example/y)
[ok](docs/guide.md#guide-the-ximora-host-tool) [ok](docs/guide.md#where-it-leaves-a-choice-1)
[ok](docs/guide.md#linked-heading) [ok](docs/guide.md#kept) [ok](#a-heading) [ok](docs/)
[ok]: docs/guide.md
# A heading
`[code](missing.md)`
```
[code](missing.md)
```
[bad](docs/missing.md)
[bad](docs/guide.md#where-it-leaves-a-choice-2) [bad](docs/guide.md#not-a-heading)
[bad]: missing.md
[bad](#nowhere)
MD
    printf '[bad](nowhere.md)\n' >"$tree/docs/more.md"
    printf '[ok](guide.md#where-it-leaves-a-choice)\n' >"$tree/docs/other.md"
    printf '[skipped](nowhere.md)\n' >"$tree/build-x/skipped.md"
    expected="README.md:10: docs/missing.md (no such file)
README.md:11: docs/guide.md#where-it-leaves-a-choice-2 (no such heading)
README.md:11: docs/guide.md#not-a-heading (no such heading)
README.md:12: missing.md (no such file)
README.md:13: #nowhere (no such heading)
docs/more.md:1: nowhere.md (no such file)"
    if output=$(check_tree "$tree"); then
        echo "self-test: the planted broken links passed"
        return 1
    fi
    output=$(sort <<<"$output")
    if [ "$output" != "$(sort <<<"$expected")" ]; then
        printf 'self-test: expected\n%s\ngot\n%s\n' "$expected" "$output"
        return 1
    fi
    echo "self-test: every planted broken link reported, no other"
}

if [ "${1:-}" = --self-test ]; then
    self_test
else
    check_tree "$(cd "${1:-$(dirname "$0")/..}" && pwd)"
fi
