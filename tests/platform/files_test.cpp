/*
 * Drives the platform file layer through its old-style drive paths and checks the outcome on the
 * host with plain POSIX calls, so an error in the layer cannot hide itself. Fixture tests start
 * from a scratch directory whose subdirectories a, c and d stand behind the drives A:, C: and D:.
 * The drive map, the current directories, the fault hook and the time zone are state of the whole
 * process, so tests that change them set them anew or put them back. Faults are injected through a
 * hook that records each request and can answer one kind of operation with a chosen result. Cases
 * that end the process or drop privileges run in a child process.
 */
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "tests/platform/scratch_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <sys/xattr.h>

namespace {

// Gives each test a new scratch tree and a drive map that points into it, with the current
// directories at the drive roots. Host paths are built from a, c and d, layer paths from the drive
// letters, and tests compare what the two show.
class file_layer : public ::testing::Test {
protected:
    void SetUp() override
    {
        a = scratch / "a";
        c = scratch / "c";
        d = scratch / "d";
        for (const std::string &dir : {a, c, d})
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // A: comes from the first argument of drive_map_init, not from the setting, which holds
        // entries of the form letter=directory separated by semicolons.
        std::string setting = "C=" + c + ";D=" + d;
        drive_map_init(a.c_str(), setting.c_str());
        set_file_fault_hook(nullptr, nullptr);
    }
    // A hook's context points at a fault_log on the stack of the test. Clearing the hook here
    // covers a test that an ASSERT left early, before its own call that clears it.
    void TearDown() override { set_file_fault_hook(nullptr, nullptr); }

