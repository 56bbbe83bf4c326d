// Judging and mending input files before the decoder sees them.
#include "codec/input_guards.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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
    // A height of INT_MIN the decoder negates, which is undefined; one more
    // it refuses as too large at the same point, after every check before.
    if (le32(file, size, 14) != os2_header && le32(file, size, 22) == 0x80000000u)
        put_le32(file + 22, 0x80000001u);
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

namespace {

// stb lists a table's code lengths in an array of 257, followed by the first
// code past each length's codes. A longer list runs on over those, and the
// 1-bit one, written before any longer code is counted, leaves a 0 at this
// index: stb's check ends there, whatever follows.
constexpr std::size_t stb_checked_codes = 264;

// stb's check of a table's 16 code counts over its first `codes` codes: the
// canonical codes of each length, numbered on from the shorter ones, must
// fit in that many bits.
bool code_lengths_fit(const unsigned char *counts, std::size_t codes) noexcept {
    std::uint32_t code = 0;
    for (unsigned length = 1; length <= 16; ++length) {
        const std::size_t here = std::min<std::size_t>(counts[length - 1], codes);
        codes -= here;
        code += static_cast<std::uint32_t>(here);
        if (here != 0 && code - 1 >= (1u << length)) return false;
        code <<= 1;
    }
    return true;
}

}  // namespace

// Walks the JPEG markers the decoder will meet, the way it meets them.
const char *jpeg_tables_refusal(const unsigned char *d, std::size_t size) noexcept {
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
            // the decoder reads each table's 16 counts even past that length,
            // and stops at the first table it refuses: a bad class or slot,
            // or code lengths that do not fit. It checks the lengths before
            // it copies the codes, so for a long table that fails the check
            // its own reason is the one to give.
            long left = static_cast<long>(length) - 2;
            std::size_t p = i + 2;
            while (left > 0) {
                const unsigned char kind = byte_at(d, size, p);
                if (kind >> 4 > 1 || (kind & 15) > 3) return nullptr;
                unsigned char counts[16];
                std::size_t codes = 0;
                for (std::size_t k = 0; k < 16; ++k) codes += counts[k] = byte_at(d, size, p + 1 + k);
                const bool lengths_fit = code_lengths_fit(counts, std::min(codes, stb_checked_codes));
                if (codes > 256) return lengths_fit ? "bad DHT header" : "bad code lengths";
                if (!lengths_fit) return nullptr;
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
    return nullptr;
}

namespace {

std::uint32_t be32(const unsigned char *d, std::size_t size, std::size_t at) noexcept {
    return std::uint32_t{byte_at(d, size, at)} << 24 | std::uint32_t{byte_at(d, size, at + 1)} << 16 |
           std::uint32_t{byte_at(d, size, at + 2)} << 8 | byte_at(d, size, at + 3);
}

void put_be32(unsigned char *to, std::uint32_t v) noexcept {
    for (int k = 0; k < 4; ++k) to[k] = static_cast<unsigned char>(v >> (24 - 8 * k));
}

constexpr std::uint32_t chunk_type(const char (&name)[5]) noexcept {
    return std::uint32_t(name[0]) << 24 | std::uint32_t(name[1]) << 16 | std::uint32_t(name[2]) << 8 |
           std::uint32_t(name[3]);
}

constexpr unsigned char png_signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// The decoder's limit on a side, its default.
constexpr std::uint32_t max_png_side = std::uint32_t{1} << 24;

// What the decoder holds when its walk over the chunks ends.
struct png_walk {
    const char *refusal = nullptr;  // its reason, for a file refused by this guard
    bool decodes = false;           // it reached IEND with image data, and goes on to decode
    bool iphone = false;            // a CgBI chunk: the data has no zlib header
    unsigned char header[13] = {};
    bool paletted = false;
    unsigned depth = 0;
    std::uint32_t entries_set = 0;        // palette entries some PLTE set
    unsigned char palette[256 * 4] = {};  // as the decoder holds them, the rest zero
    std::uint32_t data_bytes = 0;         // of all IDAT chunks together
};

// Walks the chunks as the decoder does, check for check, to where it fails
// or decodes; copies the IDAT bytes to `data`, if given. Past the end of the
// file every byte reads 0, as the decoder reads it; the position may run on
// past the end, where the decoder stops at it, which reads the same.
png_walk walk_png(const unsigned char *d, std::size_t size, unsigned char *data) noexcept {
    png_walk w;
    for (std::size_t i = 0; i < sizeof png_signature; ++i)
        if (byte_at(d, size, i) != png_signature[i]) return w;
    bool first = true;
    std::uint32_t components = 0, entries = 0;
    std::size_t at = sizeof png_signature;
    for (;;) {
        const std::uint32_t length = be32(d, size, at), type = be32(d, size, at + 4);
        at += 8;
        // A length past INT_MAX is negative to the decoder, and skips to the end.
        const std::size_t skipped = static_cast<std::int32_t>(length) < 0 ? std::max(at, size) : at + length;
        if (first && type != chunk_type("CgBI") && type != chunk_type("IHDR")) return w;
        switch (type) {
        case chunk_type("CgBI"):
            w.iphone = true;
            at = skipped;
            break;
        case chunk_type("IHDR"): {
            if (!first || length != 13) return w;
            first = false;
            for (std::size_t i = 0; i < sizeof w.header; ++i) w.header[i] = byte_at(d, size, at + i);
            const std::uint32_t width = be32(w.header, 13, 0), height = be32(w.header, 13, 4);
            const unsigned depth = w.header[8], colour = w.header[9];
            if (width > max_png_side || height > max_png_side) return w;
            if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16) return w;
            if (colour > 6 || (colour == 3 && depth == 16) || (colour != 3 && (colour & 1))) return w;
            if (w.header[10] != 0 || w.header[11] != 0 || w.header[12] > 1) return w;
            if (width == 0 || height == 0) return w;
            w.paletted = colour == 3;
            w.depth = depth;
            components = w.paletted ? 1 : (colour & 2 ? 3 : 1) + (colour & 4 ? 1 : 0);
            if ((std::uint32_t{1} << 30) / width / (w.paletted ? 4 : components) < height) return w;
            at += length;
            break;
        }
        case chunk_type("PLTE"):
            if (length > 256 * 3 || length % 3 != 0) return w;
            entries = length / 3;
            for (std::uint32_t i = 0; i < entries; ++i) {
                for (std::uint32_t k = 0; k < 3; ++k) w.palette[i * 4 + k] = byte_at(d, size, at + i * 3 + k);
                w.palette[i * 4 + 3] = 255;
            }
            w.entries_set = std::max(w.entries_set, entries);
            at += length;
            break;
        case chunk_type("tRNS"):
            if (w.data_bytes != 0) return w;  // after IDAT
            if (w.paletted) {
                if (entries == 0 || length > entries) return w;
                for (std::uint32_t i = 0; i < length; ++i) w.palette[i * 4 + 3] = byte_at(d, size, at + i);
            } else if ((components & 1) == 0 || length != components * 2) {
                return w;
            }
            at += length;
            break;
        case chunk_type("IDAT"):
            if (w.paletted && entries == 0) return w;
            // The decoder fails on a total past INT_MAX, giving no reason.
            if (static_cast<std::int32_t>(w.data_bytes + length) < static_cast<std::int32_t>(w.data_bytes))
                return w;
            // The chunk's type was read within the file, so `at` is too.
            if (length > size - at) {
                w.refusal = "outofdata";
                return w;
            }
            if (data) std::memcpy(data + w.data_bytes, d + at, length);
            w.data_bytes += length;
            at += length;
            break;
        case chunk_type("IEND"):
            w.decodes = w.data_bytes != 0;
            return w;
        default:
            if ((type & (std::uint32_t{1} << 29)) == 0) return w;  // critical, and not known
            at = skipped;
            break;
        }
        at += 4;  // the CRC, which the decoder does not check
    }
}

}  // namespace

