// The install record's reader on arbitrary input.
//
// Input: the bytes of a record file.  The reader must refuse or accept
// without reading outside the text, whatever its counts say; what it
// accepts is exactly what the writer would give for the record it read
// (the form has one spelling), every path it lets through stays beneath
// the target, and merging the record into itself changes no entry.
#include "archive/install_record.h"
#include "tests/fuzz/fuzz_support.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    install_record record;
    std::string why;
    if (!parse_record(text, &record, &why)) {
        if (why.empty())
            fuzz_fail("a record refused without a reason", text.substr(0, 64));
        return 0;
    }
    if (format_record(record) != text)
        fuzz_fail("an accepted record that the writer would spell otherwise", text.substr(0, 64));
    for (const record_entry &e : record.entries) {
        if (!record_path_is_valid(e.path) || e.path.size() > RECORD_MAX_PATH)
            fuzz_fail("a path that leaves the target", e.path);
        if (find_entry(record, e.path) != &e)
            fuzz_fail("a path that finds another entry", e.path);
    }
    install_record merged = record;
    merge_record(&merged, record);
    if (format_record(merged) != text)
        fuzz_fail("merging a record into itself changed it", text.substr(0, 64));
    return 0;
}
