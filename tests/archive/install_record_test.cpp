// The install record's text form: what the writer gives the reader takes
// back whole, every damage is refused with the line it is on, and an
// upgrade merges as a person expects.
#include "archive/install_record.h"
#include "platform/codepage.h"

#include <gtest/gtest.h>

namespace {

// The fixed time and the read-only attribute are part of the expected text: a file line carries
// them as "700000000 0001", and the damage cases search for "0001 1" to find this field. Changing
// either means changing those strings too.
record_entry file_entry(const std::string &path, std::int64_t size, std::uint32_t crc, bool replaced = false)
{
    record_entry e;
    e.path = path;
    e.size = size;
    e.crc = crc;
    e.time = 700'000'000;
    e.attributes = 0x01;
    e.replaced = replaced;
    return e;
}

// Size, CRC and time stay at their defaults because a directory line has no place for them: "D
// 0010 1 DOC" holds only attributes, the made flag and the path. A value set here would be lost in
// writing and fail expect_same.
record_entry dir_entry(const std::string &path, bool made)
{
    record_entry e;
    e.path = path;
    e.directory = true;
    e.attributes = 0x10;
    e.made = made;
    return e;
}

install_record sample()
{
    install_record r;
    // The name is written as hex, two digits a byte, so the space cannot split the field and the
    // byte 8e stays out of the text. The space after \x8e also ends the escape in this literal.
    r.set_name = "My \x8e Set";  // a space and a letter of the upper half
    r.set_identity = "0123456789abcdef0123456789abcdef";
    r.run_time = 1'797'830'000;
    r.entries = {dir_entry("DOC", true), file_entry("DOC\\READ ME.TXT", 12, 0xdeadbeef, true),
                 file_entry("A.TXT", 0, 0), dir_entry("DOC\\SUB", false)};
    // A.TXT takes the unusual values: a time below zero, which must keep its sign, and 0x27, which
    // sets several attribute bits at once but not the directory bit 0x10.
    r.entries[2].time = -4;
    r.entries[2].attributes = 0x27;
    return r;
}

void expect_same(const install_record &a, const install_record &b)
{
    EXPECT_EQ(a.set_name, b.set_name);
    EXPECT_EQ(a.set_identity, b.set_identity);
    EXPECT_EQ(a.run_time, b.run_time);
    // Stops before the loop could index past the end of b. ASSERT_EQ leaves only this helper, so
    // the calling test goes on to its next check.
    ASSERT_EQ(a.entries.size(), b.entries.size());
    for (std::size_t i = 0; i < a.entries.size(); i++) {
        const record_entry &x = a.entries[i], &y = b.entries[i];
        SCOPED_TRACE(x.path);
        EXPECT_EQ(x.path, y.path);
        EXPECT_EQ(x.directory, y.directory);
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(x.crc, y.crc);
        EXPECT_EQ(x.time, y.time);
        EXPECT_EQ(x.attributes, y.attributes);
        EXPECT_EQ(x.replaced, y.replaced);
        EXPECT_EQ(x.made, y.made);
    }
}

TEST(install_record, what_is_written_is_read_back_whole)
{
    // The default record covers the form with nothing filled in. Formatting the parsed record
    // again must give the same bytes, so each record has one spelling.
    for (const install_record &r : {sample(), install_record{}}) {
        std::string text = format_record(r);
        install_record back;
        std::string why;
        ASSERT_TRUE(parse_record(text, &back, &why)) << why << "\n" << text;
        expect_same(r, back);
        EXPECT_EQ(format_record(back), text);
    }
    // The documented form, line by line.
    EXPECT_EQ(format_record(sample()),
              "INSTALL RECORD 1\n"
              "set 4d79208e20536574\n"
              "identity 0123456789abcdef0123456789abcdef\n"
              "run 1797830000\n"
              "entries 4\n"
              "D 0010 1 DOC\n"
              "F 12 deadbeef 700000000 0001 1 DOC\\READ ME.TXT\n"
              "F 0 00000000 -4 0027 0 A.TXT\n"
              "D 0010 0 DOC\\SUB\n"
              "end\n");
}

TEST(install_record, a_damaged_record_is_refused_with_its_line)
{
    const std::string good = format_record(sample());
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string t = good;
        std::size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    struct damage {
        const char *what;
        std::string text;
        const char *line;  // the start of the reason
    } damages[] = {
        {"empty", "", "line 1"},
        {"another file", "hello\n", "line 1: not an install record"},
        {"a later version", replaced("RECORD 1", "RECORD 2"), "line 1: a version"},
        {"no line feed at the end", good.substr(0, good.size() - 1), "line 10"},
        {"text after the end", good + "x\n", "line 11: text after the end"},
        {"a set name of odd length", replaced("set 4d79", "set 4d7"), "line 2"},
        {"a set name with a zero byte", replaced("set 4d79", "set 0079"), "line 2"},
        {"an identity too short", replaced("0123456789abcdef0123456789abcdef", "0123"), "line 3"},
        {"an identity in upper case", replaced("0123456789abcdef0123", "0123456789ABCDEF0123"), "line 3"},
        {"a negative run time", replaced("run 1797830000", "run -1"), "line 4"},
        {"a leading zero", replaced("run 1797830000", "run 01797830000"), "line 4"},
        {"more entries counted than there are", replaced("entries 4", "entries 5"), "line 10"},
        {"fewer entries counted", replaced("entries 4", "entries 3"), "line 9"},
        {"a count beyond the bound", replaced("entries 4", "entries 99999999999"), "line 5"},
        {"a count with a sign", replaced("entries 4", "entries -4"), "line 5"},
        {"an unknown kind", replaced("D 0010 0 DOC\\SUB", "L 0010 0 DOC\\SUB"), "line 9"},
        {"a size over 2 GiB", replaced("F 12 ", "F 2147483648 "), "line 7"},
        {"a CRC of seven digits", replaced("deadbeef", "deadbee"), "line 7"},
        {"an attribute bit no entry has", replaced("0001 1", "0041 1"), "line 7"},
        {"a file with the directory bit", replaced("0001 1", "0011 1"), "line 7"},
        {"a directory without it", replaced("D 0010 1", "D 0000 1"), "line 6"},
        {"a flag that is not 0 or 1", replaced("0001 1", "0001 2"), "line 7"},
        {"two spaces", replaced("F 12 ", "F  12 "), "line 7"},
        {"a path with ..", replaced("DOC\\SUB", "DOC\\..\\..\\ETC"), "line 9"},
        {"an absolute path", replaced("A.TXT", "\\A.TXT"), "line 8"},
        {"a path on a drive", replaced("A.TXT", "C:A.TXT"), "line 8"},
        {"a path with a forward slash", replaced("DOC\\SUB", "DOC/SUB"), "line 9"},
        {"a path with an escape byte", replaced("A.TXT", "A\x1b.TXT"), "line 8"},
        {"an empty component", replaced("DOC\\SUB", "DOC\\\\SUB"), "line 9"},
        {"an empty path", replaced(" 0 A.TXT", " 0 "), "line 8"},
        {"a path of 54 characters", replaced("A.TXT", std::string(54, 'A')), "line 8"},
        {"a path listed twice, in another case", replaced("A.TXT", "doc"), "line 10: a path listed twice"},
        {"a carriage return", replaced("entries 4\n", "entries 4\r\n"), "line 5"},
    };
    for (const damage &d : damages) {
        SCOPED_TRACE(d.what);
        install_record out = sample();
        // Emptied first, so that any entry found after the refusal must have come from the parser.
        out.entries.clear();
        std::string why;
        EXPECT_FALSE(parse_record(d.text, &out, &why));
        EXPECT_EQ(why.rfind(d.line, 0), 0u) << why;
        EXPECT_TRUE(out.entries.empty()) << "a refused record filled the output";
    }
    // 53 characters still fit: the longest member name.
    std::string longest = replaced("A.TXT", std::string(53, 'A'));
    install_record out;
    std::string why;
    EXPECT_TRUE(parse_record(longest, &out, &why)) << why;
}

TEST(install_record, its_name_is_one_no_member_can_have)
{
    std::string cp437;
    // Failing to convert means the name has a character that code page 437 lacks. In the next
    // check "1.TMP" is plain ASCII, so the prefix alone must cause the failure. The euro sign is
    // missing from that code page too, which is why it needs its own check.
    EXPECT_FALSE(utf8_to_cp437(RECORD_NAME, &cp437));
    EXPECT_FALSE(utf8_to_cp437(std::string(RECORD_TEMPORARY_PREFIX) + "1.TMP", &cp437));
    // Nor is it a temporary file of the staging, which carries the euro sign.
    EXPECT_EQ(std::string(RECORD_NAME).find("\xe2\x82\xac"), std::string::npos);
}

TEST(install_record, an_upgrade_merges_its_entries)
{
    install_record first;
    first.set_name = "OLD";
    first.run_time = 1;
    first.entries = {dir_entry("DOC", true), file_entry("DOC\\A.TXT", 1, 1, false), file_entry("B.TXT", 2, 2, true),
                     dir_entry("KEPT", false)};
    install_record second;
    second.set_name = "NEW";
    second.set_identity = "ffffffffffffffffffffffffffffffff";
    second.run_time = 2;
    // The second run replaces files the first put there, finds DOC made,
    // and adds C.TXT.
    second.entries = {dir_entry("doc", false), file_entry("DOC\\a.txt", 10, 10, true), file_entry("C.TXT", 3, 3, false),
                      file_entry("B.TXT", 20, 20, false), dir_entry("KEPT", true)};
    // Paths are matched without regard to case, so "doc" updates DOC in place. Four of the five
    // newer entries match, and C.TXT goes to the end although it precedes B.TXT in the second run:
    // 4 + 5 - 4 = 5 entries.
    merge_record(&first, second);
    EXPECT_EQ(first.set_name, "NEW");
    EXPECT_EQ(first.set_identity, second.set_identity);
    EXPECT_EQ(first.run_time, 2);
    ASSERT_EQ(first.entries.size(), 5u);
    // An entry keeps its place; its data is the newer run's.
    EXPECT_EQ(first.entries[0].path, "doc");
    EXPECT_TRUE(first.entries[0].made) << "made by the first installation stays made";
    EXPECT_EQ(first.entries[1].size, 10);
    EXPECT_FALSE(first.entries[1].replaced) << "the first installation found nothing there";
    EXPECT_EQ(first.entries[2].path, "B.TXT");
    EXPECT_EQ(first.entries[2].crc, 20u);
    EXPECT_TRUE(first.entries[2].replaced) << "what stood there before the first installation is remembered";
    // The made flag holds if either run made the directory: DOC was true then false, KEPT false
    // then true. The replaced flag differs, keeping the first run's answer for a path both runs
    // list.
    EXPECT_TRUE(first.entries[3].made);
    EXPECT_EQ(first.entries[4].path, "C.TXT");
    install_record back;
    std::string why;
    // The reader refuses a path listed twice, so parsing the merged record also shows that the
    // merge left no duplicates.
    EXPECT_TRUE(parse_record(format_record(first), &back, &why)) << why;
    // This spelling differs in case from those of both runs, so the lookup must ignore case as
    // well.
    EXPECT_NE(find_entry(back, "doc\\A.TXT"), nullptr);
    EXPECT_EQ(find_entry(back, "D.TXT"), nullptr);
}

}  // namespace
