// What the console programs send a terminal besides their text.
#pragma once

// The terminal's erase-in-line (ECMA-48 EL 2), after a carriage return: the current line,
// a prompt or a progress line, disappears and the cursor is at its start.
inline constexpr char ERASE_LINE[] = "\r\033[2K";
