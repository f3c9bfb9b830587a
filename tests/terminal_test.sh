#!/usr/bin/env bash
# Drives twinpage in a real terminal: an 80 x 25 tmux pane, typed keys by
# their names (and raw sequences of other terminals), the captured pane
# checked after each step.
#   bash tests/terminal_test.sh BIN_DIR SOURCE_DIR
set -u
unset TMUX

BIN_DIR=${1:?usage: terminal_test.sh BIN_DIR SOURCE_DIR}
VIEWER="$BIN_DIR/twinpage"

if ! command -v tmux >/dev/null 2>&1; then
  echo "SKIP: tmux is not installed"
  exit 0
fi
if [ ! -x "$VIEWER" ]; then
  echo "FAIL: $VIEWER not built"
  exit 1
fi

WORK=$(mktemp -d)
SOCK="twinpage-test-$$"
TM=(tmux -L "$SOCK" -f /dev/null)
cleanup() {
  "${TM[@]}" kill-server >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

FAILS=0
STEP=""

# The fixture: 100 lines at addresses 401000, 401004, ...; procedure
# markers on lines 0, 40 and 70; a call on line 1 to line 64; the search
# text on line 90; a long line on line 24, so row 25 is written to column 80.
LST="$WORK/demo.lst"
addr() { printf '%06X' $((0x401000 + 4 * $1)); }
{
  for ((i = 0; i < 100; i++)); do
    case $i in
      0 | 40 | 70) text="push bp ;PROC{ p$i" ;;
      1) text="call $(addr 64)" ;;
      24) text="mov ax, bx ; $(printf 'w%.0s' {1..60})" ;;
      64) text="push bp ; TARGET" ;;
      90) text="mov ax, 1 ; NEEDLE" ;;
      *) text="mov ax, $i" ;;
    esac
    printf '%s%-24s%s\r\n' "$(addr "$i")" "  90" "$text"
  done
} >"$LST"

row() { "${TM[@]}" capture-pane -p -t t | sed -n "${1}p"; }

fail() {
  echo "FAIL [$STEP]: $*"
  echo "---- pane ----"
  "${TM[@]}" capture-pane -p -t t | cat -n
  echo "--------------"
  FAILS=$((FAILS + 1))
}

# Waits (up to 5 s) until row $1 begins with $2 (a fixed text).
expect_row() {
  local r=$1 want=$2 i
  for ((i = 0; i < 100; i++)); do
    [[ "$(row "$r")" == "$want"* ]] && return 0
    sleep 0.05
  done
  fail "row $r: wanted '$want', got '$(row "$r")'"
  return 1
}

# Waits until row $1 holds $3 from column $2 on.
expect_cells() {
  local r=$1 c=$2 want=$3 i line
  for ((i = 0; i < 100; i++)); do
    line=$(row "$r")
    [[ "${line:c-1:${#want}}" == "$want" ]] && return 0
    sleep 0.05
  done
  fail "row $r column $c: wanted '$want', got '$(row "$r")'"
  return 1
}

# Waits until some row of the pane, or of the lines scrolled off it, holds $1.
expect_text() {
  local want=$1 i
  for ((i = 0; i < 100; i++)); do
    "${TM[@]}" capture-pane -p -t t -S -30 | grep -qF -- "$want" && return 0
    sleep 0.05
  done
  fail "no row holds '$want'"
  return 1
}

# Waits until the pane's shell runs no program any more.
expect_shell() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$("${TM[@]}" display -p -t t '#{pane_current_command}')" = "bash" ] && return 0
    sleep 0.05
  done
  fail "the viewer did not end"
  return 1
}

# The terminal's modes are back for the shell: line editing, echo and flow
# control. Each check prints a line of its own, so an earlier one in the
# pane's history cannot answer for it.
CHECKS=0
expect_modes_restored() {
  CHECKS=$((CHECKS + 1))
  keys "echo modes$CHECKS=\$(stty -a | tr ' ' '\\n' | grep -x -e ixon -e icanon -e echo | tr '\\n' +)" Enter
  expect_text "modes$CHECKS=ixon+icanon+echo+"
}

keys() { "${TM[@]}" send-keys -t t "$@"; }
# Raw bytes, as another terminal sends them (hex pairs).
raw() { "${TM[@]}" send-keys -t t -H "$@"; }

