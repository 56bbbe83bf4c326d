// Judging and mending input files before the decoder sees them.
#include "codec/input_guards.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavrel::internal {
namespace {

// The byte at `i`, or 0 past the end, as the decoder reads it.
unsigned char byte_at(const unsigned char *d, std::size_t size, std::size_t i) noexcept {
    return i < size ? d[i] : 0;
}

std::uint32_t le16(const unsigned char *d, std::size_t size, std::size_t at) noexcept {
    return std::uint32_t{byte_at(d, size, at)} | std::uint32_t{byte_at(d, size, at + 1)} << 8;
}

std::uint32_t le32(const unsigned char *d, std::size_t size, std::size_t at) noexcept {
    return le16(d, size, at) | le16(d, size, at + 2) << 16;
}

void put_le32(unsigned char *to, std::uint32_t v) noexcept {
    for (int k = 0; k < 4; ++k) to[k] = static_cast<unsigned char>(v >> (8 * k));
}

// BMP header sizes the decoder knows: OS/2 1.x, then Windows' INFO, the
// undocumented 56-byte one, V4 and V5.
constexpr std::uint32_t os2_header = 12;

bool known_header(std::uint32_t size) noexcept {
    return size == os2_header || size == 40 || size == 56 || size == 108 || size == 124;
}

constexpr std::size_t file_header = 14;
constexpr std::size_t max_palette = 256;
// The decoder works out an OS/2 palette's size as if its header were
// 24 bytes, 12 more than it is: a mended OS/2 file carries 12 bytes of
// padding after its palette to make the decoder's count the real one.
constexpr std::size_t os2_palette_slack = 12;
// The largest prefix a mend writes: file header, V5 header, full palette.
constexpr std::size_t max_prefix = file_header + 124 + max_palette * 4 + os2_palette_slack;

// The mended file is `prefix` followed by the file's bytes from `pixels` on,
// in place where the prefix fits before them.
input_view splice(unsigned char *file, std::size_t size, const unsigned char *prefix,
                  std::size_t prefix_size, std::size_t pixels, byte_buffer &grown) noexcept {
    if (prefix_size <= pixels) {
        unsigned char *start = file + pixels - prefix_size;
        std::memmove(start, prefix, prefix_size);
        return {start, size - pixels + prefix_size};
    }
    grown.reset(static_cast<unsigned char *>(std::malloc(prefix_size + (size - pixels))));
    if (!grown) return {nullptr, 0};
    std::memcpy(grown.get(), prefix, prefix_size);
    std::memcpy(grown.get() + prefix_size, file + pixels, size - pixels);
    return {grown.get(), prefix_size + (size - pixels)};
}

}  // namespace

input_view mend_bmp(unsigned char *file, std::size_t size, byte_buffer &grown) noexcept {
    const input_view unchanged{file, size};
    const std::uint32_t offset = le32(file, size, 10), header = le32(file, size, 14);
    // The decoder refuses these itself, before it reads any pixel.
    if (offset > 0x7FFFFFFF || !known_header(header)) return unchanged;
    const bool os2 = header == os2_header;
    const std::uint32_t bits = le16(file, size, os2 ? 24 : 28);
    const std::uint32_t compression = os2 ? 0 : le32(file, size, 30);
    const std::size_t head = file_header + header;

    const bool paletted = bits == 1 || bits == 4 || bits == 8;
    if (!paletted) {
        // Only files without a palette are held to an offset at the end of
        // their header: that is, for Windows headers, 16 bits and more, and
        // for OS/2, 24 bits and more. Masks read after a short header count
        // as part of it.
        if (os2 ? bits < 24 : bits < 16) return unchanged;
        const bool masks_after = (header == 40 || header == 56) && compression == 3 &&
                                 (bits == 16 || bits == 32);
        const std::size_t end = head + (masks_after ? 12 : 0);
        if (offset <= end || offset > size) return unchanged;
        // The header moves up to meet the pixels, over the gap.
        unsigned char *start = file + (offset - end);
        std::memmove(start, file, end);
        put_le32(start + 10, static_cast<std::uint32_t>(end));
        return {start, size - (offset - end)};
    }
    // The decoder reads the field as a signed int and refuses 1, 2 and 4 on:
    // a value past INT_MAX is negative there, and read as uncompressed.
    const bool uncompressed = compression == 0 || compression > 0x7FFFFFFF;
    if (!uncompressed) return unchanged;  // refused before the palette is read

    // The palette fills the room between the header and the pixels.
    const std::size_t entry = os2 ? 3 : 4, indexable = std::size_t{1} << bits;
    const std::int64_t room = std::int64_t{offset} - static_cast<std::int64_t>(head);
    const std::int64_t entries = room < 0 ? 0 : room / static_cast<std::int64_t>(entry);
    // Windows files the decoder counts right: a full palette, or one it
    // refuses as too long.
    if (!os2 && entries >= static_cast<std::int64_t>(indexable)) return unchanged;

    unsigned char prefix[max_prefix] = {};
    for (std::size_t i = 0; i < head; ++i) prefix[i] = byte_at(file, size, i);
    const std::size_t slack = os2 ? os2_palette_slack : 0;
    const std::size_t pixels = std::min<std::size_t>(offset, size);
    if (entries < 1 || entries > 256) {
        // A palette the decoder refuses, at the point where it refuses one:
        // more entries than it holds. Nothing after the header is read.
        put_le32(prefix + 10, static_cast<std::uint32_t>(head + (max_palette + 1) * entry + slack));
        return splice(file, size, prefix, head, size, grown);
    }
    const auto kept = static_cast<std::size_t>(entries);
    const std::size_t padded = std::max(kept, indexable);
    for (std::size_t i = 0; i < kept * entry; ++i) prefix[head + i] = byte_at(file, size, head + i);
    // The padding entries and the OS/2 slack are already zero.
    const std::size_t prefix_size = head + padded * entry + slack;
    put_le32(prefix + 10, static_cast<std::uint32_t>(prefix_size));
    return splice(file, size, prefix, prefix_size, pixels, grown);
}

