// The terminal screen (ncursesw): a grid of the terminal's size (at most
// 1000 x 1000, from its top-left), each cell showing its code page 437
// byte as its glyph, and the keys of the terminal decoded into the viewers'
// key codes.
//
// - Writes go into a copy of the grid and of the cursor; when the program
//   waits for a key (PollKey, ReadKeyboardLine) what changed goes out as
//   one frame in one write, so each key gives one flicker-free frame. The
//   frames are painted by the screen itself from the terminal description
//   (cursor placement, erase to the end of the row, erase the screen; see
//   frame_painter.h), not by ncurses' update, whose cost grew with every
//   cell of a changed row; ncurses sets the terminal up, reads the keys and
//   puts the modes back. A resume after Ctrl+Z, a new size and Ctrl+L
//   paint the screen whole from the copy. Nothing wraps or scrolls (on a
//   terminal whose margin would scroll, the last cell of the last row is
//   left unwritten).
// - The size is read at start and after SIGWINCH (many in a row count as
//   one, read when the screen next waits for a key; a report of 0 x 0 is
//   ignored). A new size gives a blank grid and a call of the resize
//   handler, which draws it. A terminal below the minimum size shows a line
//   saying so instead, and only Esc reaches the program, until it grows;
//   going below the minimum and growing back call the handler as well.
// - The normal screen is used, not the terminal's alternate one, so the
//   last frame stays visible after the program ends; the shell prompt then
//   comes below it.
// - PollKey waits up to 100 ms and returns "" when no key came (so a loop
//   that polls does not spin); it returns "" after redrawing for a resize.
// - SIGINT, SIGTERM and SIGHUP make the next PollKey or ReadKeyboardLine
//   raise Interrupted; Ctrl+C still sends SIGINT. Ctrl+Z suspends when the
//   screen next waits for a key: every mode is put back as at the end
//   (ncurses' own and xterm's Alt mode), and on resume they are set again
//   and the screen comes back intact. Flow control is off, so Ctrl+S and
//   Ctrl+Q arrive as keys.
// - When standard input is not a terminal, keys come from it byte by byte
//   exactly as for the in-memory screen (a zero byte and the byte after it
//   make one extended key; InputEnded when it is used up); the terminal is
//   used for output only.
// - ReadKeyboardLine echoes at the cursor, which it shows while typing:
//   Enter ends the entry, Backspace removes the last character, Esc drops
//   the whole entry (the result is ""). Characters beyond ASCII are taken
//   as their code page 437 byte; other control keys and extended keys are
//   ignored.
// - The keypad is put in its numeric mode (ESC >, where the description's
//   smkx asks for the application mode), so that its cursor keys send
//   cursor keys and its digits digits, and the terminal is asked to send
//   Alt+key as ESC then the key (xterm's mode 1036, saved and restored).
//   Where a key is expected, a character from U+0080 to U+00FF is read as
//   Alt held with the key 0x80 below it (xterm's default Alt); typed into
//   an entry it is a character.
// - The destructor restores the terminal (modes, cursor visible).
#pragma once

#include <memory>

#include "screen/screen.h"

namespace screen {

// Sets the terminal up for the screen. Throws std::runtime_error with a
// message for the user, before anything is drawn, when it cannot (no
// terminal on standard output, or a terminal description that cannot
// place the cursor). An unknown TERM falls back to a plain description.
std::unique_ptr<Screen> MakeTerminalScreen();

}  // namespace screen
