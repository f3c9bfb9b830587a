#!/usr/bin/env bash
# Drives twinpage in a real terminal: an 80 x 25 tmux pane, typed keys by
# their names (and raw sequences of other terminals), the captured pane
# checked after each step; then panes of the sizes of one table, each
# compared with scripted mode at that size, with resizes in the middle.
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
# The keys sent and the rows read back are UTF-8, so tmux runs in a UTF-8
# locale whatever the caller's is; the pane's shell gets none of it, and
# each viewer run names its own.
TM=(env LC_ALL=C.UTF-8 tmux -L "$SOCK" -f /dev/null)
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

# Starts the viewer in the pane's shell, TERM=$1 (and the locale $2,
# C.UTF-8 by default), after clearing the pane. Its exit code shows as rc<RUN>=CODE
# once it ends.
RUN=0
start_viewer() {
  RUN=$((RUN + 1))
  keys "clear; TERM=$1 LC_ALL=${2:-C.UTF-8} '$VIEWER' '$LST'; echo \"rc$RUN=\$?\"" Enter
  expect_row 1 "401000" && expect_row 2 "$(addr 1)"
}

# The keypad is in its numeric mode while the viewer runs (its cursor keys
# then send cursor keys, its digits digits).
expect_numeric_keypad() {
  [ "$("${TM[@]}" display -p -t t '#{keypad_flag}')" = "0" ] || fail "the keypad is in application mode"
}

