/*
 * Builds archive sets in memory as byte strings, then saves them to disk. Member descriptions are
 * turned into one continuous stream of headers, data and trailers, and that stream is cut into
 * slices that each get a volume header. Cuts take no account of member boundaries, so a header or
 * a file's data may span two volumes. Overrides in a member replace the computed values unchecked,
 * which lets a stream contradict itself on purpose.
 */
#include "tools/set_writer.h"

#include "archive/checksum.h"
#include "lzw/lzw_encoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

set_member file_member(const std::string &name, const std::string &content, bool compress, std::uint16_t attributes)
{
    set_member m;
    m.name = name;
    m.content = content;
    m.compress = compress;
    m.attributes = attributes;
    return m;
}

set_member directory_member(const std::string &name, std::uint16_t attributes)
{
    set_member m;
    m.name = name;
    m.directory = true;
    m.attributes = attributes;
    return m;
}

std::string build_member_stream(const std::vector<set_member> &members, bool checksums)
{
    std::string stream;
    for (const set_member &m : members) {
        std::string data;
        if (!m.directory) {
            // Stored data wins over compress, so content is then not encoded but still supplies
            // the default size and CRC.
            if (m.stored_data) {
                data = *m.stored_data;
            } else if (m.compress) {
                lzw_encoder_options options;
                options.max_bits = m.bits;
                std::vector<unsigned char> z =
                    lzw_encode(reinterpret_cast<const unsigned char *>(m.content.data()), m.content.size(), options);
                data.assign(z.begin(), z.end());
            } else {
                data = m.content;
            }
        }

        member_fields f{};
        // The fields start zeroed, so the strncpy branch, which leaves the last byte alone, always
        // ends in a terminator; a raw name may fill the field without one.
        if (m.raw_name)
            std::memcpy(f.name, m.raw_name->data(), std::min(m.raw_name->size(), sizeof f.name));
        else
            std::strncpy(f.name, m.name.c_str(), sizeof f.name - 1);
        f.attributes = m.attributes;
        f.mode = m.directory ? MEMBER_MODE_DIRECTORY | 0755 : 0100644;
        f.content_size = m.content_size.value_or(static_cast<std::int32_t>(m.content.size()));
        f.write_time = m.write_time;
        // Counts the data alone, not the trailer that follows it.
        f.stored_length = m.stored_length.value_or(static_cast<std::int32_t>(data.size()));
        f.compressed_flag = m.compressed_flag.value_or(m.compress ? 'Y' : 'N');
        if (checksums && !m.directory)
            f.content_crc = m.content_crc.value_or(
                crc32_update(0, reinterpret_cast<const unsigned char *>(m.content.data()), m.content.size()));

        unsigned char header[MEMBER_HEADER_SIZE];
        pack_member_header(header, f);
        stream.append(reinterpret_cast<const char *>(header), sizeof header);
        if (!m.directory) {
            stream += data;
            stream += m.trailer;
        }
    }
    return stream;
}

std::vector<std::string> cut_volumes(const std::string &stream, const std::vector<std::size_t> &cuts,
                                     const volume_options &options)
{
    std::vector<std::string> volumes;
    std::size_t start = 0;
    // Runs once more than there are cuts: cuts 30000 and 60000 in a 70000-byte stream give slices
    // of 30000, 30000 and 10000 bytes. Offsets must ascend and stay within the stream, or end -
    // start wraps around.
    for (std::size_t i = 0; i <= cuts.size(); i++) {
        std::size_t end = i < cuts.size() ? cuts[i] : stream.size();
        unsigned char header[VOLUME_HEADER_SIZE];
        pack_volume_header(header, options.format_version, static_cast<std::int16_t>(options.first_disk + i),
                           i == cuts.size(), options.set_name, options.checksums);
        // Covers the slice only, so filling it in after packing doesn't affect its own value.
        if (options.checksums)
            put_le32(header + VH_SLICE_CRC,
                     crc32_update(0, reinterpret_cast<const unsigned char *>(stream.data()) + start, end - start));
        std::string volume(reinterpret_cast<const char *>(header), sizeof header);
        volume.append(stream, start, end - start);
        volumes.push_back(std::move(volume));
        start = end;
    }
    return volumes;
}

bool write_host_file(const std::string &path, const std::string &bytes)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing comes first so that the file is closed even after a short write; buffered bytes may
    // also fail only here.
    return std::fclose(f) == 0 && ok;
}