// Walks the JPEG markers the decoder will meet, the way it meets them.
bool jpeg_tables_fit(const unsigned char *d, std::size_t size) noexcept {
    std::size_t i = 2;  // past the start-of-image marker
    while (i < size) {
        if (d[i] != 0xFF) {  // stray bytes are skipped
            ++i;
            continue;
        }
        while (i < size && d[i] == 0xFF) ++i;  // fill bytes
        if (i >= size) break;
        const unsigned char marker = d[i++];
        if (marker == 0xD9) break;  // end of image
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        const std::size_t length = std::size_t{byte_at(d, size, i)} << 8 | byte_at(d, size, i + 1);
        if (marker == 0xC4) {
            // Tables follow one another until the segment's length is spent;
            // the decoder reads each table's 16 counts even past that length.
            long left = static_cast<long>(length) - 2;
            std::size_t p = i + 2;
            while (left > 0) {
                std::size_t codes = 0;
                for (std::size_t k = 1; k <= 16; ++k) codes += byte_at(d, size, p + k);
                if (codes > 256) return false;
                p += 17 + codes;
                left -= static_cast<long>(17 + codes);
            }
            if (left != 0) break;  // the decoder refuses such a segment
        }
        if (length < 2) break;  // likewise
        i += length;
        if (marker == 0xDA) {
            // Entropy-coded data runs to the next marker that is neither a
            // stuffed 0xFF 0x00 nor a restart marker. Only 0xFF bytes can
            // start one, so the scan leaps from one to the next; the last
            // byte is never looked at.
            while (i + 1 < size) {
                const void *ff = std::memchr(d + i, 0xFF, size - 1 - i);
                if (!ff) {
                    i = size - 1;
                    break;
                }
                i = static_cast<std::size_t>(static_cast<const unsigned char *>(ff) - d);
                std::size_t j = i + 1;
                while (j < size && d[j] == 0xFF) ++j;
                if (j < size && d[j] != 0x00 && !(d[j] >= 0xD0 && d[j] <= 0xD7)) break;
                i = j + 1;
            }
        }
    }
    return true;
}

// The decoder widens a 16-bit PNG into a buffer of 8 bytes a pixel whose
// size it forms in 32 bits.
bool png16_fits(const unsigned char *d, std::size_t size) noexcept {
    if (size < 25 || std::memcmp(d + 12, "IHDR", 4) != 0 || d[24] != 16) return true;
    const auto be32 = [d](std::size_t at) {
        return std::uint64_t{d[at]} << 24 | std::uint64_t{d[at + 1]} << 16 |
               std::uint64_t{d[at + 2]} << 8 | d[at + 3];
    };
    return 8 * be32(16) * be32(20) < (std::uint64_t{1} << 32);
}


}  // namespace tavrel::internal
