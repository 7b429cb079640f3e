// Code page 437, the 8-bit text of member names, typed paths and the
// dialog templates, and its conversion to and from UTF-8 for the host.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Every byte has a character: 0x00-0x7F as ASCII, the rest by the code
// page's table.
std::string cp437_to_utf8(std::string_view text);

// Converts back; returns false, leaving *out unspecified, when the text is
// not valid UTF-8 or holds a character that code page 437 lacks.
bool utf8_to_cp437(std::string_view text, std::string *out);

// Upper case as the old file systems compare names: ASCII letters and the
// accented letters of the code page that have a capital in it.
unsigned char cp437_upper(unsigned char c);

// Whether a byte is a control character of a terminal: below 0x20, or
// 0x7F (DEL).  A member name holding one is refused.
constexpr bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The terminated text with every control byte shown in caret notation,
// as terminals show keys (ESC as ^[, LF as ^J, DEL as ^?), so that a name
// from a set never reaches a terminal as a control.  Each byte takes at
// most two, so an out of twice the text's length plus one holds all of
// it; a shorter one is cut at a whole character and always terminated.
// size must be above 0.
void show_control_bytes(const char *text, char *out, std::size_t size);
std::string show_control_bytes(std::string_view text);