"${TM[@]}" new-session -d -s t -x 80 -y 25 "env -u LC_ALL PS1='$ ' bash --norc --noprofile" || {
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
expect_numeric_keypad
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

STEP="Ctrl+L"
printf '\033[3;1Hwritten over by another program\033[K' >"$("${TM[@]}" display -p -t t '#{pane_tty}')"
expect_row 3 "written over"
keys C-l; expect_row 3 "$(addr 3)"
expect_row 1 "$(addr 1)"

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

# Stopped by another signal than Ctrl+Z: the shell puts its tty modes back
# and writes over the page; on fg the viewer sets its modes again and
# draws the page again.
STEP="SIGSTOP and fg"
viewer_pid=$(pgrep -P "$("${TM[@]}" display -p -t t '#{pane_pid}')" -x twinpage)
kill -STOP "$viewer_pid"
expect_shell
keys "fg" Enter; expect_row 1 "$(addr 2)"
expect_row 25 "$(addr 26)"
keys Down; expect_row 1 "$(addr 3)"
keys Up; expect_row 1 "$(addr 2)"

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

# rxvt-unicode's keypad in application mode sends the same for its cursor
# keys (NumLock off) as for its digits: ESC O x is keypad Up, not 8. They
# act as cursor keys, never as digits (no call is followed, no history
# walked, nothing typed).
STEP="rxvt-unicode keypad"
start_viewer rxvt-unicode
expect_numeric_keypad
raw 1b 4f 72; expect_row 1 "$(addr 1)"             # keypad Down (not 2)
raw 1b 4f 78; expect_row 1 "401000"                # keypad Up (not 8)
raw 1b 4f 73; expect_row 1 "$(addr 25)"            # keypad PgDn (not 3)
raw 1b 4f 79; expect_row 1 "401000"                # keypad PgUp (not 9)
raw 1b 4f 76; expect_row 1 "01000  90"             # keypad Right (not 6)
raw 1b 4f 74; expect_row 1 "401000  90"            # keypad Left (not 4)
keys 1; expect_row 1 "$(addr 64)"
raw 1b 4f 70; raw 1b 4f 72; expect_row 1 "$(addr 65)"   # keypad Ins (not 0), then Down
raw 1b 4f 77; expect_row 1 "401000"                # keypad Home (not 7)
raw 1b 4f 71; raw 1b 4f 72; expect_row 1 "$(addr 1)"    # keypad End (not 1), then Down
raw 1b 4f 75; raw 1b 4f 6e; raw 1b 4f 78; expect_row 1 "401000"  # keypad 5, Del, Up
keys C-f; expect_row 1 ""
raw 1b 4f 72; keys -l "NEEDLE"; expect_row 1 "NEEDLE"   # keypad Down types nothing
keys Enter; expect_row 1 "$(addr 90)"
# Shift+F3 and Ctrl+Shift+F3 are F13 forms, Shift+F6 and Ctrl+Shift+F6
# F16 forms: they act as F3 and F6.
raw 1b 5b 37 5e; expect_row 1 "401000"             # Ctrl+Home
raw 1b 5b 32 35 7e; expect_row 1 "$(addr 90)"      # Shift+F3
raw 1b 5b 37 5e; expect_row 1 "401000"
raw 1b 5b 32 35 5e; expect_row 1 "$(addr 90)"      # Ctrl+Shift+F3
raw 1b 5b 37 5e; expect_row 1 "401000"
keys C-s; expect_row 14 "401000"
raw 1b 5b 32 39 7e; keys Down; expect_row 14 "$(addr 1)"   # Shift+F6, then Down below
expect_row 1 "401000"
raw 1b 5b 32 39 5e; keys Down; expect_row 1 "$(addr 1)"    # Ctrl+Shift+F6, then Down above
expect_row 14 "$(addr 1)"
keys C-s; expect_row 2 "$(addr 2)"
raw 1b 5b 37 5e; expect_row 1 "401000"
# Ctrl+Shift+Left sends what Shift+Left sends: the plain key.
raw 1b 4f 43; expect_row 1 "01000  90"             # Right
raw 1b 5b 64; expect_row 1 "401000  90"            # Shift+Left
keys Escape; expect_shell

# xterm's default Alt sends the key's code plus 0x80: Alt+h is U+00E8
# (C3 A8 in UTF-8; the byte E8 under LANG=C). Where a key is expected that
# is Alt+H; in the search entry it is a typed character.
STEP="xterm 8-bit Alt"
start_viewer xterm
keys NPage; expect_row 1 "$(addr 25)"
raw c3 a8; expect_row 1 "401000"                   # Alt+h
raw c3 ae; expect_row 1 "$(addr 40)"               # Alt+n
raw c3 b0; expect_row 1 "401000"                   # Alt+p
keys 1; expect_row 1 "$(addr 64)"
raw c3 a2; expect_row 1 "401000"                   # Alt+b
raw c3 86; expect_row 1 "$(addr 64)"               # Alt+F
raw c3 b8; keys Down; expect_row 1 "$(addr 65)"    # Alt+x: no key, the viewer stays
raw 1b 78; keys Down; expect_row 1 "$(addr 66)"    # ESC x: the same
keys C-f; expect_row 1 ""
raw c3 a8; expect_row 1 "è"                        # typed, not Alt+h
keys BSpace; keys -l "NEEDLE"; expect_row 1 "NEEDLE"
keys Enter; expect_row 1 "$(addr 90)"
keys Escape; expect_shell

STEP="xterm 8-bit Alt, LANG=C"
start_viewer xterm C
keys NPage; expect_row 1 "$(addr 25)"
raw e8; expect_row 1 "401000"                      # Alt+h
raw ee; expect_row 1 "$(addr 40)"                  # Alt+n
keys Escape; expect_shell

# The viewer asks for ESC-prefixed Alt and the numeric keypad, and puts
# back the terminal's own Alt mode at the end.
STEP="terminal modes"
MODES="$WORK/modes.out"
"${TM[@]}" pipe-pane -o -t t "cat > '$MODES'"
start_viewer xterm
keys Escape; expect_shell
"${TM[@]}" pipe-pane -t t
modes=$(od -An -c "$MODES" | tr -d ' \n')
[[ "$modes" == *'033[?1036s033[?1036h'* ]] || fail "Alt sending ESC was not asked for"
[[ "$modes" == *'033[?1036r'* ]] || fail "the Alt mode was not put back"
[[ "$modes" == *'033[?1h033>'* ]] || fail "the numeric keypad was not asked for"
[[ "$modes" != *'033='* ]] || fail "the keypad was put in application mode"

# solopage clears its screen before every redraw; the terminal gets what
# changed, not a cleared screen painted again at every key.
STEP="solopage frames"
FRAMES="$WORK/frames.out"
keys "clear; TERM=xterm LC_ALL=C.UTF-8 '$BIN_DIR/solopage' '$LST'" Enter
expect_row 1 "401000" && expect_row 2 "$(addr 1)"
"${TM[@]}" pipe-pane -o -t t "cat > '$FRAMES'"
for k in Down Down Down Right Left NPage; do keys "$k"; done
expect_row 1 "$(addr 28)"
sleep 0.2
"${TM[@]}" pipe-pane -t t
clears=$(od -An -c "$FRAMES" | tr -d ' \n' | grep -o '033\[2J' | wc -l)
[ "$clears" -eq 0 ] || fail "solopage cleared the terminal $clears times for six keys"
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

# LINES and COLUMNS left in the environment by another terminal: the
# terminal's own size wins, so the frames neither wrap nor scroll it.
STEP="LINES and COLUMNS of another terminal"
RUN=$((RUN + 1))
keys "clear; LINES=30 COLUMNS=100 TERM=xterm LC_ALL=C.UTF-8 '$VIEWER' '$LST'; echo \"rc$RUN=\$?\"" Enter
expect_row 1 "401000" && expect_row 25 "$(addr 24)"
expect_cells 2 50 ";(1)"
keys NPage; expect_row 1 "$(addr 25)"
expect_row 25 "$(addr 49)"
keys Escape; expect_shell
expect_text "rc$RUN=0"

# The same after a resize and a stop: on fg the terminal library looks at
# LINES and COLUMNS again, which must not take it back to the size of the
# start; at the end the prompt comes below the page, not inside it.
STEP="LINES and COLUMNS after a resize and a stop"
RUN=$((RUN + 1))
# (The viewer is the whole command line: the shell would go on with the
# rest of a list at the stop.)
keys "clear" Enter
keys "LINES=25 COLUMNS=80 TERM=xterm LC_ALL=C.UTF-8 '$VIEWER' '$LST'" Enter
expect_row 1 "401000"
"${TM[@]}" resize-window -t t -x 100 -y 30 >/dev/null
expect_row 30 "$(addr 29)"
keys C-z; expect_text "Stopped"
keys "fg" Enter; expect_row 30 "$(addr 29)"
keys Escape; expect_shell
keys "echo rc$RUN=\$?" Enter
expect_text "rc$RUN=0"
rc_row=$("${TM[@]}" capture-pane -p -t t | grep -n "^rc$RUN=0" | cut -d: -f1)
page_row=$("${TM[@]}" capture-pane -p -t t | grep -n '^40' | tail -1 | cut -d: -f1)
[ "${rc_row:-0}" -gt "${page_row:-99}" ] || fail "the shell went on at row ${rc_row:-?}, inside the page (its last row is ${page_row:-?})"
# Back to 80 x 25, waiting until the terminal has that size (tmux passes a
# resize on a moment later), so that the next viewer starts at it.
"${TM[@]}" resize-window -t t -x 80 -y 25 >/dev/null
pane_tty=$("${TM[@]}" display -p -t t '#{pane_tty}')
for ((i = 0; i < 100; i++)); do
  [ "$(stty -F "$pane_tty" size 2>/dev/null)" = "25 80" ] && break
  sleep 0.02
done

STEP="TERM=dumb"
keys "clear; TERM=dumb '$VIEWER' '$LST'; echo \"dumb=\$?\"" Enter
expect_text "twinpage: terminal type 'dumb' cannot place the cursor"
expect_text "dumb=1"

# ---- keys from a pipe while the screen is the terminal ----
STEP="keys from a pipe"
keys "clear; printf '\\0\\121\\0\\121' | LC_ALL=C.UTF-8 '$VIEWER' '$LST'; echo \"piped=\$?\"" Enter
expect_shell
expect_text "piped=0"
expect_text "$(addr 50)  90"

# Keys from a pipe count as typed ones while the terminal is too small:
# only Esc would act, the PgDn are ignored.
STEP="keys from a pipe, too small"
FIFO="$WORK/keys.fifo"
mkfifo "$FIFO"
keys "clear; LC_ALL=C.UTF-8 '$VIEWER' '$LST' < '$FIFO'; echo \"fifo=\$?\"" Enter
exec 3<>"$FIFO"   # read and write: the open does not wait for the viewer
expect_row 1 "401000"
"${TM[@]}" resize-window -t t -x 40 -y 8 >/dev/null
expect_row 1 "Terminal too small (8x40): needs 10x54."
printf '\0\121\0\121' >&3
sleep 0.5
"${TM[@]}" resize-window -t t -x 80 -y 25 >/dev/null
expect_row 1 "401000" && expect_row 25 "$(addr 24)"
printf '\0\121' >&3
expect_row 1 "$(addr 25)"
exec 3>&-
expect_shell
expect_text "fifo=0"

# ---- Ctrl+Z puts every mode back, fg sets them again ----
STEP="suspend modes"
SUSP="$WORK/suspend.out"
start_viewer xterm
[ "$("${TM[@]}" display -p -t t '#{keypad_cursor_flag}')" = "1" ] || fail "the cursor keys are not in the mode of the description"
"${TM[@]}" pipe-pane -o -t t "cat > '$SUSP'"
keys C-z; expect_text "Stopped"
sleep 0.2
stopped=$(od -An -c "$SUSP" | tr -d ' \n')
[[ "$stopped" == *'033[?1036r'* ]] || fail "Alt sending ESC stays set while the viewer is stopped"
[[ "${stopped##*033[?1036}" == r* ]] || fail "the last Alt mode sent before the stop is not the terminal's own"
[ "$("${TM[@]}" display -p -t t '#{cursor_flag}')" = "1" ] || fail "the cursor is hidden while the viewer is stopped"
[ "$("${TM[@]}" display -p -t t '#{keypad_cursor_flag}')" = "0" ] || fail "the cursor keys stay in the viewer's mode while it is stopped"
expect_modes_restored
keys "fg" Enter; expect_row 1 "401000"
sleep 0.2
"${TM[@]}" pipe-pane -t t
resumed=$(od -An -c "$SUSP" | tr -d ' \n')
[[ "${resumed##*033[?1036r}" == *'033[?1036s033[?1036h'* ]] || fail "Alt sending ESC was not asked for again on fg"
expect_numeric_keypad
[ "$("${TM[@]}" display -p -t t '#{keypad_cursor_flag}')" = "1" ] || fail "the cursor keys' mode was not set again on fg"
keys Down; expect_row 1 "$(addr 1)"
keys Escape; expect_shell

# ---- the screen is the terminal: one table of sizes ----
# Each case runs in a tmux window of its size and leaves the screen that
# scripted mode leaves at that size (LISTING_SCREEN); then the window is
# resized to the next size of the table in the middle of the case, and
# the screen is that of scripted mode at the new size after keys that lead
# to the same place.
SLST="$WORK/sizes.lst"
awk 'BEGIN {
  for (i = 0; i < 253; i++) {
    s = sprintf("%-30s", sprintf("%06X 90", 4198400 + 16 * i))
    if (i == 9 || i == 23 || i == 39 || i == 59) s = s "call " sprintf("%06X", 4198400 + 16 * 180)
    else if (i == 120) s = s "mov ax, 1 ; NEEDLE"
    else s = s "mov ax, " i
    s = s " "
    while (length(s) < 260) s = s sprintf("%c", 97 + (length(s) + i) % 26)
    printf "%s\r\n", s
  }
}' >"$SLST"

