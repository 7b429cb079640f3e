// The install record: its text form, and the merging of an upgrade.
#include "archive/install_record.h"

#include "platform/codepage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>

// U+2039 and U+203A are in no code page of the old system's, so no
// old-form path, and no member, can name the record or its temporary file.
const char *const RECORD_NAME = "\xe2\x80\xb9INSTALL\xe2\x80\xba.REC";
// The hyphen sets every temporary name apart from the record's own name, which is otherwise its
// beginning.
const char *const RECORD_TEMPORARY_PREFIX = "\xe2\x80\xb9INSTALL\xe2\x80\xba.REC-";
const char *const RECORD_INSTALLER_NAME = "\xe2\x80\xb9INSTALL\xe2\x80\xba";

namespace {

constexpr const char *FIRST_LINE = "INSTALL RECORD 1";
constexpr std::int64_t MAX_SIZE = 0x7fffffff;  // a member's content size is a signed 32-bit value
// 2 to the power 40 seconds, roughly 34,800 years. The time of the run is read in 0 to this bound,
// the time of a file entry in minus to plus this bound.
constexpr std::int64_t MAX_TIME = std::int64_t{1} << 40;
// Read-only, hidden, system, directory and archived: the bits a member's
// attribute word may leave on an extracted entry.
constexpr unsigned ATTRIBUTE_BITS = 0x37;
// Must be set in the attribute word of a "D" entry and clear in that of an "F" entry; parse_record
// refuses a line whose letter and word disagree.
constexpr unsigned DIRECTORY_BIT = 0x10;

const char HEX[] = "0123456789abcdef";

// Goes from the highest digit down, so leading zeros are kept: 0x20 with 4 digits gives "0020".
// Bits above the asked digits are dropped, so the caller chooses a width that holds the value.
void append_hex(std::string *out, std::uint64_t value, int digits)
{
    for (int i = digits - 1; i >= 0; i--)
        out->push_back(HEX[value >> (4 * i) & 0xf]);
}

// Capitals are refused along with everything else, so that a value has just the one spelling that
// append_hex writes.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Exactly digits lower-case hexadecimal digits.
bool parse_hex(const std::string &text, std::size_t digits, std::uint64_t *value)
{
    // The exact length also bounds the shifts below: the callers ask for at most 16 digits, which
    // fill the 64 bits without losing any.
    if (text.size() != digits)
        return false;
    std::uint64_t v = 0;
    for (char c : text) {
        int d = hex_value(c);
        if (d < 0)
            return false;
        v = v << 4 | static_cast<unsigned>(d);
    }
    *value = v;
    return true;
}

// A decimal number in [low, high], as the writer gives it: an optional
// '-', then digits without a leading zero (0 itself excepted).
bool parse_decimal(const std::string &text, std::int64_t low, std::int64_t high, std::int64_t *value)
{
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && text[at] == '-') {
        negative = true;
        at++;
    }
    std::size_t digits = text.size() - at;
    // At most 18 digits keeps the value below 10 to the power 18, so the sum below cannot overflow
    // before the range is tested. The test for no digits must come first, as it guards text[at].
    // "", "-", "007" and "-0" all end here.
    if (digits == 0 || digits > 18 || (text[at] == '0' && (digits > 1 || negative)))
        return false;
    std::int64_t v = 0;
    for (; at < text.size(); at++) {
        if (text[at] < '0' || text[at] > '9')
            return false;
        v = v * 10 + (text[at] - '0');
    }
    if (negative)
        v = -v;
    if (v < low || v > high)
        return false;
    *value = v;
    return true;
}

// Splits off the first n fields separated by single spaces; the rest of
// the line, which may hold spaces, is the last field.
bool split_fields(const std::string &line, std::size_t n, std::vector<std::string> *fields)
{
    // On success fields holds n + 1 strings: "set 4142" with n = 1 gives "set" and "4142". Two
    // spaces in a row give an empty field, which is left for the caller to refuse.
    fields->clear();
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; i++) {
        std::size_t space = line.find(' ', at);
        if (space == std::string::npos)
            return false;
        fields->push_back(line.substr(at, space - at));
        at = space + 1;
    }
    // When the line ends in its nth space, at equals the line's length and the last field is
    // empty.
    fields->push_back(line.substr(at));
    return true;
}

// Changes a to z alone; bytes above 127, such as accented letters of the code page, stay as they
// are. The length never changes, which find_entry relies on.
char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string folded(const std::string &path)
{
    std::string f = path;
    for (char &c : f)
        c = fold(c);
    return f;
}

// Reads the lines one by one, each ended by a line feed.
struct line_reader {
    // A reference, not a copy: the text must outlive the reader.
    const std::string &text;
    // Where the next line starts. After the last line it equals the text's size, which
    // parse_record uses to find trailing text.
    std::size_t at = 0;
    // A last piece without a line feed is not a line: the result is false, and both *line and at
    // stay as they were.
    bool next(std::string *line)
    {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;
        *line = text.substr(at, end - at);
        at = end + 1;
        return true;
    }
};

