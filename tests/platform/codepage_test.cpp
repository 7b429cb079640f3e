/*
 * Checks the conversions between code page 437 and UTF-8, the upper-casing of its letters and the
 * display of control bytes. Where the domain is a single byte, the tests run through all 256
 * values, and tables of chosen rows pin down the exact results. The tests share only a helper that
 * makes one-byte strings and can run in any order.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <iconv.h>

namespace {

// Built with an explicit length, so that byte 0 gives a string of one byte and not an empty one.
std::string byte_text(int b) { return std::string(1, static_cast<char>(b)); }

// The C library's own table of the code page is an independent witness.
TEST(codepage, every_byte_is_the_character_of_code_page_437)
{
    iconv_t cd = iconv_open("UTF-8", "CP437");
    // A missing converter says nothing about the code under test, so the test is skipped and does
    // not fail.
    if (cd == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "the C library has no CP437 converter";
    for (int b = 0; b < 256; b++) {
        SCOPED_TRACE(b);
        char in = static_cast<char>(b);
        char out[8];
        // iconv moves these pointers and counts, so they are set afresh for each byte; afterwards
        // out_p marks the end of the character, which may take several bytes.
        char *in_p = &in;
        char *out_p = out;
        std::size_t in_left = 1, out_left = sizeof out;
        ASSERT_NE(iconv(cd, &in_p, &in_left, &out_p, &out_left), static_cast<std::size_t>(-1));
        EXPECT_EQ(cp437_to_utf8(byte_text(b)), std::string(out, out_p));
    }
    iconv_close(cd);
}

TEST(codepage, converts_back_what_it_converted)
{
    std::string all;
    for (int b = 0; b < 256; b++)
        all += static_cast<char>(b);
    std::string utf8 = cp437_to_utf8(all);
    std::string back;
    // Getting all 256 bytes back also shows that no two of them share a character.
    ASSERT_TRUE(utf8_to_cp437(utf8, &back));
    EXPECT_EQ(back, all);
    // The literals are split before the 5 because a hex escape takes every hex digit after it:
    // "\x9C5" would be one escape.
    EXPECT_EQ(cp437_to_utf8("Caf\x82 \x9C""5"), "Caf\xC3\xA9 \xC2\xA3""5");
}

TEST(codepage, refuses_bad_utf8_and_characters_it_lacks)
{
    const char *rows[] = {
        "\xC3",              // cut short
        "\xC0\x80",          // overlong
        "\xE0\x80\xAF",      // overlong
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\x80",              // a lone continuation byte
        "\xE2\x82\xAC",      // the euro sign: not in the code page
        "\xC4\x80",          // A with macron
        "\xF0\x9F\x98\x80",  // an emoji
    };
    for (const char *r : rows) {
        SCOPED_TRACE(r);
        std::string out;
        // The valid "ok" in front shows that a good beginning does not get a bad string accepted.
        EXPECT_FALSE(utf8_to_cp437(std::string("ok") + r, &out));
    }
}

TEST(codepage, upper_case_maps_letters_to_the_capitals_the_code_page_has)
{
    struct row {
        unsigned char in, out;
    } rows[] = {
        {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'{', '{'}, {'`', '`'}, {'1', '1'},
        {0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F}, {0x87, 0x80},  // ü é ä å ç
        {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5},                              // æ ö ñ
        {0x83, 0x83}, {0x85, 0x85}, {0xA0, 0xA0}, {0x98, 0x98},                // â à á ÿ: no capital here
        {0x90, 0x90}, {0x9A, 0x9A}, {0xE1, 0xE1}, {0xE5, 0xE5}, {0xFF, 0xFF},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.in));
        EXPECT_EQ(cp437_upper(r.in), r.out);
    }
    // A capital must map to itself, so a second pass changes nothing: 0x81 gives 0x9A, and 0x9A
    // stays 0x9A.
    for (int b = 0; b < 256; b++) {
        unsigned char u = cp437_upper(static_cast<unsigned char>(b));
        EXPECT_EQ(cp437_upper(u), u) << b;
    }
}

TEST(codepage, control_bytes_are_shown_in_caret_notation_and_nothing_else_changes)
{
    struct row {
        const char *in, *shown;
    } rows[] = {
        {"E\x1b[31mSC.TXT", "E^[[31mSC.TXT"},
        {"A\nB\rC\tD", "A^JB^MC^ID"},
        {"\x01\x1f\x7f", "^A^_^?"},
        {"DIR\\\x82T\xff~^", "DIR\\\x82T\xff~^"},  // separators, high bytes, ~ and ^ stay
        {"", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.shown);
        // The form that returns a string and the one that fills a buffer must agree on every row;
        // 64 bytes hold the longest row with its terminator.
        EXPECT_EQ(show_control_bytes(std::string_view(r.in)), r.shown);
        char out[64];
        show_control_bytes(r.in, out, sizeof out);
        EXPECT_STREQ(out, r.shown);
    }
    for (int b = 0; b < 256; b++) {
        std::string shown = show_control_bytes(byte_text(b));
        // A control byte becomes a caret and one more character, as 0x1b becomes ^[, while any
        // other byte keeps its length of one.
        EXPECT_EQ(shown.size(), is_control_byte(static_cast<unsigned char>(b)) ? 2u : 1u) << b;
        for (char c : shown)
            EXPECT_FALSE(is_control_byte(static_cast<unsigned char>(c))) << b;
    }
    // A buffer too small is cut before a whole character and terminated.
    char small[4] = {'x', 'x', 'x', 'x'};
    // "AB^[" would need five bytes with its terminator, so the pair is left out whole and no lone
    // caret remains. The buffer starts full of x, so a missing terminator would show.
    show_control_bytes("AB\x1b", small, sizeof small);
    EXPECT_STREQ(small, "AB");
    // Here "A^[" and the terminator take exactly the four bytes, so nothing is cut.
    show_control_bytes("A\x1b", small, sizeof small);
    EXPECT_STREQ(small, "A^[");
}

}  // namespace