    // Makes one level only, so parents come first. The ASSERT returns from this helper, not from
    // the test that called it.
    static void make_dirs(const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

    // Lists the host names in a directory. A set makes the comparison independent of the order
    // readdir gives, and a directory that cannot be opened gives the same empty set as an empty
    // one.
    static std::set<std::string> entries_of(const std::string &dir)
    {
        std::set<std::string> names;
        if (DIR *d = opendir(dir.c_str())) {
            while (struct dirent *e = readdir(d)) {
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    names.insert(e->d_name);
            }
            closedir(d);
        }
        return names;
    }

    // lstat reports on a link itself rather than its target, and the mask drops the file type
    // bits. A missing entry gives 0, the same as a file without permissions.
    static mode_t mode_of(const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // Writes content to a new file through the layer.
    static bool create_with(const char *path, const std::string &content)
    {
        int h = file_create(path);
        if (h < 0)
            return false;
        long n = file_write(h, content.data(), static_cast<long>(content.size()));
        // The close comes first in the condition, so the handle is released even when the write
        // was short.
        return file_close(h) == 0 && n == static_cast<long>(content.size());
    }

    static std::string read_all(const char *path)
    {
        int h = file_open_read(path);
        if (h < 0)
            return "<none>";
        std::string out;
        // Small on purpose: contents longer than seven bytes need several reads, which also checks
        // that the position moves on between them.
        char buffer[7];
        long n;
        while ((n = file_read(h, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        file_close(h);
        return out;
    }

    scratch_dir scratch;
    std::string a, c, d;
};

TEST_F(file_layer, resolves_old_paths_inside_their_drive)
{
    // The host names mix cases that differ from those in the rows, so a match needs the search
    // that ignores case, and the expected results show the host's own spelling.
    make_dirs(c + "/Apps");
    make_dirs(c + "/Apps/Data");
    write_host_file(c + "/Apps/Data/readme.txt", "readme");
    write_host_file(c + "/Apps/INSTALL.ARC", "archive");
    make_dirs(c + "/CAF\xC3\x89");  // CAFÉ
    write_host_file(c + "/CAF\xC3\x89/menu.txt", "menu");
    write_host_file(a + "/install.arc", "volume");
    // This link leads to a directory inside the drive, the next one out of it. Both must fail to
    // resolve, so it is being a link that counts, not where it leads.
    ASSERT_EQ(symlink("Apps", (c + "/link").c_str()), 0);
    ASSERT_EQ(symlink("/", (c + "/escape").c_str()), 0);
    // The rows without a drive or a leading backslash depend on these two calls. Disks count from
    // 1 for A:, so 3 is C:, and "Data\readme.txt" then means C:\Apps\Data\readme.txt.
    ASSERT_EQ(DosSetCurrentDir("C:\\apps"), NO_ERROR);
    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);

    // 3 + 257 = 260 characters, one more than the longest path allowed.
    const std::string too_long = "C:\\" + std::string(257, 'x');
    struct row {
        std::string path;
        std::string host;  // empty: cannot be resolved
    } rows[] = {
        {"C:\\Apps\\Data\\readme.txt", c + "/Apps/Data/readme.txt"},
        {"c:/apps/data/README.TXT", c + "/Apps/Data/readme.txt"},
        {"C:\\Apps/Data\\..\\install.arc", c + "/Apps/INSTALL.ARC"},
        {"C:\\..\\..\\Apps\\INSTALL.ARC", c + "/Apps/INSTALL.ARC"},
        {"C:\\.\\Apps\\\\.\\Data\\readme.txt", c + "/Apps/Data/readme.txt"},
        {"Data\\readme.txt", c + "/Apps/Data/readme.txt"},
        {"C:Data\\README.txt", c + "/Apps/Data/readme.txt"},
        {"\\Apps\\INSTALL.ARC", c + "/Apps/INSTALL.ARC"},
        {"..\\..\\..\\apps\\data", c + "/Apps/Data"},
        {"C:\\caf\x82\\MENU.TXT", c + "/CAF\xC3\x89/menu.txt"},  // é matches É
        {"C:\\", c},
        {"C:\\Apps\\..\\..", c},
        {"A:INSTALL.ARC", a + "/install.arc"},
        {"D:\\New\x81.txt", d + "/New\xC3\xBC.txt"},  // not there: where it would be made
        {"C:\\link\\INSTALL.ARC", ""},
        {"C:\\escape\\etc", ""},
        {"C:\\Missing\\x", ""},
        {"E:\\x", ""},
        {"1:\\x", ""},
        {too_long, ""},
        {"C:\\Apps\\Data\\readme.txt\\x", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(host_path_of(r.path.c_str()), r.host);
    }
    // Opening must agree with resolving: the same names reach the same files, and paths through a
    // link yield nothing. Byte 0x90 is É in the old code page, the exact letter of the host name
    // here.
    EXPECT_EQ(read_all("A:\\INSTALL.ARC"), "volume");
    EXPECT_EQ(read_all("C:\\CAF\x90\\menu.TXT"), "menu");
    EXPECT_EQ(read_all("C:\\link\\INSTALL.ARC"), "<none>");
    EXPECT_EQ(read_all("C:\\escape\\etc\\hostname"), "<none>");
}

TEST_F(file_layer, limits_old_paths_to_259_characters)
{
    // "C:\" and 256 more: 259 in all.
    std::string longest = "C:\\" + std::string(100, 'd') + "\\" + std::string(100, 'e') + "\\" + std::string(54, 'f');
    // 3 + 100 + 1 + 100 + 1 + 54 = 259. Three levels are needed because common Linux file systems
    // limit a single name to 255 bytes.
    ASSERT_EQ(longest.size(), 259u);
    make_dirs(c + "/" + std::string(100, 'd'));
    make_dirs(c + "/" + std::string(100, 'd') + "/" + std::string(100, 'e'));
    EXPECT_TRUE(create_with(longest.c_str(), "x"));
    EXPECT_EQ(file_create((longest + "g").c_str()), -1);
    // The directory call names the reason, where file_create can only return -1.
    EXPECT_EQ(DosCreateDir((longest + "g").c_str(), nullptr), ERROR_FILENAME_EXCED_RANGE);

    // A relative path counts with the current directory it is joined to.
    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);
    ASSERT_EQ(DosSetCurrentDir(("\\" + std::string(100, 'd') + "\\" + std::string(100, 'e')).c_str()), NO_ERROR);
    // The current directory takes 3 + 100 + 1 + 100 = 204 characters and the joining backslash one
    // more. With 55 the path has 260 and is refused, with 54 it has 259 and passes.
    EXPECT_EQ(file_create(std::string(55, 'h').c_str()), -1);
    EXPECT_TRUE(create_with(std::string(54, 'h').c_str(), "y"));
}

TEST_F(file_layer, new_names_are_kept_as_given_in_utf8)
{
    // Byte 0x82 is é in the old code page and becomes the two bytes C3 A9 on the host.
    ASSERT_TRUE(create_with("C:\\R\x82sum\x82.TXT", "cv"));
    ASSERT_EQ(DosCreateDir("C:\\\x8E\x99rt", nullptr), NO_ERROR);  // ÄÖrt
    // The directory was made as "ÄÖrt" and is now asked for as "ÄÖRT". It has to be found again,
    // while the new file name inside keeps its mixed case.
    ASSERT_TRUE(create_with("C:\\\x8E\x99RT\\MixedCase.Txt", "inside"));
    EXPECT_EQ(entries_of(c), (std::set<std::string>{"R\xC3\xA9sum\xC3\xA9.TXT", "\xC3\x84\xC3\x96rt"}));
    EXPECT_EQ(read_host_file(c + "/R\xC3\xA9sum\xC3\xA9.TXT"), "cv");
    EXPECT_EQ(read_host_file(c + "/\xC3\x84\xC3\x96rt/MixedCase.Txt"), "inside");
}

TEST_F(file_layer, an_existing_name_in_another_case_is_used)
{
    write_host_file(c + "/readme.txt", "old");
    write_host_file(c + "/\xC3\x89T\xC3\x89.txt", "summer");  // ÉTÉ.txt
    // Creating under another case must empty and refill the file that is there. A second entry
    // differing only in case would leave later lookups with two candidates.
    ASSERT_TRUE(create_with("C:\\README.TXT", "new"));
    // The host name has É and the request é, so ignoring case has to reach beyond the ASCII
    // letters.
    ASSERT_TRUE(create_with("C:\\\x82t\x82.TXT", "autumn"));  // été.TXT
    EXPECT_EQ(entries_of(c), (std::set<std::string>{"readme.txt", "\xC3\x89T\xC3\x89.txt"}));
    EXPECT_EQ(read_host_file(c + "/readme.txt"), "new");
    EXPECT_EQ(read_host_file(c + "/\xC3\x89T\xC3\x89.txt"), "autumn");
    // A directory cannot take a name that a file holds in another case.
    EXPECT_EQ(DosCreateDir("C:\\Readme.Txt", nullptr), ERROR_ACCESS_DENIED);
}

TEST_F(file_layer, sees_entries_that_others_make_between_calls)
{
    make_dirs(c + "/dir");
    ASSERT_TRUE(create_with("C:\\dir\\A.TXT", "a"));  // reads the directory once
    // A miss on purpose. If the layer kept this answer, the read of C.TXT after the host makes
    // c.txt would fail.
    EXPECT_EQ(file_open_read("C:\\DIR\\C.TXT"), -1);

    // Written past the layer, which gets no notice. What it learned of the directory from the
    // earlier calls is now out of date.
    write_host_file(c + "/dir/b.txt", "b");
    write_host_file(c + "/dir/c.txt", "c");
    ASSERT_TRUE(create_with("C:\\DIR\\B.TXT", "B"));
    EXPECT_EQ(read_all("C:\\DIR\\C.TXT"), "c");
    EXPECT_EQ(entries_of(c + "/dir"), (std::set<std::string>{"A.TXT", "b.txt", "c.txt"}));
    EXPECT_EQ(read_host_file(c + "/dir/b.txt"), "B");

    // Replaces the file by one whose name differs only in case. The spelling b.txt used a moment
    // ago no longer exists, so the layer has to find B.tXt by a new search.
    ASSERT_EQ(std::remove((c + "/dir/b.txt").c_str()), 0);
    write_host_file(c + "/dir/B.tXt", "renamed");
    EXPECT_EQ(read_all("C:\\dir\\b.txt"), "renamed");
}

// Files of a directory that was removed between calls would be lost: the
// layer never writes into one, and finds the one made again in its place.
TEST_F(file_layer, never_writes_into_a_directory_removed_between_calls)
{
    make_dirs(c + "/dir");
    ASSERT_TRUE(create_with("C:\\DIR\\A.TXT", "a"));
    ASSERT_EQ(std::remove((c + "/dir/A.TXT").c_str()), 0);
    ASSERT_EQ(rmdir((c + "/dir").c_str()), 0);
    // The path is the same but the directory is a new one. Anything the layer still held for the
    // removed directory would not lead here.
    make_dirs(c + "/dir");
    ASSERT_TRUE(create_with("C:\\DIR\\B.TXT", "b"));
    EXPECT_EQ(read_host_file(c + "/dir/B.TXT"), "b");

    ASSERT_EQ(std::remove((c + "/dir/B.TXT").c_str()), 0);
    ASSERT_EQ(rmdir((c + "/dir").c_str()), 0);
    // This time nothing takes the directory's place, so the three ways of making an entry must
    // each report failure rather than succeed into a directory without a name.
    EXPECT_EQ(file_create("C:\\DIR\\C.TXT"), -1);
    EXPECT_EQ(file_create_staged("C:\\DIR\\C.TXT", false), -1);
    EXPECT_EQ(DosCreateDir("C:\\DIR\\SUB", nullptr), ERROR_PATH_NOT_FOUND);
}

TEST_F(file_layer, never_follows_a_link)
{
    write_host_file(c + "/target.txt", "secret");
    make_dirs(c + "/Apps");
    ASSERT_EQ(symlink("target.txt", (c + "/lnk").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.txt", (c + "/dangling").c_str()), 0);
    ASSERT_EQ(symlink("Apps", (c + "/dirlink").c_str()), 0);
    // Taken before the calls, so that the comparison at the end can show whether an attribute
    // change went through the link to its target.
    mode_t target_mode = mode_of(c + "/target.txt");

    EXPECT_EQ(file_create("C:\\lnk"), -1);
    EXPECT_EQ(file_create("C:\\LNK"), -1);
    // A plain open with O_CREAT would follow a dangling link and create nowhere.txt, which is why
    // the absence of that file is checked below.
    EXPECT_EQ(file_create("C:\\dangling"), -1);
    EXPECT_EQ(file_open_read("C:\\lnk"), -1);
    // As the last name a link counts as a name already taken, hence access denied. In the middle
    // of a path it is not a directory to go through, hence path not found.
    EXPECT_EQ(DosCreateDir("C:\\dangling", nullptr), ERROR_ACCESS_DENIED);
    EXPECT_EQ(file_create("C:\\dirlink\\new.txt"), -1);
    EXPECT_EQ(DosCreateDir("C:\\dirlink\\sub", nullptr), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetCurrentDir("C:\\dirlink"), ERROR_PATH_NOT_FOUND);
    ULONG attributes = 0;
    EXPECT_NE(DosQueryPathAttributes("C:\\lnk", &attributes), NO_ERROR);
    EXPECT_NE(DosSetPathAttributes("C:\\lnk", FILE_READONLY), NO_ERROR);

    // Return codes alone would not show a side effect, so the targets are looked at directly:
    // content, mode, and no new entries behind the links.
    EXPECT_EQ(read_host_file(c + "/target.txt"), "secret");
    EXPECT_EQ(mode_of(c + "/target.txt"), target_mode);
    EXPECT_FALSE(host_exists(c + "/nowhere.txt"));
    EXPECT_TRUE(entries_of(c + "/Apps").empty());
}

TEST_F(file_layer, a_drive_root_may_itself_be_a_link)
{
    make_dirs(scratch / "real");
    // The ban on links holds for the names below a drive root. The root comes from the drive
    // setting and may be a link to the directory meant.
    ASSERT_EQ(symlink((scratch / "real").c_str(), (scratch / "e").c_str()), 0);
    std::string setting = "E=" + scratch / "e";
    // Replaces the fixture's map: C: and D: no longer point into the scratch tree from here on.
    drive_map_init(a.c_str(), setting.c_str());
    ASSERT_TRUE(create_with("E:\\x.txt", "on e"));
    EXPECT_EQ(read_host_file(scratch / "real/x.txt"), "on e");
}

TEST_F(file_layer, creates_the_last_level_of_a_directory)
{
    make_dirs(c + "/Apps");
    write_host_file(c + "/file.txt", "f");
    const std::string too_long = "C:\\" + std::string(257, 'x');
    struct row {
        std::string path;
        ULONG rc;
    } rows[] = {
        {"C:\\NewDir", NO_ERROR},
        {"C:\\NewDir", ERROR_ACCESS_DENIED},
        {"C:\\NEWDIR", ERROR_ACCESS_DENIED},
        {"C:\\NewDir\\Sub", NO_ERROR},
        {"C:\\apps", ERROR_ACCESS_DENIED},
        {"C:\\file.txt", ERROR_ACCESS_DENIED},
        {"C:\\", ERROR_ACCESS_DENIED},
        {"C:", ERROR_ACCESS_DENIED},
        {"C:\\Missing\\Sub", ERROR_PATH_NOT_FOUND},
        {"C:\\file.txt\\Sub", ERROR_PATH_NOT_FOUND},
        {"Q:\\x", ERROR_INVALID_DRIVE},
        {too_long, ERROR_FILENAME_EXCED_RANGE},
    };
    // The rows run in order and build on each other: the second finds the directory that the first
    // made, and "C:\NewDir\Sub" needs it as its parent.
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(DosCreateDir(r.path.c_str(), nullptr), r.rc);
    }
    int eas = 0;
    // A non-null second argument is refused outright. The listing that follows has no "WithEas",
    // so the refusal came before anything was made.
    EXPECT_EQ(DosCreateDir("C:\\WithEas", &eas), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(entries_of(c), (std::set<std::string>{"Apps", "file.txt", "NewDir"}));
    EXPECT_EQ(entries_of(c + "/NewDir"), (std::set<std::string>{"Sub"}));
}

TEST_F(file_layer, reads_writes_and_replaces_files)
{
    std::string big(100000, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i / 251 shifts the pattern as it goes, so byte 0
    // is 0 but byte 256 is 1792 + 1, which is 1 in a char. A block read or written at the wrong
    // offset therefore shows.
    for (std::size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(create_with("C:\\big.bin", big));
    EXPECT_EQ(read_host_file(c + "/big.bin"), big);

    int h = file_open_read("C:\\BIG.BIN");
    ASSERT_GE(h, 0);
    // Ten bytes longer than the file, which leaves room for the second read to ask for 50000 where
    // only 40000 remain.
    std::string back(big.size() + 10, '\0');
    EXPECT_EQ(file_read(h, back.data(), 60000), 60000);
    EXPECT_EQ(file_read(h, back.data() + 60000, 50000), 40000) << "short only at the end";
    // At the end a read returns 0, not -1, and must leave the buffer alone: the comparison after
    // it covers these first ten bytes.
    EXPECT_EQ(file_read(h, back.data(), 10), 0);
    EXPECT_EQ(back.substr(0, big.size()), big);
    EXPECT_EQ(file_write(h, "x", 1), -1) << "opened for reading only";
    EXPECT_EQ(file_close(h), 0);

    // Shorter than what it replaces, so any of the old 100000 bytes left behind the new text would
    // be seen.
    ASSERT_TRUE(create_with("C:\\big.bin", "short"));
    EXPECT_EQ(read_host_file(c + "/big.bin"), "short");
    // umask can be read only by setting it, so the old value is put back at once. With a mask of
    // 022 the expected mode is 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of(c + "/big.bin"), 0666 & ~mask);

    make_dirs(c + "/dir");
    EXPECT_EQ(file_open_read("C:\\missing"), -1);
    // A plain open for reading succeeds on a directory under POSIX, so the layer has to tell files
    // from directories itself.
    EXPECT_EQ(file_open_read("C:\\dir"), -1);
    EXPECT_EQ(file_create("C:\\dir"), -1);
    EXPECT_EQ(file_create("C:\\"), -1);
    EXPECT_EQ(file_create("C:\\nodir\\x"), -1);
}

TEST_F(file_layer, does_not_replace_a_read_only_file)
{
    write_host_file(c + "/ro.txt", "keep");
    // Root may write to a file of mode 0444. When the tests run as root, the refusal below can
    // only come from the layer looking at the mode, not from the system.
    ASSERT_EQ(chmod((c + "/ro.txt").c_str(), 0444), 0);
    EXPECT_EQ(file_create("C:\\ro.txt"), -1);
    EXPECT_EQ(file_create("C:\\RO.TXT"), -1);
    EXPECT_EQ(read_host_file(c + "/ro.txt"), "keep");

    // Setting no attributes takes the read-only bit away and brings back the owner's write
    // permission, so the same create now succeeds.
    ASSERT_EQ(DosSetPathAttributes("C:\\ro.txt", FILE_NORMAL), NO_ERROR);
    EXPECT_TRUE(create_with("C:\\ro.txt", "replaced"));
    EXPECT_EQ(read_host_file(c + "/ro.txt"), "replaced");
}

// Makes an empty file. It stands outside the fixture because the function that runs in the child
// process is no member of it and cannot call create_with.
bool create_with_layer(const char *path)
{
    int h = file_create(path);
    return h >= 0 && file_close(h) == 0;
}

// Tries out whether the file system of this directory stores user extended attributes, since not
// all do. The probe file is removed again so that it does not turn up in later listings.
bool user_xattrs_work(const std::string &dir)
{
    std::string probe = dir + "/xattr-probe";
    write_host_file(probe, "");
    bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    std::remove(probe.c_str());
    return ok;
}

TEST_F(file_layer, keeps_attributes_of_files_and_directories)
{
    write_host_file(c + "/file.txt", "f");
    make_dirs(c + "/dir");
    const bool xattrs = user_xattrs_work(c);
    struct row {
        const char *path;
        std::string host;
        // The bit the layer must report from the kind of entry, whatever attributes were set:
        // FILE_DIRECTORY for a directory, 0 for a file.
        ULONG type_bit;
    } rows[] = {{"C:\\FILE.TXT", c + "/file.txt", 0}, {"C:\\dir", c + "/dir", FILE_DIRECTORY}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        // A value that no row expects, so a query that returned success without storing a result
        // would fail the next check.
        ULONG attributes = 0xdead;
        ASSERT_EQ(DosQueryPathAttributes(r.path, &attributes), NO_ERROR);
        EXPECT_EQ(attributes, r.type_bit);

        ASSERT_EQ(DosSetPathAttributes(r.path, FILE_READONLY), NO_ERROR);
        ASSERT_EQ(DosQueryPathAttributes(r.path, &attributes), NO_ERROR);
        if (r.type_bit == FILE_DIRECTORY) {
            // The old file systems let files be made in a read-only
            // directory: the bit lives in the extended attribute alone.
            EXPECT_EQ(mode_of(r.host), 0755u);
            EXPECT_EQ(attributes, r.type_bit | (xattrs ? FILE_READONLY : 0));
        } else {
            // A file shows read-only in its host mode, with the write bits gone for owner, group
            // and others. That works without extended attributes.
            EXPECT_EQ(mode_of(r.host) & 0222, 0u);
            EXPECT_EQ(attributes, r.type_bit | FILE_READONLY);
        }

        // The directory bit is accepted but not stored. With no other bit given, the call clears
        // the read-only bit set above, for the file as well as the directory.
        ASSERT_EQ(DosSetPathAttributes(r.path, FILE_DIRECTORY), NO_ERROR) << "the directory bit is not set";
        EXPECT_NE(mode_of(r.host) & S_IWUSR, 0u);
        ASSERT_EQ(DosQueryPathAttributes(r.path, &attributes), NO_ERROR);
        EXPECT_EQ(attributes, r.type_bit);

        if (!xattrs)
            continue;
        // Each call replaces the whole set rather than adding to it: after all four bits,
        // FILE_ARCHIVED alone must read back alone.
        for (ULONG bits : {FILE_HIDDEN | FILE_SYSTEM | FILE_ARCHIVED | FILE_READONLY, FILE_ARCHIVED, FILE_HIDDEN,
                           FILE_SYSTEM | FILE_ARCHIVED}) {
            SCOPED_TRACE(bits);
            ASSERT_EQ(DosSetPathAttributes(r.path, bits), NO_ERROR);
            ASSERT_EQ(DosQueryPathAttributes(r.path, &attributes), NO_ERROR);
            EXPECT_EQ(attributes, bits | r.type_bit);
        }
        ASSERT_EQ(DosSetPathAttributes(r.path, FILE_NORMAL), NO_ERROR);
        char value;
        EXPECT_EQ(lgetxattr(r.host.c_str(), "user.file_attributes", &value, 1), -1) << "removed when no bit is left";
        // ENODATA says that the attribute is absent. One still there but longer than the one-byte
        // buffer would also return -1, but with ERANGE.
        EXPECT_EQ(errno, ENODATA);
    }
    ULONG attributes;
    // A missing last name and a missing directory on the way have different codes, and callers can
    // tell them apart.
    EXPECT_EQ(DosQueryPathAttributes("C:\\missing", &attributes), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(DosQueryPathAttributes("C:\\missing\\x", &attributes), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetPathAttributes("C:\\missing", FILE_READONLY), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(DosQueryPathAttributes("C:\\", &attributes), NO_ERROR);
    EXPECT_EQ(attributes & FILE_DIRECTORY, FILE_DIRECTORY);
    // Stands at the end so that the checks that need no extended attributes have run before the
    // test is marked as skipped.
    if (!xattrs)
        GTEST_SKIP() << "no user extended attributes here: hidden, system and archived were not checked";
}

// Changing a user extended attribute needs write permission, which a
// read-only file lacks; only an unprivileged owner notices.
void change_bits_of_a_read_only_file(const std::string &c)
{
    // The group goes first, because a process that has given up root may no longer change its
    // group. Exit code 3 tells a failed change of user from a failed check, which gives 1.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        _exit(3);
    ULONG attributes = 0;
    bool ok = create_with_layer("C:\\ro.txt") && DosSetPathAttributes("C:\\ro.txt", FILE_READONLY) == NO_ERROR &&
              DosSetPathAttributes("C:\\ro.txt", FILE_READONLY | FILE_HIDDEN) == NO_ERROR &&
              DosQueryPathAttributes("C:\\ro.txt", &attributes) == NO_ERROR &&
              attributes == (FILE_READONLY | FILE_HIDDEN);
    struct stat st;
    ok = ok && stat((c + "/ro.txt").c_str(), &st) == 0 && (st.st_mode & 0222) == 0;
    // _exit ends the child without the static destructors and exit handlers of the parent's copy.
    _exit(ok ? 0 : 1);
}

TEST_F(file_layer, an_unprivileged_owner_changes_the_bits_of_a_read_only_file)
{
    if (!user_xattrs_work(c))
        GTEST_SKIP() << "no user extended attributes here";
    // The child gives up root for id 65534, so that id must own the drive directory and be able to
    // pass through the scratch directory above it.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(scratch.path.c_str(), 0755), 0);
        ASSERT_EQ(chown(c.c_str(), 65534, 65534), 0);
    }
    // The function runs in a child, so the change of user does not touch the process that runs the
    // remaining tests.
    EXPECT_EXIT(change_bits_of_a_read_only_file(c), ::testing::ExitedWithCode(0), "");
}

// Packs the day in bits 0 to 4, the month in 5 to 8 and the years since 1980 in 9 to 15. local_tm
// counts months from 0 and years from 1900: 15 June 1994 is day 15, month 5, year 94, and gives 15
// + 6 * 32 + 14 * 512 = 7375.
FDATE fdate_of(const local_tm &tm)
{
    return FDATE{static_cast<USHORT>((tm.day & 0x1F) | ((tm.month + 1) & 0x0F) << 5 | ((tm.year - 80) & 0x7F) << 9)};
}
// Packs half the seconds in bits 0 to 4, the minutes in 5 to 10 and the hours in 11 to 15.
// 12:30:21 gives 10 + 30 * 32 + 12 * 2048 = 25546, the same as 12:30:20, because the odd second is
// lost.
FTIME ftime_of(const local_tm &tm)
{
    return FTIME{static_cast<USHORT>((tm.second / 2 & 0x1F) | (tm.minute & 0x3F) << 5 | (tm.hour & 0x1F) << 11)};
}

// The instants around each change of daylight saving, found by walking
// the hours of spring and autumn.
std::vector<std::int64_t> instants_near_changes()
{
    std::vector<std::int64_t> out;
    local_tm tm{};
    // 315532800 is the start of 1980 in UTC. Beginning a day later keeps zones west of Greenwich
    // out of 1979, which FDATE cannot hold, and the upper bound keeps t + 3600 within 32 bits.
    for (std::int64_t t = 315532800 + 86400; t < INT32_MAX - 3600; t += 3600) {
        local_tm next{};
        if (!local_time(t, &tm) || !local_time(t + 3600, &next))
            continue;
        if (tm.daylight != next.daylight) {
            // The walk stands on whole hours, so when the daylight flag differs between t and t +
            // 3600, the later one is taken as the moment of change. The offsets then cover an hour
            // on either side, with odd seconds among them.
            std::int64_t change = t + 3600;
            for (std::int64_t delta : {-3601, -3600, -1801, -1, 0, 1, 1799, 1800, 3599, 3600})
                out.push_back(change + delta);
        }
        // Outside March to November nothing changes.
        if (tm.month == 10 && tm.day > 5)
            t += 100LL * 86400;
    }
    return out;
}

TEST_F(file_layer, write_times_come_back_rounded_down_to_even_seconds)
{
    int h = file_create("C:\\stamp");
    ASSERT_GE(h, 0);
    const std::string host = c + "/stamp";
    // The last entry leaves the time zone unset. CET-1CEST has its daylight time as well, while
    // GMT0 and JST-9 have none and so add no instants near a change.
    for (const char *tz : {"EST5EDT", "CET-1CEST", "GMT0", "PST8PDT", "JST-9", static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(tz ? tz : "(unset)");
        tz_set(tz);
        std::vector<std::int64_t> times = instants_near_changes();
        // "DT" picks out EST5EDT and PST8PDT. The years 1980 to 2037 are 58, with two changes of
        // ten instants each: 1160, less 40 as a margin.
        if (tz != nullptr && std::string(tz).find("DT") != std::string::npos) {
            EXPECT_GT(times.size(), 58u * 2 * 10 - 40) << "every year has its two changes";
        }
        // The step is odd, so even and odd seconds take turns, and the samples wander through the
        // hours of the day and the seasons.
        for (std::int64_t t = 315532800 + 86400; t < INT32_MAX; t += 4999999)
            times.push_back(t);
        times.push_back(INT32_MAX);
        for (std::int64_t t : times) {
            local_tm tm{};
            ASSERT_TRUE(local_time(t, &tm)) << t;
            // The packed values carry no daylight flag. In the hour that autumn repeats, two
            // instants an hour apart give the same FDATE and FTIME, and the check below still
            // expects the one that local_time was just asked about.
            ASSERT_EQ(DosSetFileWriteTime(h, fdate_of(tm), ftime_of(tm)), NO_ERROR) << t;
            struct stat st;
            ASSERT_EQ(stat(host.c_str(), &st), 0);
            // An even t comes back unchanged, an odd one a second earlier, as FTIME counts in
            // steps of two seconds.
            ASSERT_EQ(st.st_mtim.tv_sec, t - t % 2) << "from " << t;
            ASSERT_EQ(st.st_mtim.tv_nsec, 0);
        }
    }
    // The zone holds for the whole process and would otherwise carry over into later tests.
    tz_set(nullptr);
    EXPECT_EQ(file_close(h), 0);
}

TEST_F(file_layer, a_write_time_leaves_the_access_time)
{
    int h = file_create("C:\\stamp");
    ASSERT_GE(h, 0);
    const std::string host = c + "/stamp";
    // Access and write time both start in 2001, far from the present, so an access time reset to
    // the current time would be noticed.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, host.c_str(), times, 0), 0);
    tz_set("GMT0");
    FDATE date{static_cast<USHORT>(15 | 6 << 5 | 14 << 9)};  // 1994-06-15
    FTIME time{static_cast<USHORT>(10 | 30 << 5 | 12 << 11)};  // 12:30:20
    ASSERT_EQ(DosSetFileWriteTime(h, date, time), NO_ERROR);
    struct stat st;
    ASSERT_EQ(stat(host.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    // 15 June 1994 is day 8931 after the start of 1970: 8931 * 86400 + 45020 seconds for 12:30:20
    // = 771683420. The zone GMT0 makes local time equal to UTC.
    EXPECT_EQ(st.st_mtim.tv_sec, 771683420);
    // Month 13 fits into the four bits of the field but is no month, so the call has to check the
    // value and not just unpack it.
    EXPECT_EQ(DosSetFileWriteTime(h, FDATE{static_cast<USHORT>(1 | 13 << 5)}, time), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(file_close(h), 0);
    tz_set(nullptr);
}

TEST_F(file_layer, a_handle_that_is_not_open_touches_nothing)
{
    // The pipe ends are open descriptors of this process that the layer did not open. Passing
    // their numbers as handles must not reach them.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int h = file_create("C:\\f");
    ASSERT_GE(h, 0);
    ASSERT_EQ(file_close(h), 0);
    char byte = 'x';
    for (int handle : {h, -1, 64, 1000, fds[0], fds[1]}) {
        SCOPED_TRACE(handle);
        EXPECT_EQ(file_read(handle, &byte, 1), -1);
        EXPECT_EQ(file_write(handle, &byte, 1), -1);
        // 33 is 1 + 1 * 32, the first of January 1980, a valid date. The error is therefore about
        // the handle alone.
        EXPECT_EQ(DosSetFileWriteTime(handle, FDATE{33}, FTIME{0}), ERROR_INVALID_HANDLE);
        EXPECT_EQ(file_close(handle), -1);
    }
    // Had file_close passed the number on to the system, the pipe end would be gone. The byte sent
    // through it afterwards shows that both ends still work.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the pipe is still open";
    EXPECT_EQ(write(fds[1], "p", 1), 1);
    EXPECT_EQ(read(fds[0], &byte, 1), 1);
    close(fds[0]);
    close(fds[1]);
}

// Context of fault_hook_of_test: it keeps the requests in order and says which operation is to be
// answered with result. While armed is false the hook just records. The test that installs it owns
// it and must clear the hook before the log goes out of scope.
struct fault_log {
    std::vector<std::pair<file_op, long>> calls;
    file_op fail_op = file_op::open_read;
    long result = 0;  // for fail_op; others run
    bool armed = false;
};

// Answers each request with the count it came with, which lets the operation run in full. For the
// armed operation it returns result instead: a negative number makes it fail, a smaller count
// shortens a read or write.
long fault_hook_of_test(file_op op, long count, void *context)
{
    auto *log = static_cast<fault_log *>(context);
    log->calls.emplace_back(op, count);
    return log->armed && op == log->fail_op ? log->result : count;
}

TEST_F(file_layer, every_operation_asks_the_fault_hook_first)
{
    fault_log log;
    set_file_fault_hook(fault_hook_of_test, &log);
    // The return values in this sequence are ignored, since the order and the counts that reach
    // the hook are what is compared.
    int h = file_create("C:\\f");
    char buffer[50] = "twenty bytes of text";
    file_write(h, buffer, 20);
    DosSetFileWriteTime(h, FDATE{33}, FTIME{0});
    file_close(h);
    h = file_open_read("C:\\f");
    // The file holds 20 bytes but the log must show 50: the hook is asked before the transfer and
    // sees the count requested.
    file_read(h, buffer, 50);
    file_close(h);
    DosCreateDir("C:\\d", nullptr);
    ULONG attributes;
    DosQueryPathAttributes("C:\\f", &attributes);
    DosSetPathAttributes("C:\\f", 0);
    h = file_create_staged("C:\\f", false);
    // A commit must ask for close, flush and rename in that order. With the flush before the
    // rename, the new content reaches the disk before it takes over the real name. The last flush
    // in the list belongs to the next call.
    file_commit(h);
    file_flush_file_system("C:\\f");
    set_file_fault_hook(nullptr, nullptr);
    std::vector<std::pair<file_op, long>> expected = {
        {file_op::create, 0},           {file_op::write, 20},           {file_op::set_write_time, 0},
        {file_op::close, 0},            {file_op::open_read, 0},        {file_op::read, 50},
        {file_op::close, 0},            {file_op::create_dir, 0},       {file_op::query_attributes, 0},
        {file_op::set_attributes, 0},   {file_op::create, 0},           {file_op::close, 0},
        {file_op::flush, 0},            {file_op::rename, 0},           {file_op::flush, 0},
    };
    EXPECT_EQ(log.calls, expected);
}

// The temporary files of staged files in a host directory.
std::set<std::string> temporaries_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            // These three bytes are the euro sign in UTF-8, which marks the names of temporary
            // files. It may stand anywhere in the name.
            if (std::strstr(e->d_name, "\xe2\x82\xac") != nullptr)
                names.insert(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// Creates a staged file and writes its content, but leaves the handle open: the caller must commit
// it or close it. EXPECT is used because ASSERT cannot return from a function with a result.
int staged_with(const char *path, const std::string &content, bool over_read_only = false)
{
    int h = file_create_staged(path, over_read_only);
    if (h >= 0) {
        EXPECT_EQ(file_write(h, content.data(), static_cast<long>(content.size())), static_cast<long>(content.size()));
    }
    return h;
}

TEST_F(file_layer, a_staged_file_takes_its_name_only_when_committed)
{
    write_host_file(c + "/old.txt", "old");
    // A mode other than the one a new file usually gets, so that the check after the commit can
    // tell whether the permissions were carried over.
    ASSERT_EQ(chmod((c + "/old.txt").c_str(), 0640), 0);
    int h = staged_with("C:\\OLD.TXT", "new content");
    ASSERT_GE(h, 0);
    int fresh = staged_with("C:\\FRESH.TXT", "fresh");
    ASSERT_GE(fresh, 0);
    EXPECT_EQ(read_host_file(c + "/old.txt"), "old");
    EXPECT_FALSE(host_exists(c + "/FRESH.TXT"));
    std::set<std::string> temporaries = temporaries_in(c);
    ASSERT_EQ(temporaries.size(), 2u);
    // rfind with position 0 matches only at the start of the name. The process id in it tells
    // which process a leftover belongs to.
    EXPECT_EQ(temporaries.begin()->rfind("\xe2\x82\xacINSTALL-" + std::to_string(getpid()) + "-", 0), 0u);
    // No old-form name reaches a temporary file, exactly or in another case.
    EXPECT_EQ(entries_of(c).size(), 3u);
    ULONG attributes;
    EXPECT_EQ(DosQueryPathAttributes("C:\\OLD.TXT", &attributes), NO_ERROR);

    EXPECT_EQ(file_commit(h), 0);
    EXPECT_EQ(file_commit(fresh), 0);
    EXPECT_EQ(entries_of(c), (std::set<std::string>{"FRESH.TXT", "old.txt"})) << "replaced in the case it had";
    EXPECT_EQ(read_host_file(c + "/old.txt"), "new content");
    EXPECT_EQ(read_host_file(c + "/FRESH.TXT"), "fresh");
    EXPECT_EQ(mode_of(c + "/old.txt"), 0640u) << "a replaced file keeps its permissions";
    EXPECT_EQ(file_commit(h), -1) << "the handle is gone";
}

// What a batch tells of each file it put in place is what a lookup of the
// name tells afterwards: from the calls through the handle where they tell
// it all, read back where they do not.
TEST_F(file_layer, a_batch_tells_what_each_name_holds_as_a_lookup_does)
{
    write_host_file(c + "/old.txt", "old");
    ASSERT_EQ(chmod((c + "/old.txt").c_str(), 0640), 0);
    struct row {
        const char *path;
        std::size_t size;
        bool time;            // a last-write time is given through the handle
        unsigned execute;     // execute bits given
        ULONG attributes;
    } rows[] = {
        {"C:\\PLAIN.TXT", 10, true, 0, 0},
        {"C:\\RO.TXT", 20, true, 0, FILE_READONLY},
        {"C:\\HIDDEN.SYS", 30, true, 0, FILE_HIDDEN | FILE_SYSTEM},
        {"C:\\RUN", 40, true, 0755, 0},
        {"C:\\OLD.TXT", 50, true, 0, FILE_READONLY},
        {"C:\\UNDATED.TXT", 60, false, 0, 0},
    };
    FDATE date{static_cast<USHORT>(14 << 9 | 6 << 5 | 15)};
    FTIME time{static_cast<USHORT>(10 << 11 | 30 << 5 | 7)};
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        int h = staged_with(r.path, std::string(r.size, 'x'));
        ASSERT_GE(h, 0);
        EXPECT_EQ(file_set_execute_bits(h, r.execute), NO_ERROR);
        if (r.time) {
            EXPECT_EQ(DosSetFileWriteTime(h, date, time), NO_ERROR);
        }
        EXPECT_EQ(DosSetFileAttributes(h, r.attributes), NO_ERROR);
        // The content and its metadata are complete here, but the file waits for
        // file_put_in_place, which handles the whole batch below.
        EXPECT_EQ(file_commit_later(h), 0);
    }
    std::vector<std::size_t> failed;
    std::vector<entry_info> placed;
    ASSERT_EQ(file_put_in_place(&failed, &placed), NO_ERROR);
    EXPECT_TRUE(failed.empty());
    // An ASSERT, because the loop uses the same index for placed and rows. The entries must come
    // in the order in which the files were handed over.
    ASSERT_EQ(placed.size(), std::size(rows));
    for (std::size_t i = 0; i < placed.size(); i++) {
        SCOPED_TRACE(rows[i].path);
        entry_info looked;
        // An independent lookup by name after the batch. For UNDATED.TXT no write time passed
        // through the handle, so the batch has to get it from the file system.
        ASSERT_EQ(file_query_entry(rows[i].path, &looked), NO_ERROR);
        EXPECT_EQ(placed[i].kind, entry_kind::file);
        EXPECT_EQ(placed[i].size, looked.size);
        EXPECT_EQ(placed[i].size, static_cast<long long>(rows[i].size));
        EXPECT_EQ(placed[i].write_time, looked.write_time);
        EXPECT_EQ(placed[i].attributes, looked.attributes);
        EXPECT_EQ(placed[i].inode, looked.inode);
    }
    // Guards the comparison above: if the batch and the lookup both lost the read-only bit, they
    // would still agree with each other.
    EXPECT_EQ(placed[1].attributes & FILE_READONLY, FILE_READONLY);
}

TEST_F(file_layer, a_staged_file_that_fails_leaves_the_real_name_as_it_was)
{
    write_host_file(c + "/keep.txt", "kept");
    write_host_file(c + "/ro.txt", "read-only");
    ASSERT_EQ(chmod((c + "/ro.txt").c_str(), 0444), 0);
    make_dirs(c + "/dir");

    // Refused as file_create refuses, so no temporary file is made.
    EXPECT_EQ(file_create_staged("C:\\ro.txt", false), -1);
    // The second argument lifts the refusal for read-only files alone. A directory or a drive root
    // is refused even with true.
    EXPECT_EQ(file_create_staged("C:\\dir", true), -1);
    EXPECT_EQ(file_create_staged("C:\\nodir\\x", false), -1);
    EXPECT_EQ(file_create_staged("C:\\", true), -1);

    fault_log log;
    set_file_fault_hook(fault_hook_of_test, &log);
    // result is what file_commit must return: -1 when the close fails, -2 when the rename does.
    // The first case closes without committing, and its open_read is a stand-by value that no call
    // in the loop asks for.
    struct { const char *what; file_op fail; int result; } cases[] = {
        {"closed without a commit", file_op::open_read, 0},
        {"the close fails", file_op::close, -1},
        {"the rename fails", file_op::rename, -2},
    };
    for (const auto &c_ : cases) {
        SCOPED_TRACE(c_.what);
        int h = staged_with("C:\\keep.txt", "replacement");
        int ro = staged_with("C:\\ro.txt", "replacement", true);
        ASSERT_GE(h, 0);
        ASSERT_GE(ro, 0);
        // Armed only after both staged files are written, so that the fault hits the close or the
        // commit and not the preparation.
        log.armed = true;
        log.fail_op = c_.fail;
        log.result = -1;
        if (c_.fail == file_op::open_read) {
            EXPECT_EQ(file_close(h), 0);
            EXPECT_EQ(file_close(ro), 0);
        } else {
            EXPECT_EQ(file_commit(h), c_.result);
            EXPECT_EQ(file_commit(ro), c_.result);
        }
        log.armed = false;
        EXPECT_EQ(read_host_file(c + "/keep.txt"), "kept");
        EXPECT_EQ(read_host_file(c + "/ro.txt"), "read-only");
        EXPECT_EQ(mode_of(c + "/ro.txt"), 0444u);
        // After a failure the temporary file must be gone as well, not just the real file
        // unharmed. Leftovers would also spoil the next round of the loop.
        EXPECT_EQ(temporaries_in(c), std::set<std::string>{});
    }
    set_file_fault_hook(nullptr, nullptr);

    // A read-only file is replaced by the commit when asked for.
    int ro = staged_with("C:\\RO.TXT", "replacement", true);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(file_commit(ro), 0);
    EXPECT_EQ(read_host_file(c + "/ro.txt"), "replacement");
}

// Whatever thread ends the process, through process_exit, removes the
// temporary file of a member being written.
TEST_F(file_layer, the_process_end_removes_staged_files)
{
    write_host_file(c + "/old.txt", "old");
    // The child works in the same scratch directory, so the parent can look at what it left. Exit
    // code 9 means that the staged files were not there to begin with, as opposed to 3 from
    // process_exit.
    EXPECT_EXIT(
        {
            int h = staged_with("C:\\old.txt", "half of it");
            int fresh = staged_with("C:\\new.txt", "new");
            if (h < 0 || fresh < 0 || temporaries_in(c).size() != 2)
                _exit(9);
            process_exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(temporaries_in(c), std::set<std::string>{});
    EXPECT_EQ(read_host_file(c + "/old.txt"), "old");
    EXPECT_FALSE(host_exists(c + "/new.txt"));
}

TEST_F(file_layer, flushes_the_file_system_of_a_path)
{
    make_dirs(c + "/dir");
    // The path may name a directory or a drive root, since it serves to find the file system to
    // flush.
    EXPECT_EQ(file_flush_file_system("C:\\dir"), NO_ERROR);
    EXPECT_EQ(file_flush_file_system("C:\\"), NO_ERROR);
    EXPECT_EQ(file_flush_file_system("C:\\missing\\x"), ERROR_PATH_NOT_FOUND);
}

TEST_F(file_layer, the_fault_hook_fails_each_operation_as_the_system_would)
{
    write_host_file(c + "/there.txt", "content");
    // An old write time makes any change by the failing calls visible in the check at the end.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (c + "/there.txt").c_str(), old_times, 0), 0);
    fault_log log;
    log.armed = true;
    log.result = -1;
    set_file_fault_hook(fault_hook_of_test, &log);
    char buffer[16];

    log.fail_op = file_op::open_read;
    EXPECT_EQ(file_open_read("C:\\there.txt"), -1);

    log.fail_op = file_op::create;
    EXPECT_EQ(file_create("C:\\new.txt"), -1);
    EXPECT_FALSE(host_exists(c + "/new.txt"));

    // Switched before the open, which therefore runs normally and leaves a handle on which the
    // read can fail.
    log.fail_op = file_op::read;
    int h = file_open_read("C:\\there.txt");
    ASSERT_GE(h, 0);
    EXPECT_EQ(file_read(h, buffer, 7), -1);
    log.fail_op = file_op::close;
    EXPECT_EQ(file_close(h), -1);
    // With the hook disarmed, the -1 of the next read comes from the released handle and not from
    // an injected fault.
    log.armed = false;
    EXPECT_EQ(file_read(h, buffer, 7), -1) << "a failed close still releases the handle";
    log.armed = true;

    log.fail_op = file_op::write;
    h = file_create("C:\\w.txt");
    ASSERT_GE(h, 0);
    EXPECT_EQ(file_write(h, "data", 4), -1);
    log.fail_op = file_op::set_write_time;
    EXPECT_EQ(DosSetFileWriteTime(h, FDATE{33}, FTIME{0}), ERROR_ACCESS_DENIED);
    log.armed = false;
    EXPECT_EQ(file_close(h), 0);
    EXPECT_EQ(read_host_file(c + "/w.txt"), "");
    log.armed = true;

    log.fail_op = file_op::create_dir;
    EXPECT_EQ(DosCreateDir("C:\\d1", nullptr), ERROR_ACCESS_DENIED);
    // -1 stands for a plain refusal and becomes ERROR_ACCESS_DENIED. Another negative number is
    // taken as the error code with its sign changed, here a full disk.
    log.result = -static_cast<long>(ERROR_DISK_FULL);
    EXPECT_EQ(DosCreateDir("C:\\d2", nullptr), ERROR_DISK_FULL);
    log.result = -1;
    EXPECT_FALSE(host_exists(c + "/d1"));
    EXPECT_FALSE(host_exists(c + "/d2"));

    ULONG attributes;
    log.fail_op = file_op::query_attributes;
    EXPECT_EQ(DosQueryPathAttributes("C:\\there.txt", &attributes), ERROR_ACCESS_DENIED);
    log.fail_op = file_op::set_attributes;
    // Remembered so that the failed change to read-only can be shown to have left the host mode
    // alone.
    mode_t before = mode_of(c + "/there.txt");
    EXPECT_EQ(DosSetPathAttributes("C:\\there.txt", FILE_READONLY), ERROR_ACCESS_DENIED);
    EXPECT_EQ(mode_of(c + "/there.txt"), before);
    set_file_fault_hook(nullptr, nullptr);

    struct stat st;
    ASSERT_EQ(stat((c + "/there.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read_host_file(c + "/there.txt"), "content");
}

TEST_F(file_layer, short_reads_and_writes_transfer_only_what_the_hook_allows)
{
    write_host_file(c + "/in.txt", "0123456789abcdef");
    fault_log log;
    log.armed = true;
    log.fail_op = file_op::read;
    // 16 bytes are asked for and 4 allowed. The layer must take just those 4 from the file, or the
    // next read would miss part of the text.
    log.result = 4;
    set_file_fault_hook(fault_hook_of_test, &log);
    int h = file_open_read("C:\\in.txt");
    ASSERT_GE(h, 0);
    char buffer[32] = {};
    EXPECT_EQ(file_read(h, buffer, 16), 4);
    EXPECT_EQ(std::string(buffer), "0123");
    log.armed = false;
    // 16 - 4 = 12 bytes are left, fewer than the 32 asked for.
    EXPECT_EQ(file_read(h, buffer, 32), 12);
    EXPECT_EQ(std::string(buffer, 12), "456789abcdef") << "only four bytes were taken before";
    EXPECT_EQ(file_close(h), 0);

    log.armed = true;
    log.fail_op = file_op::write;
    log.result = 5;
    h = file_create("C:\\out.txt");
    ASSERT_GE(h, 0);
    EXPECT_EQ(file_write(h, "abcdefghij", 10), 5);
    // An answer of 0 means that nothing is written and the call returns 0, which is not the -1 of
    // an error.
    log.result = 0;
    EXPECT_EQ(file_write(h, "klm", 3), 0);
    EXPECT_EQ(file_close(h), 0);
    set_file_fault_hook(nullptr, nullptr);
    EXPECT_EQ(read_host_file(c + "/out.txt"), "abcde");
}

TEST_F(file_layer, keeps_a_current_directory_per_drive)
{
    make_dirs(c + "/Apps");
    make_dirs(d + "/Data");
    write_host_file(c + "/Apps/in_c.txt", "c");
    write_host_file(d + "/Data/in_d.txt", "d");
    write_host_file(a + "/in_a.txt", "a");

    ULONG drive = 0, map = 0;
    ASSERT_EQ(DosQueryCurrentDisk(&drive, &map), NO_ERROR);
    EXPECT_EQ(drive, 1u);
    // Bit 0 stands for A:, bit 2 for C: and bit 3 for D:, so 1 + 4 + 8 = 13.
    EXPECT_EQ(map, 0x0Du) << "A:, C: and D:";

    ASSERT_EQ(DosSetCurrentDir("C:\\APPS"), NO_ERROR);
    // No backslash after the colon: the name is taken from D:'s own current directory, still the
    // root, while A: is the current drive.
    ASSERT_EQ(DosSetCurrentDir("D:DATA"), NO_ERROR);
    EXPECT_EQ(read_all("in_a.txt"), "a") << "the current drive stays A:";
    EXPECT_EQ(read_all("C:in_c.txt"), "c");
    EXPECT_EQ(read_all("D:in_d.txt"), "d");

    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);
    ASSERT_EQ(DosQueryCurrentDisk(&drive, nullptr), NO_ERROR);
    EXPECT_EQ(drive, 3u);
    EXPECT_EQ(read_all("in_c.txt"), "c");
    EXPECT_EQ(host_path_of("new.txt"), c + "/Apps/new.txt");
    ASSERT_EQ(DosSetCurrentDir(".."), NO_ERROR);
    EXPECT_EQ(read_all("Apps\\in_c.txt"), "c");

    EXPECT_EQ(DosSetCurrentDir("\\nope"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetCurrentDir("C:\\Apps\\in_c.txt"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetCurrentDir("Q:\\"), ERROR_INVALID_DRIVE);
    // 0 lies below the first drive, 2 and 5 are B: and E:, which are not mapped, and 27 and 100
    // lie beyond Z:.
    for (ULONG bad : {0u, 2u, 5u, 27u, 100u}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(DosSetDefaultDisk(bad), ERROR_INVALID_DRIVE);
    }
    ASSERT_EQ(DosQueryCurrentDisk(&drive, nullptr), NO_ERROR);
    EXPECT_EQ(drive, 3u);

    // A new mapping resets the current drive to A: and the current directories to their roots,
    // even for the same setting.
    drive_map_init(a.c_str(), ("C=" + c + ";D=" + d).c_str());
    ASSERT_EQ(DosQueryCurrentDisk(&drive, nullptr), NO_ERROR);
    EXPECT_EQ(drive, 1u);
    EXPECT_EQ(host_path_of("C:x"), c + "/x") << "the directories are back at their roots";
}

// Sets or, for a null value, removes an environment variable and restores the earlier state at the
// end of the scope. had_ keeps a variable that was unset apart from one that was empty.
class scoped_env {
public:
    scoped_env(const char *name, const char *value) : name_(name)
    {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~scoped_env()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

TEST_F(file_layer, maps_drives_from_the_setting)
{
    const std::string home = scratch / "home";
    // C: falls back to HOME when the setting has no usable entry for it. The directory is not made
    // on the host, so the mapping must do without it being there.
    scoped_env home_env("HOME", home.c_str());
    struct row {
        const char *setting;
        std::vector<std::pair<char, std::string>> drives;  // every mapped drive
        std::vector<std::string> reported;                 // the malformed entries
    } rows[] = {
        {nullptr, {{'A', a}, {'C', home}}, {}},
        {"", {{'A', a}, {'C', home}}, {}},
        {"C=/srv/apps;D=/mnt/data", {{'A', a}, {'C', "/srv/apps"}, {'D', "/mnt/data"}}, {}},
        {"d=/mnt/data/;;", {{'A', a}, {'C', home}, {'D', "/mnt/data"}}, {}},
        // A: is the program's own directory: an entry for it is reported too.
        {"A=/override;Z=/;a=/", {{'A', a}, {'C', home}, {'Z', "/"}}, {"\"A=/override\"", "\"a=/\""}},
        {"C=relative;D=/ok;=/x;QQ=/y;E;F=", {{'A', a}, {'C', home}, {'D', "/ok"}},
         {"\"C=relative\"", "\"=/x\"", "\"QQ=/y\"", "\"E\"", "\"F=\""}},
    };
    // Together the rows show that drive letters may be lower case, a trailing slash is dropped and
    // empty entries are passed over silently, while a malformed entry is reported and the good
    // ones beside it still count.
    for (const row &r : rows) {
        SCOPED_TRACE(r.setting ? r.setting : "(unset)");
        ::testing::internal::CaptureStderr();
        drive_map_init(a.c_str(), r.setting);
        std::string err = ::testing::internal::GetCapturedStderr();
        ULONG expected_map = 0;
        for (const auto &[letter, dir] : r.drives) {
            EXPECT_EQ(drive_host_directory(letter), dir) << letter;
            expected_map |= 1u << (letter - 'A');
        }
        ULONG drive = 0, map = 0;
        ASSERT_EQ(DosQueryCurrentDisk(&drive, &map), NO_ERROR);
        EXPECT_EQ(map, expected_map);
        if (r.reported.empty()) {
            EXPECT_EQ(err, "");
        } else {
            // The first and the last place of the name agree when it does not occur twice. With
            // the single newline below, all bad entries share one line.
            EXPECT_EQ(err.find("INSTALLER_DRIVES"), err.rfind("INSTALLER_DRIVES")) << "reported once: " << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            for (const std::string &entry : r.reported)
                EXPECT_NE(err.find(entry), std::string::npos) << entry << " in " << err;
        }
    }
    // With neither argument given, C: from HOME is the one drive left, so the map is 4.
    drive_map_init(nullptr, nullptr);
    ULONG map = 0;
    ASSERT_EQ(DosQueryCurrentDisk(nullptr, &map), NO_ERROR);
    EXPECT_EQ(map, 1u << 2) << "no program directory: no A:";
    EXPECT_EQ(file_open_read("A:\\x"), -1);
}

// In a fresh process, where nothing has mapped the drives yet.
void use_files_before_drive_map_init()
{
    bool ok;
    {
        // The inner block ends the life of scratch before _exit, which would skip its destructor.
        scratch_dir scratch;
        mkdir((scratch / "d").c_str(), 0755);
        write_host_file(scratch / "here.txt", "cwd");
        write_host_file(scratch / "d/there.txt", "d");
        ok = chdir(scratch.path.c_str()) == 0;
        // Nothing here calls drive_map_init, so the first use of the layer has to take the setting
        // from the environment. The process ends soon, so the variable is not put back.
        setenv("INSTALLER_DRIVES", ("D=" + scratch / "d").c_str(), 1);
        ULONG drive = 0;
        ULONG map = 0;
        DosQueryCurrentDisk(&drive, &map);
        int h = file_open_read("here.txt");
        char buffer[4] = {};
        // Drive 1 is A:, here expected to be the working directory. 0x09 masks the bits of A: and
        // D:, leaving C: out because it depends on HOME.
        ok = ok && drive == 1 && (map & 0x09) == 0x09 && h >= 0 && file_read(h, buffer, 3) == 3 &&
             std::string(buffer) == "cwd" && file_open_read("D:\\THERE.TXT") >= 0;
        // Leaves the scratch directory before its object is destroyed. chdir stands first so that
        // it also runs when ok is already false.
        ok = chdir("/") == 0 && ok;
    }
    _exit(ok ? 0 : 1);
}

TEST(file_layer_start, maps_the_drives_itself_before_drive_map_init)
{
    // In this style the child starts the test program anew instead of going on from a fork, so
    // drives mapped by earlier tests are not inherited. The fixture is not used because its SetUp
    // would map them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(use_files_before_drive_map_init(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The first file staged in a directory removes the temporary files that
// ended processes of this user left there, and nothing else.
TEST_F(file_layer, staging_removes_only_stale_temporary_files_of_this_user)
{
    // A process that has ended, and the start time of one that runs.
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    ASSERT_GT(dead, 0);
    // Until it is waited for, an ended child stays as a zombie and its id still counts as
    // existing.
    waitpid(dead, nullptr, 0);
    std::string stat_line = read_host_file("/proc/self/stat");
    // The second field is the program name in parentheses, which may itself contain spaces or
    // brackets. Counting from the last closing one avoids them.
    std::size_t p = stat_line.rfind(')');
    // The first space after the bracket leads to field 3, so the twentieth leads to field 22, the
    // start time of the process.
    for (int field = 0; field < 20; field++)
        p = stat_line.find(' ', p + 1);
    const std::string own_start = std::to_string(std::atoll(stat_line.c_str() + p + 1));
    const std::string euro = "\xe2\x82\xac";
    const std::string d = std::to_string(dead), own = std::to_string(getpid());
    // One entry of the directory before staging: its name, what it is on the host, and whether the
    // clean-up must take it away. A process id alone does not decide, since the system gives ids
    // out again; the start time in the name settles it.
    struct leftover {
        std::string name;
        enum { file, link, others } kind;
        bool removed;
    } cases[] = {
        {euro + "INSTALL-" + d + "-12345-0123456789abcdef.TMP", leftover::file, true},
        {euro + "INSTALL-" + d + "-7.TMP", leftover::file, true},  // the earlier form
        {euro + "INSTALL-" + own + "-" + own_start + "-0123456789abcdef.TMP", leftover::file, false},
        {euro + "INSTALL-" + own + "-1-0123456789abcdef.TMP", leftover::file, true},  // an id given again
        {euro + "INSTALL-" + d + "-12345-1111111111111111.TMP", leftover::link, false},
        {euro + "INSTALL-" + d + "-12345-2222222222222222.TMP", leftover::others, geteuid() != 0},
        {euro + "INSTALL-" + d + "-12345-3333333333333333.TMP.KEEP", leftover::file, false},
        {euro + "INSTALLER-" + d + "-12345-4444444444444444.TMP", leftover::file, false},
    };
    ASSERT_EQ(mkdir((c + "/sub").c_str(), 0755), 0);
    for (const leftover &l : cases) {
        std::string path = c + "/sub/" + l.name;
        if (l.kind == leftover::link) {
            ASSERT_EQ(symlink("/nonexistent", path.c_str()), 0);
        } else {
            write_host_file(path, "left");
            // Only root can give a file to another user. Otherwise the file stays this user's own,
            // and its row then expects it to be removed like the other stale ones.
            if (l.kind == leftover::others && geteuid() == 0) {
                ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
            }
        }
    }
    // The first staging in this directory, and so the call that triggers the clean-up. The path is
    // in another case than the host directory.
    int h = staged_with("C:\\SUB\\NEW.TXT", "new");
    ASSERT_GE(h, 0);
    EXPECT_EQ(file_commit(h), 0);
    std::set<std::string> left = entries_of(c + "/sub");
    for (const leftover &l : cases)
        EXPECT_EQ(left.count(l.name) == 0, l.removed) << l.name;
    EXPECT_EQ(read_host_file(c + "/sub/NEW.TXT"), "new");
}

}  // namespace