# Keys by token: PgDn PgUp Down F6 C-s C-g C-f Enter, a digit, t:TEXT (the
# text typed), and TOKEN*N for N of them.
expand_tokens() {
  local t n
  for t in "$@"; do
    if [[ $t == *'*'* ]]; then
      for ((n = 0; n < ${t##*\*}; n++)); do echo "${t%\**}"; done
    else
      echo "$t"
    fi
  done
}
send_tokens() {
  local t
  while read -r t; do
    case $t in
      PgDn) zkeys NPage ;; PgUp) zkeys PPage ;; Down) zkeys Down ;; F6) zkeys F6 ;;
      C-s | C-g | C-f | Enter) zkeys "$t" ;;
      t:*) zkeys -l "${t#t:}" ;;
      *) zkeys "$t" ;;
    esac
    sleep 0.02
  done < <(expand_tokens "$@")
}
token_bytes() {
  local t
  while read -r t; do
    case $t in
      PgDn) printf '\0\121' ;; PgUp) printf '\0\111' ;; Down) printf '\0\120' ;; F6) printf '\0\100' ;;
      C-s) printf '\023' ;; C-g) printf '\007' ;; C-f) printf '\006' ;; Enter) printf '\r' ;;
      t:*) printf '%s' "${t#t:}" ;;
      *) printf '%s' "$t" ;;
    esac
  done < <(expand_tokens "$@")
}

