/*
 * Turns a list of scanned entries into one continuous archive stream passed to a volume writer.
 * Entries are taken in order by a single member writer; a directory produces a header alone, while
 * a file is first compressed into the spool so that its length is known before its header is
 * written. After the header comes either the replayed spool or a second reading of the file
 * itself. The read buffer, the spool and the running CRC are shared between these steps, so one
 * file has to be finished before the next is begun. The first failure ends the run with its reason
 * in the caller's string, and what was already written and counted stays.
 */
#include "tools/set_builder.h"

#include "archive/archive_format.h"
#include "archive/checksum.h"
#include "lzw/lzw_encoder.h"
#include "platform/codepage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Upper bound of one read and of one piece replayed from the temporary file: 1,048,576 bytes.
constexpr std::size_t READ_CHUNK = 1 << 20;
// The limit itself still fits in memory: a spool of exactly 16,777,216 bytes stays there, and one
// byte more moves it to a file.
constexpr std::size_t SPOOL_MEMORY_LIMIT = 16 << 20;

// Compressed data waiting for its member header, which needs its length:
// in memory up to a limit, beyond it in an unlinked temporary file.
class spool {
public:
    ~spool()
    {
        if (file_)
            std::fclose(file_);
    }

    // Has to run before each file is compressed, or its data would follow the previous file's.
    // Closing the stream also frees the disk space, since the temporary file no longer has a name.
    void clear()
    {
        memory_.clear();
        size_ = 0;
        if (file_) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }

    bool append(const unsigned char *data, std::size_t n)
    {
        // The move happens before the new bytes are stored, which keeps them in order: with
        // 16,000,000 bytes held and 1,000,000 arriving, the held bytes go to the file first and
        // the new ones follow. From then on file_ is set and later data goes straight to the file
        // until clear.
        if (!file_ && memory_.size() + n > SPOOL_MEMORY_LIMIT) {
            if (!open_file())
                return false;
            if (std::fwrite(memory_.data(), 1, memory_.size(), file_) != memory_.size())
                return false;
            memory_.clear();
            memory_.shrink_to_fit();
        }
        if (file_) {
            if (std::fwrite(data, 1, n, file_) != n)
                return false;
        } else {
            memory_.append(reinterpret_cast<const char *>(data), n);
        }
        size_ += n;
        return true;
    }

    std::uint64_t size() const { return size_; }

    // Hands the spooled bytes to write in order; false when reading back
    // or write fails.
    template <class Write>
    bool replay(Write write, std::vector<unsigned char> &buffer)
    {
        // In memory the whole content goes out in one call, even when it is empty, and the buffer
        // is not used. The bytes come as const char here and as unsigned char below, so write has
        // to accept both.
        if (!file_)
            return write(memory_.data(), memory_.size());
        // A stream that was last written to must be flushed or repositioned before it may be read,
        // and reading has to begin at the first byte.
        if (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)
            return false;
        std::uint64_t left = size_;
        while (left > 0) {
            // The buffer must not be empty: n would be 0 and the loop would never get further.
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
            if (std::fread(buffer.data(), 1, n, file_) != n || !write(buffer.data(), n))
                return false;
            left -= n;
        }
        return true;
    }

