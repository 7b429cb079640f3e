/*
 * Cuts one byte stream into numbered volume files, patching into each header what is known only
 * when its volume ends. The calls go write() as often as needed, finish(), recut() if the first
 * volume's size changes, then commit(). write() fills the open volume, and closes it and opens the
 * next when more bytes come. volumes_ and made_dirs_ record what was created, for the destructor
 * to take back without a commit. A failure sets failed_, after which these calls return false.
 */
#include "tools/volume_writer.h"

#include "archive/checksum.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

std::string disk_directory(const std::string &out_dir, int disk)
{
    return out_dir + "/DISK" + std::to_string(disk);
}

volume_writer::volume_writer(volume_writer_options options) : options_(std::move(options))
{
    // Settled once here, so opening a volume need not treat 0 as a special case.
    if (options_.first_volume_size == 0)
        options_.first_volume_size = options_.volume_size;
}

volume_writer::~volume_writer()
{
    if (file_)
        std::fclose(file_);
    if (committed_)
        return;
    for (std::size_t i = 0; i < volumes_.size(); i++)
        unlink(partial_path(i).c_str());
    // Deepest first, because a directory must be empty to be removed. rmdir() fails on one that
    // holds anything else, so foreign files stay.
    for (auto it = made_dirs_.rbegin(); it != made_dirs_.rend(); ++it)
        rmdir(it->c_str());
}

// i counts from 0 and disks from 1: volume 0 lies in DISK1.
std::string volume_writer::volume_path(std::size_t i) const
{
    return disk_directory(options_.out_dir, static_cast<int>(i + 1)) + "/" + options_.volume_name;
}

std::string volume_writer::partial_path(std::size_t i) const { return volume_path(i) + ".partial"; }

bool volume_writer::fail(const std::string &what, const std::string &path)
{
    // Reads errno first, before fclose() can change it; callers must come here straight from the
    // failed call.
    error_ = what + " " + path + ": " + std::strerror(errno);
    failed_ = true;
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    return false;
}

