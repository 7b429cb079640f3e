// Member names are outside input: a name that would leave the target, or
// reach through something that is not a directory of the set's own, is
// refused with "* * * Can't create %s" while the members around it
// install normally, and nothing outside the target is created, changed
// or followed.
#include "archive/extract.h"
#include "platform/files.h"
#include "tests/support/install_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read-only members: finishing would change the mode of whatever a name
// reached.
set_member file(const std::string &name, const std::string &content) { return file_member(name, content, false, 0x21); }
set_member directory(const std::string &name) { return directory_member(name, 0x11); }

// The names in a host directory, sorted, one a line.
std::string list_host_dir(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names)
        out += n + "\n";
    return out;
}

bool host_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

long refusals(const install_harness &h, const std::string &name)
{
    return std::count(h.status.begin(), h.status.end(), "* * * Can't create " + name);
}

TEST(path_safety, hostile_names_are_refused_and_their_neighbours_install)
{
    struct hostile {
        const char *name;
        bool as_directory;  // refused as a directory member too
    } cases[] = {
        {"\\ABS.TXT", true},       {"/ABS.TXT", true},         {"\\\\HOST\\SHARE\\X", true},
        {"C:X.TXT", true},         {"C:\\X.TXT", true},        {"A:X.TXT", true},
        {"..\\UP.TXT", true},      {"../UP.TXT", true},        {"SUB\\..\\..\\UP.TXT", true},
        {"SUB/../UP.TXT", true},   {"SUB\\..", true},          {"..", true},
        {".\\..\\UP.TXT", true},   {"SUB/..\\..\\UP.TXT", true},
        // Names without a file at their end.
        {"TRAIL\\", false},        {"", false},                {"\\", true},
        {"//", true},              {"\\/\\", true},
    };
    for (const hostile &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.name + "\"");
        install_harness h;
        std::vector<set_member> members = {file("BEFORE", "1"), file(c.name, "hostile"), file("AFTER", "2")};
        if (c.as_directory)
            members.insert(members.begin() + 2, directory(c.name));
        h.make_set(members);
        EXPECT_EQ(h.run(), 0);
        EXPECT_EQ(h.target_file("BEFORE"), "1");
        EXPECT_EQ(h.target_file("AFTER"), "2");
        EXPECT_EQ(refusals(h, c.name), c.as_directory ? 2 : 1);
        EXPECT_EQ(h.last_status(), "Files installed : 2 (2 bytes)");
        EXPECT_EQ(h.outside_target(), "");
    }
}

// A control byte in a name is refused like a name that leaves the target,
// and every message shows the name with the byte escaped.
TEST(path_safety, names_with_control_bytes_are_refused_and_shown_escaped)
{
    struct hostile {
        const char *name, *shown;
    } cases[] = {
        {"E\x1b[31mSC.TXT", "E^[[31mSC.TXT"},
        {"LINE\nFEED", "LINE^JFEED"},
        {"DEL\x7f", "DEL^?"},
        {"SUB\\\x01START", "SUB\\^ASTART"},
        {"\x1b]0;title\x07", "^[]0;title^G"},
    };
    for (const hostile &c : cases) {
        SCOPED_TRACE(c.shown);
        install_harness h;
        h.make_set({file("BEFORE", "1"), directory(c.name), file(c.name, "hostile"), file("AFTER", "2")});
        EXPECT_EQ(h.run(), 0);
        EXPECT_EQ(h.target_file("BEFORE"), "1");
        EXPECT_EQ(h.target_file("AFTER"), "2");
        EXPECT_EQ(refusals(h, c.shown), 2);
        EXPECT_EQ(members_not_installed, 2);
        EXPECT_STREQ(first_not_installed, c.name);
        EXPECT_EQ(h.last_status(), "Files installed : 2 (2 bytes)");
        for (const std::string &status : h.status)
            for (char ch : status)
                EXPECT_FALSE((ch > 0 && ch < 0x20) || ch == 0x7f) << status;
        EXPECT_EQ(h.outside_target(), "");
        std::string listing = list_host_dir(h.target_dir);
        EXPECT_EQ(listing, "AFTER\nBEFORE\n");
    }
}

TEST(path_safety, a_name_through_an_earlier_file_is_refused)
{
    install_harness h;
    h.make_set({file("PLAIN", "x"), file("PLAIN\\INNER.TXT", "inner"), file("PLAIN/INNER.TXT", "inner"),
                file("NEXT", "next")});
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.target_file("PLAIN"), "x");
    EXPECT_EQ(refusals(h, "PLAIN\\INNER.TXT"), 1);
    EXPECT_EQ(refusals(h, "PLAIN/INNER.TXT"), 1);
    EXPECT_EQ(h.target_file("NEXT"), "next");
}

// With openat2, and as on a kernel without it, where the lookup walks one
// name at a time: the same refusals.
TEST(path_safety, nothing_is_created_or_changed_through_a_link_in_the_target)
{
    for (bool without_openat2 : {false, true}) {
        SCOPED_TRACE(without_openat2 ? "one name at a time" : "openat2");
        install_harness h;
        const std::string outside = h.root + "/outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        write_host_file(outside + "/VICTIM.TXT", "untouched");
        chmod((outside + "/VICTIM.TXT").c_str(), 0644);
        ASSERT_EQ(symlink(outside.c_str(), (h.target_dir + "/LINK").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/VICTIM.TXT").c_str(), (h.target_dir + "/FILELINK").c_str()), 0);
        // A link further down, reached by its exact names and by others of
        // another case.
        ASSERT_EQ(mkdir((h.target_dir + "/DIR").c_str(), 0755), 0);
        ASSERT_EQ(symlink(outside.c_str(), (h.target_dir + "/DIR/LINK").c_str()), 0);

        h.make_set({file("BEFORE", "1"), file("LINK\\NEW.TXT", "through the link"),
                    file("LINK\\VICTIM.TXT", "overwritten"), file("FILELINK", "overwritten"), directory("LINK"),
                    directory("LINK\\SUB"), file("DIR\\LINK\\DEEP.TXT", "deep"), file("dir\\link\\CASE.TXT", "case"),
                    file("DIR\\INSIDE.TXT", "inside"), file("AFTER", "2")});
        if (without_openat2)
            set_file_fault_hook([](file_op op, long count, void *) { return op == file_op::resolve_beneath ? -1 : count; },
                                nullptr);
        std::int16_t result = h.run();
        set_file_fault_hook(nullptr, nullptr);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(h.target_file("BEFORE"), "1");
        EXPECT_EQ(h.target_file("AFTER"), "2");
        EXPECT_EQ(h.target_file("DIR/INSIDE.TXT"), "inside");
        for (const char *name :
             {"LINK\\NEW.TXT", "LINK\\VICTIM.TXT", "FILELINK", "DIR\\LINK\\DEEP.TXT", "dir\\link\\CASE.TXT"})
            EXPECT_EQ(refusals(h, name), 1) << name;

        for (const char *name : {"/NEW.TXT", "/SUB", "/DEEP.TXT", "/CASE.TXT"})
            EXPECT_FALSE(host_exists(outside + name)) << name;
        EXPECT_EQ(read_host_file(outside + "/VICTIM.TXT"), "untouched");
        struct stat st;
        ASSERT_EQ(stat((outside + "/VICTIM.TXT").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        ASSERT_EQ(stat(outside.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);  // the directory member's read-only bit did not reach it
        // The links themselves stay as they were.
        ASSERT_EQ(lstat((h.target_dir + "/LINK").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(lstat((h.target_dir + "/FILELINK").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

}  // namespace