// Returns false in every case, so that a caller can report and leave in one statement; why may be
// null.
bool fail(std::string *why, const std::string &reason, std::size_t line)
{
    if (why != nullptr)
        *why = "line " + std::to_string(line) + ": " + reason;
    return false;
}

}  // namespace

bool record_path_is_valid(const std::string &path)
{
    if (path.empty() || path.size() > RECORD_MAX_PATH || (path.size() >= 2 && path[1] == ':'))
        return false;
    std::size_t start = 0;
    // Runs one step past the last byte so that the end closes the last component as a backslash
    // does. "DOS\A" is checked as "DOS" at i = 3 and as "A" at i = 5. A backslash at either end,
    // or two together, leaves an empty component and is refused.
    for (std::size_t i = 0; i <= path.size(); i++) {
        if (i < path.size() && is_control_byte(static_cast<unsigned char>(path[i])))
            return false;
        if (i < path.size() && path[i] == '/')
            return false;
        if (i == path.size() || path[i] == '\\') {
            std::string component = path.substr(start, i - start);
            if (component.empty() || component == "." || component == "..")
                return false;
            start = i + 1;
        }
    }
    return true;
}

// Writes the fields as they stand, without checking them; parse_record is where the bounds are
// applied.
std::string format_record(const install_record &record)
{
    std::string out = FIRST_LINE;
    out += "\nset ";
    if (record.set_name.empty())
        out += "-";
    // In hexadecimal the name cannot bring a space or a line feed into the line, nor be taken for
    // the "-" of an empty name.
    for (unsigned char c : record.set_name)
        append_hex(&out, c, 2);
    out += "\nidentity ";
    out += record.set_identity.empty() ? std::string("-") : record.set_identity;
    out += "\nrun " + std::to_string(record.run_time);
    out += "\nentries " + std::to_string(record.entries.size()) + "\n";
    // A file gives a line such as "F 1200 0000beef 800000000 0020 0 DOS\READ ME", a directory one
    // such as "D 0010 1 DOS". The path comes last because it may hold spaces.
    for (const record_entry &e : record.entries) {
        if (e.directory) {
            out += "D ";
            append_hex(&out, e.attributes, 4);
            out += e.made ? " 1 " : " 0 ";
        } else {
            out += "F " + std::to_string(e.size) + " ";
            append_hex(&out, e.crc, 8);
            out += " " + std::to_string(e.time) + " ";
            append_hex(&out, e.attributes, 4);
            out += e.replaced ? " 1 " : " 0 ";
        }
        out += e.path + "\n";
    }
    out += "end\n";
    return out;
}

