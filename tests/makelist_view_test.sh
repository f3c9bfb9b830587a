#!/usr/bin/env bash
# makelist --view in a real terminal (an 80 x 25 tmux pane): the page of the
# listing shows, the temporary listing exists (mode 600, complete) only
# while the viewer runs and is gone after Esc, Ctrl+C, SIGTERM and SIGHUP;
# a program read from a pipe leaves the keys to the terminal; a program
# that cannot be listed gives one line and no screen.
#   bash tests/makelist_view_test.sh BIN_DIR
# Exit status 77 when tmux is missing (the test is skipped).
set -u
unset TMUX

BIN_DIR=${1:?usage: makelist_view_test.sh BIN_DIR}
BIN_DIR=$(cd "$BIN_DIR" && pwd) || exit 1
if ! command -v tmux >/dev/null 2>&1; then
  echo "SKIP: tmux is not installed"
  exit 77
fi
for p in makelist twinpage packlist; do
  [ -x "$BIN_DIR/$p" ] || { echo "FAIL: $BIN_DIR/$p not built"; exit 1; }
done

# Its real path: makelist finds its own directory with the links resolved.
WORK=$(cd "$(mktemp -d)" && pwd -P) || exit 1
TM=(env LC_ALL=C.UTF-8 tmux -L "makelist-view-$$" -f /dev/null)
trap '"${TM[@]}" kill-server >/dev/null 2>&1; rm -rf "$WORK"' EXIT
mkdir "$WORK/tmp"
FAILS=0
STEP=""

# A .COM program: a call to a procedure that prints "Hi", and the exit.
printf '\xE8\x05\x00\xB8\x00\x4C\xCD\x21\xBA\x0D\x01\xB4\x09\xCD\x21\xC3Hi$' >"$WORK/HI.COM"
printf 'no program at all\n' >"$WORK/blob"

# The pane's rows; with -J, a line wrapped over rows as one.
pane() { "${TM[@]}" capture-pane -p -t t "$@"; }
keys() { "${TM[@]}" send-keys -t t "$@"; }
fail() {
  echo "FAIL [$STEP]: $*"
  pane | cat -n
  FAILS=$((FAILS + 1))
}
# Waits up to 10 s for the shell test $1 (a string of shell code) to hold.
wait_for() {
  local i
  for ((i = 0; i < 200; i++)); do
    eval "$1" && return 0
    sleep 0.05
  done
  fail "${2:-$1}"
  return 1
}
row_is() { [[ "$(pane | sed -n "${1}p")" == "$2"* ]]; }
# A clear pane (the prompt alone) before each command, so that what the
# step waits for cannot be found in the output of the step before it
# ("rc=1" in "rc=129") while the keys are still on their way.
fresh() {
  keys 'clear' Enter
  wait_for '[ "$(pane | grep -c .)" = 1 ] && row_is 1 "\$"' "the pane was not cleared"
}
shows() { pane | grep -qF -- "$1"; }
shows_line() { pane | grep -qxF -- "$1"; }
temp_files() { find "$WORK/tmp" -mindepth 1 | wc -l; }

"${TM[@]}" new-session -d -s t -x 80 -y 25 "env -u LC_ALL PS1='$ ' bash --norc --noprofile" || {
  echo "FAIL: tmux cannot start a session"
  exit 1
}
"${TM[@]}" set-option -t t -g status off >/dev/null
"${TM[@]}" resize-window -t t -x 80 -y 25 >/dev/null 2>&1
# Short command lines from here on, so that none wraps in the pane.
keys "cd '$WORK'; M='$BIN_DIR/makelist'; export TMPDIR=\"\$PWD/tmp\" LC_ALL=C.UTF-8; clear; echo ready" Enter
wait_for 'row_is 1 "ready"' "the pane's shell did not start"