zkeys() { "${TM[@]}" send-keys -t z "$@"; }
zpane() { "${TM[@]}" capture-pane -p -t z; }

# expect_scripted ROWSxCOLS TOKENS...: waits until the pane shows what
# scripted mode shows at that size after those keys.
expect_scripted() {
  local size=$1 i
  shift
  token_bytes "$@" >"$WORK/keys"
  LISTING_SCREEN=$size LC_ALL=C.UTF-8 "$VIEWER" "$SLST" <"$WORK/keys" | sed 's/ *$//' >"$WORK/want"
  for ((i = 0; i < 100; i++)); do
    zpane >"$WORK/got"
    cmp -s "$WORK/want" "$WORK/got" && return 0
    sleep 0.05
  done
  echo "FAIL [$STEP]: $size after '$*': the pane differs from scripted mode (< scripted, > pane)"
  diff "$WORK/want" "$WORK/got" | head -20
  FAILS=$((FAILS + 1))
  return 1
}

start_sized_viewer() {
  zkeys "clear; TERM=tmux-256color LC_ALL=C.UTF-8 '$VIEWER' '$SLST'; echo \"rc=\$?\"" Enter
  local i
  for ((i = 0; i < 100; i++)); do
    [[ "$(zpane | head -1)" == 401000* ]] && return 0
    sleep 0.05
  done
  echo "FAIL [$STEP]: the viewer did not start"
  FAILS=$((FAILS + 1))
}

