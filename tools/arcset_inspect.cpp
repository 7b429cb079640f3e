// arcset list and arcset verify: both read a set as the installer would.
#include "tools/arcset_commands.h"

#include "archive/set_signature.h"
#include "archive/set_toc.h"
#include "platform/codepage.h"
#include "platform/local_time.h"
#include "platform/os_types.h"
#include "tools/set_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Prints what an archive set holds and judges whether it is whole. Both commands open the set into
// one archive_set, then run the volume checks, the walk over the members and the comparison with
// the table of contents on it. Each step reports through one callback that counts and prints the
// damage, and that count decides the exit status. The listing keeps standard output for its tables
// and sends damage to standard error, while verify prints its faults as its result and can check a
// signature before the rest.
std::string attribute_letters(std::uint16_t a)
{
    // Every attribute owns one column, so a clear bit leaves its dash in place: read-only with
    // archived gives "R---A".
    std::string s = "-----";
    if (a & FILE_READONLY)
        s[0] = 'R';
    if (a & FILE_HIDDEN)
        s[1] = 'H';
    if (a & FILE_SYSTEM)
        s[2] = 'S';
    if (a & FILE_DIRECTORY)
        s[3] = 'D';
    if (a & FILE_ARCHIVED)
        s[4] = 'A';
    return s;
}

// A time that local_time refuses becomes dashes of the same 20 characters as a real date and time,
// so the columns after it stay aligned.
std::string local_date_time(std::int32_t t)
{
    local_tm tm;
    if (!local_time(t, &tm))
        return "----------  --------";
    char text[80];
    // The fields count years from 1900 and months from 0, so year 95 and month 0 print as 1995-01.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d  %02d:%02d:%02d", tm.year + 1900, tm.month + 1, tm.day, tm.hour,
                  tm.minute, tm.second);
    return text;
}

// The %llu of printf needs exactly unsigned long long, and std::uint64_t is a different type on
// some platforms.
unsigned long long ull(std::uint64_t n) { return static_cast<unsigned long long>(n); }