bool volume_writer::make_directory(const std::string &path)
{
    // Each missing level in turn, so that a failed run can take back
    // exactly the directories it made.
    for (std::size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string level = path.substr(0, i);
        if (mkdir(level.c_str(), 0777) == 0) {
            made_dirs_.push_back(level);
            continue;
        }
        struct stat st;
        // An existing directory is accepted but not recorded, so cleaning up leaves it alone.
        if (errno != EEXIST || stat(level.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail("cannot create the directory", level);
    }
    return true;
}

bool volume_writer::open_next_volume()
{
    std::size_t index = volumes_.size();
    // The disk number is a signed 16-bit field of the header. fail() is not used, as errno says
    // nothing here.
    if (index + 1 > static_cast<std::size_t>(INT16_MAX)) {
        error_ = "the set would need more than 32767 volumes";
        failed_ = true;
        return false;
    }
    if (!make_directory(disk_directory(options_.out_dir, static_cast<int>(index + 1))))
        return false;
    // Recorded before the file is created, so the destructor also removes one that was only partly
    // written.
    volumes_.push_back(volume_path(index));
    std::string path = partial_path(index);
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        return fail("cannot create", path);
    unsigned char header[VOLUME_HEADER_SIZE];
    // Written as not the last volume, since that is not yet known; close_volume() goes back to set
    // the mark and the slice CRC.
    pack_volume_header(header, ARCHIVE_FORMAT_VERSION, static_cast<std::int16_t>(index + 1), false,
                       options_.set_name.c_str(), options_.checksums);
    slice_crc_ = 0;
    if (std::fwrite(header, 1, sizeof header, file_) != sizeof header)
        return fail("cannot write", path);
    std::uint64_t size = index == 0 ? options_.first_volume_size : options_.volume_size;
    // The size must be larger than the header: the subtraction is unsigned and would wrap, and a
    // room of 0 would take no stream bytes.
    room_ = size - VOLUME_HEADER_SIZE;
    return true;
}

// Seeking back into the header is harmless at this point, because no stream bytes follow in this
// file.
bool volume_writer::close_volume(bool last)
{
    std::string path = partial_path(volumes_.size() - 1);
    if (last) {
        unsigned char flag = 'Y';
        if (std::fseek(file_, VH_LAST_VOLUME, SEEK_SET) != 0 || std::fwrite(&flag, 1, 1, file_) != 1)
            return fail("cannot write", path);
    }
    if (options_.checksums) {
        unsigned char crc[4];
        put_le32(crc, slice_crc_);
        if (std::fseek(file_, VH_SLICE_CRC, SEEK_SET) != 0 || std::fwrite(crc, 1, sizeof crc, file_) != sizeof crc)
            return fail("cannot write", path);
    }
    int rc = std::fclose(file_);
    // Cleared before the result is tested, or fail() would close the same file twice.
    file_ = nullptr;
    if (rc != 0)
        return fail("cannot write", path);
    return true;
}

bool volume_writer::write(const void *data, std::size_t size)
{
    if (failed_ || finished_)
        return false;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (size > 0) {
        // A volume is opened only for bytes that go into it, so that a
        // stream ending on a volume's last byte leaves no empty volume.
        if (file_ && room_ == 0 && !close_volume(false))
            return false;
        if (!file_ && !open_next_volume())
            return false;
        // With room for 100 bytes left and 250 to write, 100 go here; the next turn closes this
        // volume and puts 150 into a new one.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, room_));
        if (std::fwrite(p, 1, n, file_) != n)
            return fail("cannot write", partial_path(volumes_.size() - 1));
        // Covers stream bytes only; the header is not part of the sum.
        if (options_.checksums)
            slice_crc_ = crc32_update(slice_crc_, p, n);
        room_ -= n;
        stream_bytes_ += n;
        p += n;
        size -= n;
    }
    return true;
}

bool volume_writer::finish()
{
    if (failed_ || finished_)
        return false;
    // Only a stream without bytes has no open file here, since write() leaves even a full volume
    // open. That is why the last mark can still be set.
    if (!file_ && !open_next_volume())
        return false;
    if (!close_volume(true))
        return false;
    finished_ = true;
    return true;
}

bool volume_writer::commit()
{
    if (!finished_ || failed_ || committed_)
        return false;
    for (std::size_t i = 0; i < volumes_.size(); i++) {
        // rename() replaces an existing file of the final name.
        if (std::rename(partial_path(i).c_str(), volumes_[i].c_str()) != 0) {
            fail("cannot rename", partial_path(i));
            // What is already renamed stays: an earlier set was replaced
            // by it, and the rest of the new set is gone.
            for (std::size_t j = i; j < volumes_.size(); j++)
                unlink(partial_path(j).c_str());
            // Keeps the destructor from removing the directories that hold the renamed volumes.
            committed_ = true;
            return false;
        }
    }
    committed_ = true;
    return true;
}

bool volume_writer::recut(std::uint64_t first_volume_size)
{
    if (!finished_ || failed_ || committed_)
        return false;
    std::vector<std::string> old;
    for (std::size_t i = 0; i < volumes_.size(); i++) {
        std::string from = partial_path(i);
        // Moved aside because write() creates files under the same partial names. Until the copy
        // is done both cuts exist, so the disk needs room for the stream twice.
        if (std::rename(from.c_str(), (from + ".old").c_str()) != 0)
            return fail("cannot rename", from);
        old.push_back(from + ".old");
    }
    std::size_t before = volumes_.size();
    volumes_.clear();
    // write() refuses a finished stream, so its state is put back to the start; stream_bytes_ is
    // counted anew.
    finished_ = false;
    stream_bytes_ = 0;
    options_.first_volume_size = first_volume_size;
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (const std::string &path : old) {
        std::FILE *f = std::fopen(path.c_str(), "rb");
        // The old headers are skipped and new ones made, since the cuts, and with them the slice
        // CRCs and the last mark, may fall elsewhere.
        if (!f || std::fseek(f, static_cast<long>(VOLUME_HEADER_SIZE), SEEK_SET) != 0) {
            if (f)
                std::fclose(f);
            ok = fail("cannot read", path);
            break;
        }
        std::size_t n;
        while (ok && (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
            ok = write(buffer.data(), n);
        if (ok && std::ferror(f))
            ok = fail("cannot read", path);
        std::fclose(f);
        if (!ok)
            break;
    }
    for (const std::string &path : old)
        unlink(path.c_str());
    if (!ok || !finish())
        return false;
    // The directories of disks the set no longer has, made by this run.
    for (std::size_t i = volumes_.size(); i < before; i++) {
        std::string dir = disk_directory(options_.out_dir, static_cast<int>(i + 1));
        auto made = std::find(made_dirs_.begin(), made_dirs_.end(), dir);
        // Only an empty directory made by this writer goes. If 3 volumes became 2, i is 2 and
        // DISK3 is removed, then forgotten so that the destructor does not try it again.
        if (made != made_dirs_.end() && rmdir(dir.c_str()) == 0)
            made_dirs_.erase(made);
    }
    return true;
}
