#include "tools/floppy_image.h"

#include "platform/run_tool.h"

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

constexpr int SECTOR = 512;

// mtools with nothing of the person's configuration (no ~/.mtoolsrc: HOME
// is a directory of our own; no MTOOLS_* setting), times in UTC, and the
// fixed time for what mformat stamps itself (the label's entry).
std::vector<std::string> mtools_environment(const std::string &home)
{
    return {"MTOOLS_*", "MCWD", "MTOOLSRC=/dev/null", "HOME=" + home, "MTOOLS_SKIP_CHECK=1", "TZ=UTC0",
            "SOURCE_DATE_EPOCH=" + std::to_string(FLOPPY_IMAGE_TIME)};
}

std::string absolute(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

// Runs an mtools command on image, which it reaches through a link in a
// directory of our own: mtools reads "@@" in an image's name as an
// offset, and a name of ours holds none.  argv holds the image's name
// after its "-i".
bool run_mtools(std::vector<std::string> argv, const std::string &image, std::string *output, std::string *error)
{
    std::string home = make_private_dir("arcset-mtools", error);
    if (home.empty())
        return false;
    std::string link = home + "/image";
    if (symlink(absolute(image).c_str(), link.c_str()) != 0) {
        *error = "cannot make a link to " + image + " in " + home + ": " + std::strerror(errno);
        rmdir(home.c_str());
        return false;
    }
    for (std::size_t i = 0; i + 1 < argv.size(); i++) {
        if (argv[i] == "-i") {
            argv[i + 1] = link;
            break;
        }
    }
    std::string errors;
    int status = run_tool(argv, mtools_environment(home), output, &errors);
    unlink(link.c_str());
    rmdir(home.c_str());
    if (status == 0)
        return true;
    while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' '))
        errors.pop_back();
    *error = argv[0] + (status < 0 ? " could not run" : " failed") + (errors.empty() ? "" : ": " + errors);
    return false;
}

}  // namespace

const std::vector<floppy_geometry> &floppy_geometries()
{
    static const std::vector<floppy_geometry> table = {
        {"360K", 360, 720, 2, 112},
        {"720K", 720, 1440, 2, 112},
        {"1.2M", 1200, 2400, 1, 224},
        {"1.44M", 1440, 2880, 1, 224},
        {"2.88M", 2880, 5760, 2, 240},
    };
    return table;
}

const floppy_geometry *floppy_geometry_named(const std::string &preset)
{
    std::string upper = preset;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const floppy_geometry &g : floppy_geometries())
        if (upper == g.preset)
            return &g;
    return nullptr;
}

std::uint64_t floppy_cluster_bytes(const floppy_geometry &g)
{
    return static_cast<std::uint64_t>(g.sectors_per_cluster) * SECTOR;
}

std::uint64_t floppy_free_bytes(const floppy_geometry &g)
{
    const int reserved = 1;
    const int root_sectors = (g.root_entries * 32 + SECTOR - 1) / SECTOR;
    // The smallest FAT that holds an entry of 12 bits for every cluster
    // it leaves room for, and the two reserved entries.
    for (int fat = 1;; fat++) {
        int data = g.sectors - reserved - root_sectors - 2 * fat;
        int clusters = data / g.sectors_per_cluster;
        if ((clusters + 2) * 3 <= fat * SECTOR * 2)
            return static_cast<std::uint64_t>(clusters) * floppy_cluster_bytes(g);
    }
}

std::string floppy_label(const std::string &set_name)
{
    static const char allowed[] = "!#$%&'()-@^_`{}~ ";
    std::string label;
    for (char c : set_name) {
        unsigned char u = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
        bool ok = (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || (u != 0 && std::strchr(allowed, u));
        if (!ok || (u == ' ' && label.empty()))
            continue;
        if (label.size() == 11)
            break;
        label += static_cast<char>(u);
    }
    while (!label.empty() && label.back() == ' ')
        label.pop_back();
    return label;
}

bool write_floppy_image(const std::string &image, const floppy_geometry &g, const std::string &label,
                        std::uint32_t serial, const std::vector<image_file> &files, std::string *error)
{
    unlink(image.c_str());
    char serial_text[9];
    std::snprintf(serial_text, sizeof serial_text, "%08X", serial);
    std::vector<std::string> format = {"mformat", "-C", "-i", image, "-f", std::to_string(g.kilobytes), "-N",
                                       serial_text};
    if (!label.empty()) {
        format.push_back("-v");
        format.push_back(label);
    }
    format.push_back("::");
    if (!run_mtools(format, image, nullptr, error))
        return false;
    for (const image_file &f : files) {
        // -m keeps the file's own time; a file that does not fit fails
        // here, which is the check that the volume sizes suit the format.
        if (!run_mtools({"mcopy", "-m", "-i", image, f.host_path, "::/" + f.name}, image, nullptr, error)) {
            *error = "cannot put " + f.name + " into " + image + ": " + *error;
            return false;
        }
    }
    return true;
}

bool add_to_floppy_image(const std::string &image, const image_file &file, std::string *error)
{
    if (!run_mtools({"mcopy", "-m", "-o", "-i", image, file.host_path, "::/" + file.name}, image, nullptr, error)) {
        *error = "cannot put " + file.name + " into " + image + ": " + *error;
        return false;
    }
    return true;
}

bool list_floppy_image(const std::string &image, std::vector<std::string> *names, std::string *error)
{
    std::string output;
    if (!run_mtools({"mdir", "-b", "-i", image, "::/"}, image, &output, error))
        return false;
    names->clear();
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.rfind("::/", 0) == 0 && line.size() > 3)
            names->push_back(line.substr(3));
    }
    return true;
}

bool copy_from_floppy_image(const std::string &image, const std::string &name, const std::string &to,
                            std::string *error)
{
    unlink(to.c_str());
    return run_mtools({"mcopy", "-n", "-i", image, "::/" + name, to}, image, nullptr, error);
}