STEP="page, then Esc"
(cd "$WORK" && "$BIN_DIR/makelist" HI.COM >want.lst)
fresh
keys 'clear; "$M" --view HI.COM; echo "rc=$?"' Enter
wait_for 'row_is 1 "; Listing of HI.COM, made by makelist"' "no page of the listing"
# The call's mark at column 50 is the viewer's.
call_row=$(printf '%-49s;(1)' "000100 E80500                 call 000108")
wait_for 'shows "$call_row"' "no call line with its mark"
[ "$(temp_files)" = 1 ] || fail "$(temp_files) files in TMPDIR while the viewer runs, not 1"
f=$(find "$WORK/tmp" -name 'makelist-*.lst' | head -n 1)
[ -n "$f" ] && [ "$(stat -c %a "$f")" = 600 ] || fail "the temporary listing '$f' is not of mode 600"
[ -n "$f" ] && cmp -s "$f" "$WORK/want.lst" || fail "the temporary listing is not the whole listing"
keys Escape
wait_for 'shows_line "rc=0"' "the viewer did not end with 0 after Esc"
[ "$(temp_files)" = 0 ] || fail "the temporary listing is left after Esc"

for name in - /dev/stdin; do
  STEP="program on a pipe as $name, keys from the terminal"
  fresh
  keys "clear; cat \"\$(dirname \"\$M\")/packlist\" | \"\$M\" --view $name; echo \"rc=\$?\"" Enter
  wait_for 'row_is 1 "; Listing of "' "no page of the listing"
  keys NPage
  wait_for '! row_is 1 "; Listing of"' "PgDn did not move the page: the keys do not reach the viewer"
  keys Escape
  wait_for 'shows_line "rc=0"' "the viewer did not end with 0 after Esc"
  [ "$(temp_files)" = 0 ] || fail "the temporary listing is left"
done

STEP="Ctrl+C"
fresh
keys 'clear; "$M" --view HI.COM; echo "rc=$?"' Enter
wait_for 'row_is 1 "; Listing of HI.COM"' "no page of the listing"
keys C-c
wait_for 'shows_line "rc=130"' "makelist did not end with the viewer's 130 after Ctrl+C"
[ "$(temp_files)" = 0 ] || fail "the temporary listing is left after Ctrl+C"

for sig in TERM HUP; do
  STEP="SIG$sig to makelist"
  rm -f pid
  fresh
  keys 'clear; bash -c '\''echo $$ >pid; exec "$0" --view HI.COM'\'' "$M"; echo "rc=$?"' Enter
  wait_for 'row_is 1 "; Listing of HI.COM"' "no page of the listing"
  wait_for '[ -s "$WORK/pid" ]' "no pid written"
  kill -s "$sig" "$(cat "$WORK/pid")"
  want=$((128 + $(kill -l "$sig")))
  wait_for "shows_line 'rc=$want'" "makelist did not end with $want"
  [ "$(temp_files)" = 0 ] || fail "the temporary listing is left after SIG$sig"
  [ "$("${TM[@]}" display -p -t t '#{alternate_on}')" = 0 ] || fail "the terminal is left on the alternate screen"
done

STEP="a program that cannot be listed"
fresh
keys 'clear; "$M" --view blob; echo "rc=$?"' Enter
wait_for 'shows_line "rc=1"' "makelist did not end with 1"
[ "$(pane -J | sed -n 1p)" = "makelist: blob: not a program file of a known format; give --bits 16, 32 or 64 to list it as raw code" ] ||
  fail "the line after the command is not the one line of the failure"
[ "$(pane -J | sed -n 2p)" = "rc=1" ] || fail "more than one line before the exit status"
shows "; Listing of" && fail "a page was drawn"
[ "$(temp_files)" = 0 ] || fail "a temporary listing is left"

STEP="no viewer beside makelist nor on PATH"
mkdir "$WORK/alone" && cp "$BIN_DIR/makelist" "$WORK/alone/"
fresh
keys 'clear; PATH= alone/makelist --view HI.COM; echo "rc=$?"' Enter
wait_for 'shows_line "rc=1"' "makelist without a viewer did not end with 1"
[ "$(pane -J | sed -n 1p)" = "makelist: cannot find the viewer twinpage in $WORK/alone or on PATH" ] ||
  fail "no line saying that the viewer is not found"
[ "$(temp_files)" = 0 ] || fail "a temporary listing is left"

STEP="standard input a terminal"
fresh
keys 'clear; "$M" -; echo "rc=$?"' Enter
wait_for 'shows_line "rc=1"' "makelist - on a terminal did not end with 1"
shows "makelist: standard input: is a terminal" || fail "no message that standard input is a terminal"

if [ "$FAILS" -ne 0 ]; then
  echo "makelist --view test: $FAILS failure(s)"
  exit 1
fi
echo "makelist --view test: all steps passed"
exit 0