input_view mend_png(const unsigned char *file, std::size_t size, byte_buffer &grown,
                    const char *&refusal) noexcept {
    const input_view unchanged{file, size};
    refusal = nullptr;
    const png_walk w = walk_png(file, size, nullptr);
    if (w.refusal) {
        refusal = w.refusal;
        return unchanged;
    }
    if (!w.decodes || !w.paletted || w.entries_set >= (std::uint32_t{1} << w.depth)) return unchanged;

    // The same file boiled down to what the decoder uses: the header, the
    // full palette with the alpha of every entry in a tRNS chunk, and all
    // the image data in one IDAT. The decoder is asked for four channels, so
    // that the tRNS added changes no pixel.
    constexpr std::size_t chunk_overhead = 12, palette_chunks = 2 * chunk_overhead + 256 * 3 + 256;
    const std::size_t total = sizeof png_signature + chunk_overhead + sizeof w.header +
                              (w.iphone ? chunk_overhead : 0) + palette_chunks + chunk_overhead + w.data_bytes +
                              chunk_overhead;
    grown.reset(static_cast<unsigned char *>(std::malloc(total)));
    if (!grown) return {nullptr, 0};
    unsigned char *out = grown.get();
    std::size_t n = 0;
    const auto chunk = [&](const char (&type)[5], std::uint32_t length) {
        put_be32(out + n, length);
        std::memcpy(out + n + 4, type, 4);
        n += 8;
    };
    const auto end_chunk = [&] {
        put_be32(out + n, 0);  // a CRC, unchecked
        n += 4;
    };
    std::memcpy(out, png_signature, sizeof png_signature);
    n = sizeof png_signature;
    chunk("IHDR", sizeof w.header);
    std::memcpy(out + n, w.header, sizeof w.header);
    n += sizeof w.header;
    end_chunk();
    if (w.iphone) {
        chunk("CgBI", 0);
        end_chunk();
    }
    chunk("PLTE", 256 * 3);
    for (std::size_t i = 0; i < 256; ++i)
        for (std::size_t k = 0; k < 3; ++k) out[n++] = w.palette[i * 4 + k];
    end_chunk();
    chunk("tRNS", 256);
    for (std::size_t i = 0; i < 256; ++i) out[n++] = w.palette[i * 4 + 3];
    end_chunk();
    chunk("IDAT", w.data_bytes);
    walk_png(file, size, out + n);
    n += w.data_bytes;
    end_chunk();
    chunk("IEND", 0);
    end_chunk();
    return {out, n};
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