# Starts the viewer in the pane's shell, TERM=$1, after clearing the pane.
# Its exit code shows as rc<RUN>=CODE once it ends.
RUN=0
start_viewer() {
  RUN=$((RUN + 1))
  keys "clear; TERM=$1 LANG=C.UTF-8 '$VIEWER' '$LST'; echo \"rc$RUN=\$?\"" Enter
  expect_row 1 "401000" && expect_row 2 "$(addr 1)"
}

"${TM[@]}" new-session -d -s t -x 80 -y 25 "env PS1='$ ' bash --norc --noprofile" || {
  echo "FAIL: tmux cannot start a session"
  exit 1
}
"${TM[@]}" set-option -t t -g status off >/dev/null
"${TM[@]}" resize-window -t t -x 80 -y 25 >/dev/null 2>&1
expect_text '$'

# ---- keys by name, TERM as tmux sets it ----
STEP="start"
start_viewer tmux-256color
expect_cells 2 31 "call $(addr 64)"
expect_cells 2 50 ";(1)"
expect_cells 25 31 "mov ax, bx ; wwwww"
last=$(row 25)
[ ${#last} -eq 80 ] || fail "row 25 holds ${#last} characters, not 80"
[ "$("${TM[@]}" display -p -t t '#{alternate_on}')" = "0" ] || fail "the alternate screen is in use"

STEP="PgDn/PgUp"
keys NPage; expect_row 1 "$(addr 25)"
keys PPage; expect_row 1 "401000"

STEP="Ctrl+F"
keys C-f; expect_row 1 ""
keys -l "NEEDLE"; expect_row 1 "NEEDLE"
keys Enter; expect_row 1 "$(addr 90)"

STEP="Ctrl+Home"
keys C-Home; expect_row 1 "401000"

STEP="Ctrl+G"
keys C-g; expect_text "Goto:"
keys -l "401100"; expect_row 11 "│Goto:401100"
keys Enter; expect_row 1 "$(addr 64)"

STEP="history keys"
keys C-Left; expect_row 1 "401000"
keys C-Right; expect_row 1 "$(addr 64)"
keys 0; expect_row 1 "401000"

STEP="follow a call"
keys 1; expect_row 1 "$(addr 64)"
keys C-Left; expect_row 1 "401000"

STEP="procedure keys"
keys S-F2; expect_row 1 "$(addr 40)"
keys C-F2; expect_row 1 "$(addr 70)"
keys M-F2; expect_row 1 "$(addr 40)"

STEP="F3"
keys F3; expect_row 1 "$(addr 90)"
keys C-Home; expect_row 1 "401000"

STEP="Left/Right"
keys Right; expect_row 1 "01000  90"
keys Left; expect_row 1 "401000  90"

STEP="Ctrl+S and F6"
keys C-g; expect_text "Goto:"
keys -l "4010a0"; keys Enter; expect_row 1 "$(addr 40)"
keys C-s; expect_row 14 "401000"
expect_row 1 "$(addr 40)"
keys Down; expect_row 1 "$(addr 41)"
expect_row 14 "401000"
keys F6; keys Down; expect_row 14 "$(addr 1)"
expect_row 1 "$(addr 41)"
keys C-s; expect_row 1 "$(addr 1)"
expect_row 14 "$(addr 14)"

STEP="resize"
"${TM[@]}" resize-window -t t -x 60 -y 15 >/dev/null
expect_row 1 "$(addr 1)"
expect_row 15 "$(addr 15)"
"${TM[@]}" resize-window -t t -x 100 -y 30 >/dev/null
expect_row 25 "$(addr 25)"
expect_row 1 "$(addr 1)"
expect_row 26 ""
"${TM[@]}" resize-window -t t -x 80 -y 25 >/dev/null
expect_row 1 "$(addr 1)"

STEP="Ctrl+Z and fg"
keys C-z; expect_text "Stopped"
keys "fg" Enter; expect_row 1 "$(addr 1)"
expect_row 25 "$(addr 25)"
keys Down; expect_row 1 "$(addr 2)"

STEP="Esc"
keys Escape; expect_shell
# The last frame stays (moved up one row by the prompt line), and the
# shell is usable, with the terminal's modes back.
keys 'echo "end=$?"' Enter
expect_text "end=0"
expect_text "$(addr 2)  90"
[ "$("${TM[@]}" display -p -t t '#{alternate_on}')" = "0" ] || fail "the alternate screen is in use"
expect_modes_restored
[ "$("${TM[@]}" display -p -t t '#{cursor_flag}')" = "1" ] || fail "the cursor is still hidden"

# ---- Ctrl+C ends the viewer with the terminal restored ----
STEP="Ctrl+C"
start_viewer xterm-256color
keys C-c; expect_shell
expect_text "rc$RUN=130"
expect_modes_restored

# ---- SIGTERM and SIGHUP end it the same way ----
for sig in TERM:143 HUP:129; do
  STEP="SIG${sig%%:*}"
  start_viewer xterm-256color
  viewer_pid=$(pgrep -P "$("${TM[@]}" display -p -t t '#{pane_pid}')" -x twinpage)
  if [ -z "$viewer_pid" ]; then
    fail "no viewer process found"
    continue
  fi
  kill -s "${sig%%:*}" "$viewer_pid"
  expect_shell
  expect_text "rc$RUN=${sig##*:}"
  expect_modes_restored
done

# ---- other terminals' sequences, sent raw ----
STEP="TERM=screen"
start_viewer screen
keys C-Home; expect_row 1 "401000"
keys S-F2; expect_row 1 "$(addr 40)"
keys M-F2; expect_row 1 "401000"
raw 1b 6e; expect_row 1 "$(addr 40)"           # ESC n
raw 1b 70; expect_row 1 "401000"               # ESC p
keys 1; expect_row 1 "$(addr 64)"
raw 1b 1b 5b 44; expect_row 1 "401000"         # ESC Left
raw 1b 66; expect_row 1 "$(addr 64)"           # ESC f
raw 1b 62; expect_row 1 "401000"               # ESC b
keys NPage; expect_row 1 "$(addr 25)"
raw 1b 5b 31 7e; expect_row 1 "401000"         # Home
keys Escape; expect_shell

STEP="TERM=rxvt"
start_viewer rxvt
raw 1b 5b 32 34 7e; expect_row 1 "$(addr 40)"      # F12 = Shift+F2
raw 1b 5b 31 32 5e; expect_row 1 "$(addr 70)"      # Ctrl+F2
raw 1b 1b 5b 31 32 7e; expect_row 1 "$(addr 40)"   # ESC F2 = Alt+F2
raw 1b 5b 37 5e; expect_row 1 "401000"             # Ctrl+Home
keys 1; expect_row 1 "$(addr 64)"
raw 1b 4f 64; expect_row 1 "401000"                # Ctrl+Left
raw 1b 4f 63; expect_row 1 "$(addr 64)"            # Ctrl+Right
raw 1b 5b 36 7e; expect_row 1 "$(addr 89)"         # PgDn
raw 1b 5b 31 33 7e; expect_row 1 ""              # F3, with no search yet: the prompt
keys -l "NEEDLE"; keys Enter; expect_row 1 "$(addr 90)"
raw 1b 5b 31 33 7e; expect_row 1 "$(addr 90)"      # F3: no further line
keys Escape; expect_shell

STEP="TERM=linux"
start_viewer linux
raw 1b 5b 5b 42; expect_row 1 "$(addr 40)"         # F2 (Ctrl+F2 on the console)
raw 1b 5b 32 34 7e; expect_row 1 "$(addr 70)"      # F12 (Shift+F2 on the console)
raw 1b 70; expect_row 1 "$(addr 40)"               # ESC p = Alt+F2
raw 1b 5b 31 7e; expect_row 1 "401000"             # Home (Ctrl+Home on the console)
raw 1b 5b 36 7e; expect_row 1 "$(addr 25)"         # PgDn
raw 1b 5b 35 7e; expect_row 1 "401000"             # PgUp
keys Escape; expect_shell

STEP="unknown TERM"
start_viewer no-such-terminal
keys NPage; expect_row 1 "$(addr 25)"
keys Escape; expect_shell
expect_text "rc$RUN=0"

STEP="TERM=dumb"
keys "clear; TERM=dumb '$VIEWER' '$LST'; echo \"dumb=\$?\"" Enter
expect_text "cannot place the cursor"
expect_text "dumb=1"

# ---- keys from a pipe while the screen is the terminal ----
STEP="keys from a pipe"
keys "clear; printf '\\0\\121\\0\\121' | LANG=C.UTF-8 '$VIEWER' '$LST'; echo \"piped=\$?\"" Enter
expect_shell
expect_text "piped=0"
expect_text "$(addr 50)  90"

if [ "$FAILS" -ne 0 ]; then
  echo "terminal test: $FAILS failure(s)"
  exit 1
fi
echo "terminal test: all steps passed"
exit 0