    const std::string &error() const { return error_; }

private:
    bool open_file()
    {
        // A TMPDIR that is set but empty counts as unset.
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/arcset-XXXXXX";
        // mkstemp replaces the X characters in place, so it needs a writable, terminated copy of
        // the pattern.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        if (fd < 0) {
            error_ = "cannot create a temporary file in " + std::string(base && *base ? base : "/tmp") + ": " +
                     std::strerror(errno);
            return false;
        }
        // With the name removed at once, the open descriptor alone keeps the data, and the space
        // is released when it is closed, even if the program ends abnormally.
        unlink(name.data());
        file_ = fdopen(fd, "w+b");
        if (!file_) {
            // Until fdopen succeeds no stream owns the descriptor, so it is closed by hand.
            close(fd);
            error_ = std::string("cannot create a temporary file: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    std::string memory_;
    std::FILE *file_ = nullptr;
    // Counts the bytes in either place, so size is the same before and after the move to a file.
    std::uint64_t size_ = 0;
    std::string error_;
};

// Bytes done of the total and the current member, rewritten in place on
// a terminal.
class progress_meter {
public:
    progress_meter(bool enabled, std::uint64_t total) : enabled_(enabled), total_(total) {}
    ~progress_meter()
    {
        // Clears the line only if one was drawn, so that a message printed afterwards starts in an
        // empty line.
        if (enabled_ && shown_)
            std::fputs("\r\033[K", stderr);
    }

    void member(const std::string &name)
    {
        name_ = cp437_to_utf8(name);
        show();
    }

    void advance(std::uint64_t n)
    {
        done_ += n;
        // Redraws after at least 1 MiB of progress, so small files do not cause a terminal write
        // for each piece. A new member is shown at once by member.
        if (done_ - last_shown_ >= (1u << 20))
            show();
    }

private:
    void show()
    {
        if (!enabled_)
            return;
        last_shown_ = done_;
        shown_ = true;
        // A set of only directories and empty files has a total of 0; it is shown as 100 percent
        // instead of dividing by zero.
        unsigned percent = total_ ? static_cast<unsigned>(done_ * 100 / total_) : 100;
        std::string name = name_;
        // Keeps the end of a long name, within 40 bytes: of a 50-byte name the first 13 bytes give
        // way to the three dots.
        if (name.size() > 40)
            name = "..." + name.substr(name.size() - 37);
        std::fprintf(stderr, "\r\033[K%3u%%  %llu of %llu bytes  %s", percent, static_cast<unsigned long long>(done_),
                     static_cast<unsigned long long>(total_), name.c_str());
        std::fflush(stderr);
    }

    bool enabled_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    std::uint64_t last_shown_ = 0;
    bool shown_ = false;
    std::string name_;
};

// Writes one member at a time. It keeps references and pointers to the caller's options, writer,
// summary, progress meter and error string, so these must outlive it.
class member_stream_writer {
public:
    member_stream_writer(const member_options &options, volume_writer *writer, build_summary *summary,
                         progress_meter *progress, std::string *error)
        : options_(options), writer_(writer), summary_(summary), progress_(progress), error_(error),
          buffer_(READ_CHUNK)
    {
    }

    bool member(const source_entry &e)
    {
        progress_->member(e.member_name);
        member_fields f{};
        // The record starts out zeroed and at most one byte less than the field is copied, so a
        // terminator remains after the name.
        std::memcpy(f.name, e.member_name.data(), std::min(e.member_name.size(), sizeof f.name - 1));
        f.attributes = e.attributes;
        f.mode = e.mode;
        f.write_time = e.write_time;
        // A directory ends here with its lengths and CRC at zero, and neither data nor a trailer
        // follows its header.
        if (e.directory) {
            f.compressed_flag = 'N';
            summary_->directories++;
            return put_header(f);
        }
        return file(e, f);
    }

private:
    bool put_header(const member_fields &f)
    {
        unsigned char header[MEMBER_HEADER_SIZE];
        pack_member_header(header, f);
        return put(header, sizeof header);
    }

    bool put(const void *data, std::size_t n)
    {
        if (writer_->write(data, n))
            return true;
        *error_ = writer_->error();
        return false;
    }

    // The result is false in each case, so that a caller can set the reason and leave in one
    // statement.
    bool file_failed(const source_entry &e, const std::string &what)
    {
        *error_ = "'" + e.host_path + "': " + what;
        return false;
    }

    // Reads exactly n bytes or fails; a short read means the file shrank
    // since it was scanned.
    bool read_exactly(int fd, const source_entry &e, std::size_t n)
    {
        // read may deliver less than was asked for, so the pieces are collected until n bytes are
        // there. n must not be larger than the buffer, and an interrupted call is repeated.
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = read(fd, buffer_.data() + got, n - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return file_failed(e, std::string("cannot read: ") + std::strerror(errno));
            if (r == 0)
                return file_failed(e, "changed while the set was made (it is shorter than it was)");
            got += static_cast<std::size_t>(r);
        }
        return true;
    }

    // The header promises the scanned size, so a file that has grown must be refused. The probe
    // moves the file position by one byte if it finds anything; on success the position is
    // unchanged.
    bool at_end(int fd, const source_entry &e)
    {
        unsigned char probe;
        ssize_t r = read(fd, &probe, 1);
        if (r < 0)
            return file_failed(e, std::string("cannot read: ") + std::strerror(errno));
        if (r > 0)
            return file_failed(e, "changed while the set was made (it is longer than it was)");
        return true;
    }

    // The content CRC of the bytes read so far, when the set carries
    // checksums.
    void take_crc(std::size_t n)
    {
        // Without checksums both the CRC and its byte count stay 0, so the header gets a CRC of 0
        // and the comparison after storing a file compares 0 with 0.
        if (!options_.checksums)
            return;
        crc_ = crc32_update(crc_, buffer_.data(), n);
        crc_bytes_ += n;
    }

    // The CRC of the whole file, for a file that is stored: its header,
    // which carries the CRC, goes into the stream before its data.
    bool whole_file_crc(int fd, const source_entry &e)
    {
        // Starts again from the first byte, because an abandoned compression leaves the file
        // position and the CRC somewhere in the middle.
        if (lseek(fd, 0, SEEK_SET) != 0)
            return file_failed(e, std::string("cannot read: ") + std::strerror(errno));
        crc_ = 0;
        crc_bytes_ = 0;
        std::uint64_t left = e.size;
        while (left > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
            if (!read_exactly(fd, e, n))
                return false;
            take_crc(n);
            left -= n;
        }
        return true;
    }

    // Compresses the file into the spool.  Returns true with *smaller set
    // when the compressed form is smaller than the file.
    bool try_compress(int fd, const source_entry &e, bool *smaller)
    {
        *smaller = false;
        spool_.clear();
        // The encoder's output callback returns no result, so a failed append is remembered here
        // and looked at after each feed and after finish. Later output is then dropped.
        bool spool_failed = false;
        lzw_encoder_options eo;
        eo.max_bits = options_.bits;
        eo.block_mode = options_.block_mode;
        lzw_stream_encoder encoder(eo, [&](const unsigned char *data, std::size_t size) {
            if (!spool_failed && !spool_.append(data, size))
                spool_failed = true;
        });
        std::uint64_t left = e.size;
        while (left > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
            if (!read_exactly(fd, e, n))
                return false;
            // Progress is counted while compressing; counted_ remembers how much, so that storing
            // the same file afterwards does not count it again.
            progress_->advance(n);
            counted_ += n;
            take_crc(n);
            encoder.feed(buffer_.data(), n);
            left -= n;
            if (spool_failed)
                return file_failed(e, spool_.error().empty() ? "cannot write the temporary file" : spool_.error());
            // It can only grow from here: store the file as it is.
            if (spool_.size() >= e.size)
                return true;
        }
        if (!at_end(fd, e))
            return false;
        // The encoder may hand over its last bytes only now, so both the failure flag and the
        // final size have to be examined after this call.
        encoder.finish();
        if (spool_failed)
            return file_failed(e, spool_.error().empty() ? "cannot write the temporary file" : spool_.error());
        *smaller = spool_.size() < e.size;
        return true;
    }

    bool file(const source_entry &e, member_fields &f)
    {
        int fd = open(e.host_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return file_failed(e, std::string("cannot open: ") + std::strerror(errno));
        struct closer {
            int fd;
            ~closer() { close(fd); }
        } closer{fd};
        struct stat st;
        // Tests the opened descriptor and not the path, so the answer concerns the very file that
        // is read. The size must be the scanned one, on which the lengths and the progress total
        // rest.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size)
            return file_failed(e, "changed while the set was made");

        counted_ = 0;
        crc_ = 0;
        crc_bytes_ = 0;
        bool compressed = false;
        // An empty file cannot become smaller and goes straight to the stored form.
        if (!options_.store && e.size > 0 && !try_compress(fd, e, &compressed))
            return false;

        f.content_size = static_cast<std::int32_t>(e.size);
        summary_->files++;
        summary_->content_bytes += e.size;
        // Compression won only after reading the file to its end, so crc_ already covers the whole
        // content here.
        if (compressed) {
            f.content_crc = crc_;
            f.stored_length = static_cast<std::int32_t>(spool_.size());
            f.compressed_flag = 'Y';
            summary_->compressed++;
            summary_->stored_bytes += spool_.size();
            if (!put_header(f))
                return false;
            bool write_failed = false;
            // The replay can fail on either side. If put failed, it has already set the reason,
            // which must not be overwritten; otherwise the temporary file could not be read back.
            bool ok = spool_.replay(
                [&](const void *data, std::size_t n) {
                    if (!put(data, n)) {
                        write_failed = true;
                        return false;
                    }
                    return true;
                },
                buffer_);
            if (!ok)
                return write_failed ? false : file_failed(e, "cannot read back the temporary file");
        } else {
            // A complete compression pass has already produced the CRC. If a 3 MiB file was given
            // up after 2 MiB, crc_bytes_ is 2 MiB and the file is read again from the start; an
            // empty file matches with 0 bytes and needs no pass.
            if (options_.checksums && crc_bytes_ != e.size && !whole_file_crc(fd, e))
                return false;
            // Kept aside because crc_ is computed afresh while the data is written.
            const std::uint32_t header_crc = crc_;
            f.content_crc = header_crc;
            f.stored_length = static_cast<std::int32_t>(e.size);
            f.compressed_flag = 'N';
            summary_->stored_bytes += e.size;
            if (!put_header(f))
                return false;
            if (lseek(fd, 0, SEEK_SET) != 0)
                return file_failed(e, std::string("cannot read: ") + std::strerror(errno));
            crc_ = 0;
            std::uint64_t left = e.size;
            std::uint64_t position = 0;
            while (left > 0) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
                if (!read_exactly(fd, e, n) || !put(buffer_.data(), n))
                    return false;
                take_crc(n);
                position += n;
                // Advances only past what compression already counted: after 2 MiB of a 3 MiB
                // file, the first two pieces add nothing and the third adds 1 MiB.
                if (position > counted_) {
                    progress_->advance(position - counted_);
                    counted_ = position;
                }
                left -= n;
            }
            if (!at_end(fd, e))
                return false;
            // Read twice, once for the header and once for the stream: a
            // file rewritten in between in place, at the same size, would
            // go in with a CRC of other bytes.
            if (crc_ != header_crc)
                return file_failed(e, "changed while the set was made");
        }
        // Follows the data of a file in both forms, an empty file included.
        static const unsigned char trailer[MEMBER_TRAILER_SIZE] = {0, 0};
        return put(trailer, sizeof trailer);
    }

    const member_options &options_;
    volume_writer *writer_;
    build_summary *summary_;
    progress_meter *progress_;
    std::string *error_;
    // Used for reading files as well as for replaying the spool, which never overlap: the replay
    // starts when the file has been read.
    std::vector<unsigned char> buffer_;
    spool spool_;
    std::uint64_t counted_ = 0;  // bytes of the current file shown as done
    std::uint32_t crc_ = 0;        // of the current file's first crc_bytes_ bytes
    std::uint64_t crc_bytes_ = 0;
};

}  // namespace

bool write_members(const std::vector<source_entry> &entries, const member_options &options, volume_writer *writer,
                   build_summary *summary, std::string *error)
{
    std::uint64_t total = 0;
    for (const source_entry &e : entries)
        total += e.size;
    // The total is the sum of the scanned sizes. A file whose size changed is refused, so the
    // count of bytes done ends exactly at this total.
    progress_meter progress(options.progress, total);
    member_stream_writer w(options, writer, summary, &progress, error);
    for (const source_entry &e : entries)
        if (!w.member(e))
            return false;
    return true;
}