// Only 1 takes the singular, so zero reads "0 files".
std::string plural(std::uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// On false the reason is already printed, and the caller must return without using *set.
bool open_or_complain(const std::string &path, archive_set *set)
{
    std::string error;
    if (open_set(path, set, &error))
        return true;
    std::fprintf(stderr, "arcset: %s\n", error.c_str());
    return false;
}

void print_toc(const archive_set &set, const set_toc &toc)
{
    std::printf("\nTable of contents %s: set identity %s, version 1\n", set.toc_shown.c_str(),
                hex_digest(toc.identity.data(), toc.identity.size()).c_str());
    std::printf("%s, %s: %s, %s; %llu bytes of content, %llu stored; %s\n",
                plural(toc.volumes.size(), "volume", "volumes").c_str(),
                plural(toc.members.size(), "member", "members").c_str(), plural(toc.files, "file", "files").c_str(),
                plural(toc.directories, "directory", "directories").c_str(), ull(toc.content_bytes),
                ull(toc.stored_bytes), toc.checksums ? "with checksums" : "without checksums");
    std::printf("\n%4s  %10s  %-6s  %s\n", "Disk", "Bytes", "Pieces", "SHA-256");
    // The disk number is the place in the table, not a stored field: index 0 prints as disk 1.
    for (std::size_t i = 0; i < toc.volumes.size(); i++)
        std::printf("%4zu  %10llu  %6zu  %s\n", i + 1, ull(toc.volumes[i].size), toc.volumes[i].pieces.size(),
                    hex_digest(toc.volumes[i].digest.data(), SHA256_SIZE).c_str());
    std::printf("\n%4s  %10s  %-6s  %10s  %10s  %-8s  %s\n", "Disk", "Offset", "Kind", "Size", "Stored", "CRC-32",
                "Name");
    for (const toc_member &m : toc.members) {
        // A kind other than 'D' and 'Z' is shown as stored.
        const char *kind = m.kind == 'D' ? "dir" : m.kind == 'Z' ? "LZW" : "stored";
        // The dash stays for directories and for a table without checksums. A CRC takes 8 hex
        // digits and the ending zero, which 16 bytes hold.
        char crc[16] = "-";
        if (toc.checksums && m.kind != 'D')
            std::snprintf(crc, sizeof crc, "%08x", m.crc);
        // The name is data from the set, so its control bytes go through show_control_bytes before
        // they can reach the terminal. The casts match the arguments to the %u and %lu of the
        // format.
        std::printf("%4u  %10lu  %-6s  %10lu  %10lu  %-8s  %s\n", static_cast<unsigned>(m.start_disk),
                    static_cast<unsigned long>(m.header_offset), kind, static_cast<unsigned long>(m.content_size),
                    static_cast<unsigned long>(m.stored_length), crc, cp437_to_utf8(show_control_bytes(m.name)).c_str());
    }
}

// The bytes of a file of the set (its table or signature), or false.
bool read_set_file(const std::string &path, std::size_t max, std::string *out)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    char buffer[65536];
    std::size_t n;
    // The size is tested before each read, so *out can pass max by up to one buffer: with max 100,
    // a long file yields 65536 bytes and the loop ends. That is not a failure here; a text longer
    // than max is handed on for the code that takes it to judge.
    while (out->size() <= max && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out->append(buffer, n);
    // fread gives 0 both at the end and on an error, so ferror has to tell them apart, and it must
    // be asked before fclose ends the use of f.
    bool good = !std::ferror(f);
    std::fclose(f);
    return good;
}

// What arcset list says of the signature: who it names, unchecked.
void print_signature(const archive_set &set)
{
    if (set.signature_path.empty()) {
        std::printf("\nNot signed\n");
        return;
    }
    std::string text, why;
    detached_signature sig;
    // Parsing runs only after a good read. When the read fails, why is still empty and the message
    // below ends without a colon and a reason.
    if (!read_set_file(set.signature_path, signature_file_max, &text) || !parse_signature(text, &sig, &why)) {
        std::printf("\nSignature %s: cannot be read%s%s\n", set.signature_shown.c_str(), why.empty() ? "" : ": ",
                    why.c_str());
        return;
    }
    std::printf("\nSignature %s: key %s, trusted comment: %s\n(not checked here: arcset verify --key PUBLIC_KEY "
                "checks it)\n",
                set.signature_shown.c_str(), key_id_text(sig.id).c_str(), sig.trusted_comment.c_str());
}

// verify --key: the signature of the table, checked as the installer
// checks it.  Returns the count of faults (0 or 1), each printed.
std::size_t check_signature_with(const archive_set &set, const std::string &key_file)
{
    // The list starts empty, so only keys from the file the user named can make the signature
    // good.
    std::vector<trusted_key> keys;
    std::string why;
    if (!add_trusted_key_file(key_file, &keys, &why)) {
        std::printf("the key %s\n", why.c_str());
        return 1;
    }
    std::string table, signature;
    // An empty path is never opened. A file that is absent or fails to read goes to
    // check_set_signature as a null pointer, which keeps it apart from a file that was read and is
    // empty.
    bool has_table = !set.toc_path.empty() && read_set_file(set.toc_path, TOC_MAX_SIZE, &table);
    bool has_signature =
        !set.signature_path.empty() && read_set_file(set.signature_path, signature_file_max, &signature);
    set_signature_verdict v =
        check_set_signature(has_table ? &table : nullptr, has_signature ? &signature : nullptr, keys);
    // front() needs at least one key, which rests on add_trusted_key_file having returned true
    // above.
    std::string key = key_id_text(keys.front().key.id);
    // Only the trusted case returns 0. The other cases break to the return 1 at the end, and so
    // would a state without a case here, so a new verdict counts as a fault until it is handled.
    switch (v.state) {
    case set_signature::trusted:
        std::printf("signature %s: good, by key %s: %s\n", set.signature_shown.c_str(), key.c_str(),
                    v.trusted_comment.c_str());
        return 0;
    case set_signature::not_signed:
        // Without a table there is no file name to build the .minisig name from, so the message
        // gives that as the cause instead.
        if (set.toc_shown.empty())
            std::printf("the set is not signed: it has no table of contents\n");
        else
            std::printf("the set is not signed (no %s.minisig)\n", set.toc_shown.c_str());
        break;
    case set_signature::unknown_key:
        std::printf("signature %s: made with key %s, not with key %s\n", set.signature_shown.c_str(), v.key_id.c_str(),
                    key.c_str());
        break;
    case set_signature::forged:
        std::printf("signature %s: does not hold with key %s: the table of contents, its signature or its trusted "
                    "comment was changed after signing\n",
                    set.signature_shown.c_str(), key.c_str());
        break;
    case set_signature::unreadable:
        std::printf("signature %s: cannot be read: %s\n", set.signature_shown.c_str(), v.why.c_str());
        break;
    case set_signature::no_table:
        std::printf("signature %s: the set has no table of contents it could sign\n", set.signature_shown.c_str());
        break;
    case set_signature::no_library:
        std::printf("signature %s: cannot be checked without %s\n", set.signature_shown.c_str(), SIGNATURE_LIBRARY);
        break;
    }
    return 1;
}

}  // namespace

