#!/usr/bin/env bash
# Checks the shell completion for rizuzov-explain: every option its --help lists is offered by
# both scripts, and the bash one, driven as bash-completion drives it, completes options,
# --color's values and IGC files (and, after --, only files).
#
# Usage: tests/completion/check_completion.sh RIZUZOV_EXPLAIN COMPLETION_DIR
set -euo pipefail
[ "$#" -eq 2 ] || { echo "usage: $0 RIZUZOV_EXPLAIN COMPLETION_DIR" >&2; exit 2; }
program=$1
dir=$(cd "$2" && pwd)
status=0
fail() { echo "check_completion: $*" >&2; status=1; }

# The options --help lists (the first word of each indented line starting with -).
mapfile -t options < <("$program" --help | sed -n 's/^  \(-[-a-z]*\).*/\1/p')
[ "${#options[@]}" -ge 6 ] || fail "found only ${#options[@]} options in --help"
for option in "${options[@]}"; do
  grep -q -- "[' ]$option[ '=\[]" "$dir/rizuzov-explain.bash" || fail "bash: $option not offered"
  [ "$option" = -- ] && continue  # zsh's _arguments -S knows it
  grep -q -- "[')]$option[=\[]" "$dir/_rizuzov-explain" || fail "zsh: $option not offered"
done

zsh -n "$dir/_rizuzov-explain" || fail "zsh: syntax error"
head -1 "$dir/_rizuzov-explain" | grep -qx '#compdef rizuzov-explain' || fail "zsh: no #compdef line"

# bash: what the completion offers for a command line, in a folder of sample files.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/flights"
touch "$scratch/a.igc" "$scratch/B.IGC" "$scratch/notes.txt" "$scratch/-x.igc"
offered() {
  (cd "$scratch" && bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"
    compopt() { :; }  # only inside a real completion
    COMP_LINE=$2
    COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<< "$COMP_LINE"
    [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _rizuzov_explain rizuzov-explain "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd " "' sh "$dir/rizuzov-explain.bash" "$1")
}
expect() {
  local got
  got=$(offered "$1")
  [ "$got" = "$2" ] || fail "bash: '$1' offers '$got', not '$2'"
}
expect 'rizuzov-explain --co' '--color --color= --config'
expect 'rizuzov-explain --color=a' 'always auto'
expect 'rizuzov-explain --color=n' 'never'
expect 'rizuzov-explain --json ' '-x.igc B.IGC a.igc flights'
expect 'rizuzov-explain -- -' '-x.igc'
expect 'rizuzov-explain --lines --h' '--help --html'
expect 'rizuzov-explain --other-makers=i' 'ignore'
exit "$status"
