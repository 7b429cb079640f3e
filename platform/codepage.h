// Code page 437, the 8-bit text of member names, typed paths and the
// dialog templates, and its conversion to and from UTF-8 for the host.
#pragma once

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