// Returns 0 only when the set opened and no step reported damage. Damage does not stop the
// listing: the later tables are still printed from what could be read.
int arcset_list(const std::string &path)
{
    archive_set set;
    if (!open_or_complain(path, &set))
        return 1;
    // The zone has to be set before the walk, because each member row turns its time into local
    // time as it is printed.
    tz_set(std::getenv("TZ"));

    std::size_t damaged = 0;
    // The callback holds damaged and set by reference, so it may be used only while this function
    // runs.
    damage_sink complain = [&](const set_damage &d) {
        damaged++;
        std::fprintf(stderr, "arcset: %s\n", describe_damage(set, d).c_str());
    };
    check_volumes(set, complain);

    std::printf("%-4s  %10s  %10s  %-6s  %-10s  %-8s  %-5s  %s\n", "Type", "Size", "Stored", "Method", "Date", "Time",
                "Attr", "Name");
    walk_totals totals = walk_members(
        set, false,
        [&](const member_record &m) {
            const member_fields &f = m.fields;
            // The directory test comes first, so a directory shows a dash whatever its compressed
            // flag holds.
            const char *method = m.directory ? "-" : f.compressed_flag == 'Y' ? "LZW" : "stored";
            std::printf("%-4s  %10ld  %10ld  %-6s  %s  %-5s  %s\n", m.directory ? "dir" : "file",
                        static_cast<long>(f.content_size), static_cast<long>(f.stored_length), method,
                        local_date_time(f.write_time).c_str(), attribute_letters(f.attributes).c_str(),
                        cp437_to_utf8(show_control_bytes(m.name)).c_str());
        },
        complain);

    std::printf("\n%s: %s (%llu compressed), %s; %llu bytes of content, %llu stored\n",
                plural(totals.members, "member", "members").c_str(), plural(totals.files, "file", "files").c_str(),
                ull(totals.compressed), plural(totals.directories, "directory", "directories").c_str(),
                ull(totals.content_bytes), ull(totals.stored_bytes));
    std::printf("%s\n", set.marked() ? "Checksums: CRC-32 of every volume and every member"
                                      : "Checksums: none (verify can check only the structure)");
    // The names of volumes inside floppy images are longer than those of
    // disk folders: the column takes the longest.
    int file_width = 20;
    for (const volume_file &v : set.volumes)
        file_width = std::max(file_width, static_cast<int>(v.shown.size()));
    // The * takes its width from an int argument, hence the cast above. If the longest name has 27
    // bytes, each row is padded to 27; short names still get 20.
    std::printf("\n%4s  %10s  %-4s  %-*s  %s\n", "Disk", "Bytes", "Last", file_width, "File", "Set name");
    for (const volume_file &v : set.volumes) {
        // Without a complete header the disk number, the last mark and the set name are not known,
        // so question marks stand in. The row is kept because the file and its size are.
        if (!v.header_complete) {
            std::printf("%4s  %10llu  %-4s  %-*s\n", "?", ull(v.file_size), "?", file_width, v.shown.c_str());
            continue;
        }
        std::printf("%4d  %10llu  %-4s  %-*s  %s\n", v.disk_number, ull(v.file_size), v.last ? "yes" : "no",
                    file_width, v.shown.c_str(), cp437_to_utf8(show_control_bytes(v.set_name)).c_str());
    }

    // The table of contents, as the installer reads it; a volume that
    // differs from it is reported, as every damage is.
    set_toc toc;
    bool has_toc = false;
    std::size_t before = damaged;
    check_against_toc(set, complain, &toc, &has_toc);
    // A table is printed when the comparison added no damage, or when it has volumes to show in
    // spite of it. With 2 damages before and 3 after, an empty volume list skips the table, and a
    // filled one is still printed.
    if (has_toc && (damaged == before || !toc.volumes.empty()))
        print_toc(set, toc);
    if (has_toc)
        print_signature(set);
    // Warnings do not add to damaged, so a set with nothing but warnings still exits with 0.
    for (const std::string &w : volume_warnings(set))
        std::fprintf(stderr, "arcset: warning: %s\n", w.c_str());
    return damaged == 0 ? 0 : 1;
}