# Waits until the window's shell runs no program any more (an Esc followed
# at once by the next command line would make Alt+key of its first letter).
zexpect_shell() {
  local i
  for ((i = 0; i < 100; i++)); do
    [ "$("${TM[@]}" display -p -t z '#{pane_current_command}')" = "bash" ] && return 0
    sleep 0.05
  done
  echo "FAIL [$STEP]: the viewer did not end"
  FAILS=$((FAILS + 1))
}

# Resizes the window and waits until its terminal has the new size (tmux
# passes a resize on a moment later), so that the keys sent next come
# after it.
zresize() {
  "${TM[@]}" resize-window -t z -x "${1#*x}" -y "${1%x*}" >/dev/null
  local tty i
  tty=$("${TM[@]}" display -p -t z '#{pane_tty}')
  for ((i = 0; i < 100; i++)); do
    [ "$(stty -F "$tty" size 2>/dev/null)" = "${1%x*} ${1#*x}" ] && break
    sleep 0.02
  done
  sleep 0.1
}

# rows x columns, and the size of the resize in the middle
SIZES=("24x80 40x120" "40x120 60x200" "60x200 10x54" "10x54 24x80")
# The first page's calls stand on rows 10, 24, 40 and 60: the one on the
# last row of a page of R rows has this number.
last_row_call() { case ${1%x*} in 10) echo 1 ;; 24) echo 2 ;; 40) echo 3 ;; 60) echo 4 ;; esac; }