// Everything is gathered in a local record and moved to *out after the last check, so a refused
// text leaves *out untouched.
bool parse_record(const std::string &text, install_record *out, std::string *why)
{
    if (text.size() > RECORD_MAX_BYTES)
        return fail(why, "the record is larger than " + std::to_string(RECORD_MAX_BYTES) + " bytes", 0);
    line_reader lines{text};
    std::string line;
    std::size_t number = 1;
    if (!lines.next(&line) || line.rfind("INSTALL RECORD ", 0) != 0)
        return fail(why, "not an install record", number);
    // The 15 characters tested above are sure to be there, so substr cannot throw; at most 20
    // characters of the foreign version are quoted.
    if (line != FIRST_LINE)
        return fail(why, "a version this program does not read: " + line.substr(15, 20), number);

    install_record record;
    std::vector<std::string> f;
    // Takes the next line and leaves its value in f[1]. Each call uses up a line, so the calls
    // must follow the order in which format_record writes the keys.
    auto keyed = [&](const char *key) {
        number++;
        return lines.next(&line) && split_fields(line, 1, &f) && f[0] == key;
    };

    if (!keyed("set"))
        return fail(why, "no set name", number);
    if (f[1] != "-") {
        if (f[1].empty() || f[1].size() % 2 != 0 || f[1].size() > 2 * 64)
            return fail(why, "a set name that is not hexadecimal", number);
        for (std::size_t i = 0; i < f[1].size(); i += 2) {
            std::uint64_t byte;
            if (!parse_hex(f[1].substr(i, 2), 2, &byte) || byte == 0)
                return fail(why, "a set name that is not hexadecimal", number);
            record.set_name.push_back(static_cast<char>(byte));
        }
    }
    if (!keyed("identity"))
        return fail(why, "no set identity", number);
    if (f[1] != "-") {
        std::uint64_t ignored;
        // 32 digits are too many for one 64-bit value, so each half of 16 is tested by itself and
        // its value dropped; the identity is kept as text. The length is tested before substr,
        // which would throw on a short string.
        for (std::size_t i = 0; i < 32; i += 16) {
            if (f[1].size() != 32 || !parse_hex(f[1].substr(i, 16), 16, &ignored))
                return fail(why, "a set identity that is not 32 hexadecimal digits", number);
        }
        record.set_identity = f[1];
    }
    if (!keyed("run") || !parse_decimal(f[1], 0, MAX_TIME, &record.run_time))
        return fail(why, "no time of the run", number);
    std::int64_t count = 0;
    if (!keyed("entries") || !parse_decimal(f[1], 0, static_cast<std::int64_t>(RECORD_MAX_ENTRIES), &count))
        return fail(why, "no count of entries", number);

    // The count says how many lines to expect, not how much to reserve:
    // the entries that are there decide the room they take.
    for (std::int64_t i = 0; i < count; i++) {
        number++;
        if (!lines.next(&line))
            return fail(why, "the record ends before its " + std::to_string(count) + " entries", number);
        record_entry e;
        std::uint64_t value;
        if (line.rfind("F ", 0) == 0) {
            // Six separators give f[0] to f[6], with the path whole in f[6]. For the attributes,
            // 0020 passes, 0010 fails as the directory bit, and 0040 fails as a bit outside the
            // mask.
            if (!split_fields(line, 6, &f) || !parse_decimal(f[1], 0, MAX_SIZE, &e.size) ||
                !parse_hex(f[2], 8, &value))
                return fail(why, "a damaged file entry", number);
            e.crc = static_cast<std::uint32_t>(value);
            if (!parse_decimal(f[3], -MAX_TIME, MAX_TIME, &e.time) || !parse_hex(f[4], 4, &value) ||
                (value & ~ATTRIBUTE_BITS) != 0 || (value & DIRECTORY_BIT) != 0 || (f[5] != "0" && f[5] != "1"))
                return fail(why, "a damaged file entry", number);
            e.attributes = static_cast<std::uint16_t>(value);
            e.replaced = f[5] == "1";
            e.path = f[6];
        } else if (line.rfind("D ", 0) == 0) {
            if (!split_fields(line, 3, &f) || !parse_hex(f[1], 4, &value) || (value & ~ATTRIBUTE_BITS) != 0 ||
                (value & DIRECTORY_BIT) == 0 || (f[2] != "0" && f[2] != "1"))
                return fail(why, "a damaged directory entry", number);
            e.directory = true;
            e.attributes = static_cast<std::uint16_t>(value);
            e.made = f[2] == "1";
            e.path = f[3];
        } else {
            return fail(why, "an entry that is neither a file nor a directory", number);
        }
        if (!record_path_is_valid(e.path))
            return fail(why, "a path that does not stay beneath the target", number);
        record.entries.push_back(std::move(e));
    }
    number++;
    // With a count that is too small, the next entry stands where "end" must be and is refused
    // here.
    if (!lines.next(&line) || line != "end")
        return fail(why, "more entries than the count says, or no end", number);
    if (lines.at != text.size())
        return fail(why, "text after the end", number + 1);

    // Sorting folded copies brings equal paths side by side and leaves the entries in their order.
    // "DOS\a" and "DOS\A" count as the same path.
    std::vector<std::string> paths;
    paths.reserve(record.entries.size());
    for (const record_entry &e : record.entries)
        paths.push_back(folded(e.path));
    std::sort(paths.begin(), paths.end());
    if (std::adjacent_find(paths.begin(), paths.end()) != paths.end())
        return fail(why, "a path listed twice", number);
    *out = std::move(record);
    return true;
}

std::string record_path_key(const std::string &path) { return folded(path); }

// The result points into record.entries, so it holds only until that vector is changed or
// destroyed.
const record_entry *find_entry(const install_record &record, const std::string &path)
{
    std::string key = folded(path);
    for (const record_entry &e : record.entries) {
        // Comparing the lengths first spares folding most paths that cannot match.
        if (e.path.size() == key.size() && folded(e.path) == key)
            return &e;
    }
    return nullptr;
}

void merge_record(install_record *into, const install_record &newer)
{
    // Maps a folded path to its position in into->entries. Positions stay right when push_back
    // moves the vector's storage; pointers would not.
    std::unordered_map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < into->entries.size(); i++)
        index.emplace(folded(into->entries[i].path), i);
    for (const record_entry &e : newer.entries) {
        auto found = index.find(folded(e.path));
        if (found == index.end()) {
            // The size before the push is the position the new entry gets.
            index.emplace(folded(e.path), into->entries.size());
            into->entries.push_back(e);
            continue;
        }
        record_entry &old = into->entries[found->second];
        record_entry merged = e;
        // An upgrade finds the product's own earlier file and may mark it replaced; the old flag
        // still tells what stood there first. When a file has become a directory, or the reverse,
        // neither flag is carried over and the newer entry stands whole.
        if (!old.directory && !e.directory)
            merged.replaced = old.replaced;
        if (old.directory && e.directory)
            merged.made = old.made || e.made;
        // Takes the old entry's position, but the path is now spelled as the newer record has it.
        // Old entries that newer does not list remain.
        old = merged;
    }
    into->set_name = newer.set_name;
    into->set_identity = newer.set_identity;
    into->run_time = newer.run_time;
}