// An empty key means that no signature is asked for. Otherwise a signature fault enters the same
// count as damage, and the remaining checks still run, so one call reports them all.
int arcset_verify(const std::string &path, const std::string &key)
{
    archive_set set;
    if (!open_or_complain(path, &set))
        return 1;

    // The signature first, then every volume against the table it signs.
    std::size_t damaged = key.empty() ? 0 : check_signature_with(set, key);
    damage_sink report = [&](const set_damage &d) {
        damaged++;
        std::printf("%s\n", describe_damage(set, d).c_str());
    };
    check_volumes(set, report);
    // This must run before the walk, which takes its result.
    std::vector<bool> slices_whole = check_slices(set, report);
    // The member callback does nothing, as only the totals and the reported damage matter here.
    walk_totals totals = walk_members(set, true, [](const member_record &) {}, report, slices_whole);
    bool has_toc = false;
    // The null says that the table itself is not wanted, only the comparison and whether there is
    // a table.
    check_against_toc(set, report, nullptr, &has_toc);
    for (const std::string &w : volume_warnings(set))
        std::printf("warning: %s\n", w.c_str());

    // Both tests are needed: a walk that did not complete must not be called whole, even if
    // nothing was counted.
    if (damaged == 0 && totals.complete) {
        // The words "signed table of contents" are true only because this branch needs damaged to
        // be 0: with a key given, check_signature_with must then have returned 0.
        std::printf("%s: whole: %s, %s, %llu bytes of content; %s%s\n", path.c_str(),
                    plural(set.volumes.size(), "volume", "volumes").c_str(),
                    plural(totals.members, "member", "members").c_str(), ull(totals.content_bytes),
                    set.marked() ? "every volume and member matches its checksum"
                                 : "the set carries no checksums, so only its structure could be checked",
                    has_toc ? (key.empty() ? "; every volume matches the table of contents"
                                           : "; every volume matches the signed table of contents")
                            : "");
        return 0;
    }
    std::printf("%s: damaged: %zu fault%s found\n", path.c_str(), damaged, damaged == 1 ? "" : "s");
    return 1;
}