for pair in "${SIZES[@]}"; do
  A=${pair% *} B=${pair#* }
  RA=${A%x*} CA=${A#*x}
  "${TM[@]}" kill-session -t z >/dev/null 2>&1
  "${TM[@]}" new-session -d -s z -x "$CA" -y "$RA" "env -u LC_ALL PS1='$ ' bash --norc --noprofile"
  "${TM[@]}" set-option -t z status off >/dev/null
  zresize "$A"
  sleep 0.2

  # Each case: the keys at A, the keys after the resize to B, and keys
  # that lead to the same place at B alone.
  cases=(
    "paging|PgDn PgDn|PgDn|Down*$((2 * RA)) PgDn"
    "split|Down*3 C-s F6 PgDn|F6 F6 C-s|Down*3 C-s F6 Down*$RA F6 F6 C-s"
    "goto|C-g t:401|t:960 Enter|C-g t:401960 Enter"
    "search|C-f t:NEE|t:DLE Enter|C-f t:NEEDLE Enter"
    "call|PgDn PgUp|$(last_row_call "$B")|$(last_row_call "$B")"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name before after same <<<"$c"
    STEP="$A $name"
    zresize "$A"
    start_sized_viewer
    # shellcheck disable=SC2086
    send_tokens $before
    # In the middle of a search the entry is open, which scripted mode
    # does not leave on the screen.
    # shellcheck disable=SC2086
    [ "$name" = search ] || expect_scripted "$A" $before
    STEP="$A $name, resized to $B"
    zresize "$B"
    # shellcheck disable=SC2086
    send_tokens $after
    # shellcheck disable=SC2086
    expect_scripted "$B" $same
    zkeys Escape
    zexpect_shell
  done
done

# ---- sizes a terminal should not report, and a storm of resizes ----
zresize 25x80
STEP="0 x 0"
zkeys "clear; stty rows 0 cols 0" Enter
start_sized_viewer
zkeys NPage; zkeys Escape
for ((i = 0; i < 100; i++)); do zpane | grep -q '^rc=0$' && break; sleep 0.05; done
zpane | grep -q '^rc=0$' || fail "the viewer on a 0 x 0 terminal did not end normally"

STEP="5000 x 3000"
zkeys "clear; stty rows 5000 cols 3000" Enter
sleep 0.1
zkeys "clear; TERM=tmux-256color LC_ALL=C.UTF-8 '$VIEWER' '$SLST'; echo \"rc=\$?\"" Enter
sleep 0.5
zkeys NPage; zkeys Escape
for ((i = 0; i < 100; i++)); do zpane | grep -q 'rc=0' && break; sleep 0.05; done
zpane | grep -q 'rc=0' || fail "the viewer on a 5000 x 3000 terminal did not end normally"
zkeys "stty rows 25 cols 80" Enter
zresize 24x80
zresize 25x80

STEP="too small"
start_sized_viewer
zkeys NPage
expect_scripted 25x80 PgDn
zresize 8x40
for ((i = 0; i < 100; i++)); do [[ "$(zpane | head -1)" == "Terminal too small (8x40): needs 10x54." ]] && break; sleep 0.05; done
[[ "$(zpane | head -1)" == "Terminal too small (8x40): needs 10x54." ]] || fail "an 8 x 40 terminal does not say it is too small"
zkeys NPage; zkeys Down; sleep 0.2   # ignored while too small
zresize 25x80
expect_scripted 25x80 PgDn
zkeys Escape
zexpect_shell
# Started one row short of the least size, where the grid the viewer
# draws on has the size it has at 10 x 80: nothing is drawn until the
# terminal has grown, and then the page comes.
zresize 9x80
zkeys "clear; TERM=tmux-256color LC_ALL=C.UTF-8 '$VIEWER' '$SLST'; echo \"rc=\$?\"" Enter
for ((i = 0; i < 100; i++)); do [[ "$(zpane | head -1)" == "Terminal too small (9x80): needs 10x54." ]] && break; sleep 0.05; done
[[ "$(zpane | head -1)" == "Terminal too small (9x80): needs 10x54." ]] || fail "a 9 x 80 terminal does not say it is too small"
zkeys NPage; sleep 0.2   # ignored while too small
zresize 10x80
expect_scripted 10x80
zkeys Escape
zexpect_shell

STEP="resize storm"
start_sized_viewer
viewer_pid=$(pgrep -P "$("${TM[@]}" display -p -t z '#{pane_pid}')" -x twinpage)
if [ -n "$viewer_pid" ]; then
  for ((i = 0; i < 300; i++)); do kill -WINCH "$viewer_pid" 2>/dev/null; done &
  storm=$!
  for s in 40x120 24x80 60x200 10x54 40x120; do zresize "$s"; done
  zkeys C-g; zkeys -l "4019"
  for s in 24x80 60x200 40x120; do zresize "$s"; done
  wait "$storm"
  zkeys -l "60"; zkeys Enter
  expect_scripted 40x120 C-g t:401960 Enter
  zkeys Escape
  zexpect_shell
else
  fail "no viewer process found"
fi
"${TM[@]}" kill-session -t z >/dev/null 2>&1

if [ "$FAILS" -ne 0 ]; then
  echo "terminal test: $FAILS failure(s)"
  exit 1
fi
echo "terminal test: all steps passed"
exit 0
