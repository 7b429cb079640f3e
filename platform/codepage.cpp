// Code page 437 and UTF-8.
#include "platform/codepage.h"

#include <cstdint>

namespace {

// The characters of bytes 0x80-0xFF.
constexpr char16_t high_half[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Holds for c up to 0xFFFF, since three bytes are the longest form written here. The callers'
// values stay within that: ASCII or an entry of high_half, the largest of which is 0x25A0.
void append_utf8(std::string &out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        // For 0x2591 the lead is 0xE0 | 2, then 0x80 | 0x16 and 0x80 | 0x11, giving E2 96 91.
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one character at text[i], strictly: no overlong forms, no
// surrogates, nothing above U+10FFFF.  Returns false on a bad sequence.
bool next_code_point(std::string_view text, std::size_t &i, std::uint32_t *c)
{
    // The cast matters where char is signed: a byte such as 0xC3 would otherwise turn negative and
    // miss every range test below. The caller must pass i below text.size().
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    int length;
    std::uint32_t value;
    if (b < 0x80) {
        *c = b;
        i++;
        return true;
    } else if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        value = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        value = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        value = b & 0x07;
    } else {
        // Reached by a stray continuation byte (0x80-0xBF), by 0xC0 and 0xC1, which could only
        // start overlong forms of ASCII, and by 0xF5 and above, which would exceed U+10FFFF.
        return false;
    }
    // Tested before the loop, so a sequence cut off by the end of the text fails without a read
    // past it.
    if (i + length > text.size())
        return false;
    for (int k = 1; k < length; k++) {
        unsigned char t = byte(i + k);
        if ((t & 0xC0) != 0x80)
            return false;
        value = value << 6 | (t & 0x3F);
    }
    // Two-byte forms need no test, as a lead of 0xC2 already gives at least 0x80. E0 80 80 decodes
    // to 0 and is refused here. On failure neither i nor *c has been changed.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF))
        return false;
    *c = value;
    i += length;
    return true;
}

}  // namespace

std::string cp437_to_utf8(std::string_view text)
{
    std::string out;
    // Only a first guess: a byte from the upper half grows to two or three bytes.
    out.reserve(text.size());
    for (char ch : text) {
        unsigned char b = static_cast<unsigned char>(ch);
        append_utf8(out, b < 0x80 ? b : high_half[b - 0x80]);
    }
    return out;
}

// The text must not be a view into *out, which is emptied before the first character is read.
bool utf8_to_cp437(std::string_view text, std::string *out)
{
    out->clear();
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t c;
        if (!next_code_point(text, i, &c))
            return false;
        if (c < 0x80) {
            *out += static_cast<char>(c);
            continue;
        }
        int found = -1;
        // The index in the table is the byte less 0x80: é (0x00E9) is found at 2 and becomes 0x82.
        for (int k = 0; k < 128; k++) {
            if (high_half[k] == c) {
                found = k;
                break;
            }
        }
        if (found < 0)
            return false;
        *out += static_cast<char>(0x80 + found);
    }
    return true;
}

unsigned char cp437_upper(unsigned char c)
{
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(c - 'a' + 'A');
    // A letter whose capital the table lacks, such as â (0x83), falls to the default and stays as
    // it is.
    switch (c) {
    case 0x81: return 0x9A;  // ü Ü
    case 0x82: return 0x90;  // é É
    case 0x84: return 0x8E;  // ä Ä
    case 0x86: return 0x8F;  // å Å
    case 0x87: return 0x80;  // ç Ç
    case 0x91: return 0x92;  // æ Æ
    case 0x94: return 0x99;  // ö Ö
    case 0xA4: return 0xA5;  // ñ Ñ
    default: return c;
    }
}

void show_control_bytes(const char *text, char *out, std::size_t size)
{
    std::size_t at = 0;
    for (; *text != '\0'; text++) {
        auto c = static_cast<unsigned char>(*text);
        std::size_t need = is_control_byte(c) ? 2 : 1;
        // Using >= keeps one byte for the terminator. With size 4, "AB" followed by ESC stops at 2
        // + 2 >= 4 and gives "AB", never a lone caret.
        if (at + need >= size)
            break;
        if (need == 2) {
            out[at++] = '^';
            // Flipping bit 6 serves both ranges: 0x1B becomes 0x5B '[', and 0x7F becomes 0x3F '?'.
            out[at++] = static_cast<char>(c ^ 0x40);
        } else {
            out[at++] = static_cast<char>(c);
        }
    }
    out[at] = '\0';
}

// Goes by the view's length, so a zero byte inside is shown as ^@ instead of ending the text, and
// nothing is cut.
std::string show_control_bytes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (is_control_byte(c)) {
            out += '^';
            out += static_cast<char>(c ^ 0x40);
        } else {
            out += ch;
        }
    }
    return out;
}
