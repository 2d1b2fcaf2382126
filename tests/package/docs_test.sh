#!/usr/bin/env bash
# The files the packages carry beside the programs agree with them:
#   - ffbatch's manual page has an entry under OPTIONS for every flag of `ffbatch --help`, and for
#     no other; bash completion offers exactly those flags, and each value it offers for
#     --progress and --log-level is one ffbatch takes;
#   - both manual pages format without a warning, the AppStream metainfo validates, and so does
#     the desktop entry.
# Usage: docs_test.sh FFBATCH SOURCE_DIR
set -euo pipefail
export LC_ALL=C.UTF-8

ffbatch=$(realpath "$1")
src=$(realpath "$2")
packaging=$src/packaging
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# scripts/setup installs these; a missing one is a broken setup, not a reason to skip.
for program in man appstreamcli desktop-file-validate; do
  command -v "$program" >/dev/null || { fail "$program is missing: run scripts/setup"; exit 1; }
done
[ -r /usr/share/bash-completion/bash_completion ] ||
  { fail "bash-completion is missing: run scripts/setup"; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The flags of --help: its lines that start with two blanks and two dashes.
"$ffbatch" --help | sed -n 's/^  \(--[a-z-]*\).*/\1/p' | sort -u >"$tmp/help"
[ "$(wc -l <"$tmp/help")" -ge 10 ] || fail "--help lists hardly any flags: $(cat "$tmp/help")"

# The manual page's OPTIONS entries: the first flag on the line after each .TP there.
awk '/^\.SH / { inside = ($2 == "OPTIONS") } inside && tp { print; tp = 0 } /^\.TP/ { tp = inside }' \
  "$packaging/ffbatch.1" | grep -o '\\-\\-[a-z\\-]*' | head -n 100 | sed 's/\\-/-/g' | sort -u \
  >"$tmp/man"
diff -u --label "ffbatch --help" --label "ffbatch.1 OPTIONS" "$tmp/help" "$tmp/man" ||
  fail "the manual page's flags differ from --help's"

# What completion offers for a command line, the cursor at its end: the line is cut into words as
# bash cuts it for completion (at blanks, and around "="), then the function is called as
# bash-completion calls it.
complete_line() {
  bash -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    COMP_LINE=$2
    COMP_POINT=${#COMP_LINE}
    read -ra blank_words <<<"$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && blank_words+=("")
    COMP_WORDS=()
    for word in "${blank_words[@]}"; do
      while [[ $word == *=* ]]; do
        [ -n "${word%%=*}" ] && COMP_WORDS+=("${word%%=*}")
        COMP_WORDS+=("=")
        word=${word#*=}
      done
      [[ -n $word || ${#COMP_WORDS[@]} -eq 0 || ${COMP_WORDS[-1]} != "=" ]] && COMP_WORDS+=("$word")
    done
    [[ ${COMP_WORDS[-1]} == "=" ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _ffbatch ffbatch "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$packaging/ffbatch.bash-completion" "$1"
}
complete_line "ffbatch -i in.mkv --" | sort -u >"$tmp/completion"
diff -u --label "ffbatch --help" --label "completion of --" "$tmp/help" "$tmp/completion" ||
  fail "bash completion offers other flags than --help lists"
[ "$(complete_line "ffbatch --pro")" = "--progress" ] || fail "--pro does not complete to --progress"
for flag in --progress --log-level; do
  values=$(complete_line "ffbatch $flag ")
  [ -n "$values" ] || fail "completion offers no value after $flag"
  for value in $values; do
    "$ffbatch" "$flag" "$value" --help >/dev/null 2>"$tmp/err" ||
      fail "completion offers $flag $value, which ffbatch refuses: $(cat "$tmp/err")"
  done
done
[ "$(complete_line "ffbatch --progress=j")" = json ] || fail "--progress=j does not complete to json"

for page in ffbatch.1 ffconverter.1; do
  MANWIDTH=80 man --warnings -E UTF-8 -l "$packaging/$page" >/dev/null 2>"$tmp/warnings"
  [ ! -s "$tmp/warnings" ] || fail "$page formats with warnings: $(cat "$tmp/warnings")"
done

sed -e 's/@PROJECT_VERSION@/0.1.0/' -e 's/@FF_RELEASE_DAY@/2025-01-01/' \
  "$packaging/ffconverter.metainfo.xml.in" >"$tmp/ffconverter.metainfo.xml"
appstreamcli validate --no-net --explain "$tmp/ffconverter.metainfo.xml" >"$tmp/appstream" 2>&1 ||
  fail "the metainfo does not validate: $(cat "$tmp/appstream")"
desktop-file-validate "$src/app/ffconverter.desktop" >"$tmp/desktop" 2>&1 ||
  fail "the desktop entry does not validate: $(cat "$tmp/desktop")"

exit "$failed"
