#include "messages.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "headers.hpp"

namespace tavrel_cli {
namespace {

// The length of the printable character at the start of `text`: an ASCII
// byte from space to '~', or a well-formed UTF-8 sequence that is not a C1
// control; 0 for a control byte or a byte that does not begin a character.
std::size_t printable_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return lead >= 0x20 && lead != 0x7F ? 1 : 0;
    std::size_t length = 0;
    char32_t code = 0, least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F, least = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F, least = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07, least = 0x10000;
    else return 0;
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF, c1_control = code >= 0x80 && code <= 0x9F;
    if (code < least || code > 0x10FFFF || surrogate || c1_control) return 0;
    return length;
}

bool all_printable(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = printable_length(text.substr(i));
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// One byte that would not print, as a C string escape writes it.
std::string escaped_byte(unsigned char c) {
    switch (c) {
        case '\a': return "\\a";
        case '\b': return "\\b";
        case '\t': return "\\t";
        case '\n': return "\\n";
        case '\v': return "\\v";
        case '\f': return "\\f";
        case '\r': return "\\r";
        default: {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            return octal;
        }
    }
}

// Printable runs between single quotes, a quote in them as '\'', and the
// runs of other bytes as $'...'.
std::string shell_quoted(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        const bool printing = printable_length(name.substr(i)) > 0;
        out += printing ? "'" : "$'";
        while (i < name.size()) {
            const std::size_t n = printable_length(name.substr(i));
            if ((n > 0) != printing) break;
            if (!printing) {
                out += escaped_byte(static_cast<unsigned char>(name[i++]));
            } else {
                if (name[i] == '\'') out += "'\\''";
                else out.append(name.substr(i, n));
                i += n;
            }
        }
        out += '\'';
    }
    return out;
}

}  // namespace

std::string shown_name(std::string_view name) {
    return all_printable(name) ? std::string(name) : shell_quoted(name);
}

std::string quoted_name(std::string_view name) {
    if (!all_printable(name)) return shell_quoted(name);
    std::string quoted(1, '\'');
    quoted.append(name);
    quoted += '\'';
    return quoted;
}

std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = printable_length(text.substr(i));
        if (n == 0) out += escaped_byte(static_cast<unsigned char>(text[i++]));
        else out.append(text.substr(i, n)), i += n;
    }
    return out;
}

namespace {

constexpr const char *damaged = "the file ends early or is damaged";

// The decoder's reasons, as it gives them for JPEG, PNG and BMP files.
// Most say only that the data is not what its format allows, which a file
// cut short shows as well as a damaged one; a few name what the decoder
// does not support.
struct reason_words {
    const char *reason, *words;
};
constexpr reason_words reasons[] = {
    // JPEG: markers, tables and the coded data.
    {"expected marker", damaged},
    {"no SOI", damaged},
    {"no SOF", "the file ends before the picture begins, or is damaged"},
    {"bad huffman code", damaged},
    {"bad code lengths", damaged},
    {"can't merge dc and ac", damaged},
    {"bad DRI len", damaged},
    {"bad DQT type", damaged},
    {"bad DQT table", damaged},
    {"bad DHT header", damaged},
    {"bad COM len", damaged},
    {"bad APP len", damaged},
    {"bad SOS component count", damaged},
    {"bad SOS len", damaged},
    {"bad DC huff", damaged},
    {"bad AC huff", damaged},
    {"bad SOS", damaged},
    {"bad SOF len", damaged},
    {"bad component count", damaged},
    {"bad H", damaged},
    {"bad V", damaged},
    {"bad TQ", damaged},
    {"bad DNL len", damaged},
    {"bad DNL height", damaged},
    {"0 width", "the header gives the picture a width of 0: the file is damaged"},
    {"only 8-bit", "a JPEG of more than 8 bits a sample is not supported"},
    {"no header height", "a JPEG whose height comes after the picture (a DNL marker) is not supported"},
    // PNG: chunks, and the compressed rows.
    {"bad png sig", damaged},  // also what a JPEG or BMP the decoder gave up on is left with
    {"multiple IHDR", damaged},
    {"bad IHDR len", damaged},
    {"first not IHDR", damaged},
    {"1/2/4/8/16-bit only", damaged},
    {"bad ctype", damaged},
    {"bad comp method", damaged},
    {"bad filter method", damaged},
    {"bad interlace method", damaged},
    {"0-pixel image", "the header gives the picture no pixels: the file is damaged"},
    {"invalid PLTE", damaged},
    {"no PLTE", damaged},
    {"tRNS after IDAT", damaged},
    {"tRNS before PLTE", damaged},
    {"bad tRNS len", damaged},
    {"tRNS with alpha", damaged},
    {"no IDAT", "the file holds no picture data: it ends early or is damaged"},
    {"outofdata", damaged},
    {"not enough pixels", damaged},
    {"invalid filter", damaged},
    {"invalid width", damaged},
    {"bad zlib header", damaged},
    {"bad compression", damaged},
    {"no preset dict", damaged},
    {"zlib corrupt", damaged},
    {"read past buffer", damaged},
    {"bad sizes", damaged},
    {"bad codelengths", damaged},
    {"bad dist", damaged},
    {"output buffer limit", damaged},
    // BMP.
    {"not BMP", damaged},
    {"bad BMP", damaged},
    {"bad offset", damaged},
    {"invalid", damaged},
    {"unknown BMP", "this kind of BMP header is not supported"},
    {"BMP RLE", "a run-length compressed BMP is not supported"},
    {"BMP JPEG/PNG", "a BMP holding JPEG or PNG data is not supported"},
    {"bad bpp", "a BMP of this many bits a pixel is not supported, or the file is damaged"},
    {"bad masks", "a BMP with these colour masks is not supported, or the file is damaged"},
    // Any format.
    {"unknown image type", "its header is damaged or cut short"},
    {"unknown error", damaged},
    {"too large", "the picture is too large to decode, or its header is damaged"},
    {"outofmem", "there was not enough memory to decode it"},
};

// Why a JPEG's markers stop the decoder, from the kind of its frame.
std::optional<std::string> unknown_marker_words(const std::string &path) {
    const std::optional<jpeg_coding> coding = jpeg_coding_of(path);
    if (!coding) return std::nullopt;
    switch (*coding) {
        case jpeg_coding::arithmetic: return std::string("arithmetic-coded JPEG is not supported");
        case jpeg_coding::lossless: return std::string("lossless JPEG is not supported");
        case jpeg_coding::hierarchical: return std::string("hierarchical JPEG is not supported");
        case jpeg_coding::huffman:
        case jpeg_coding::other: break;
    }
    return std::string(damaged);
}

}  // namespace

std::optional<std::string> plain_decode_reason(std::string_view reason, const std::string &path) {
    if (reason == "unknown marker") {
        if (const auto words = unknown_marker_words(path)) return words;
        return "the file is damaged, or uses a kind of JPEG that is not supported";
    }
    for (const reason_words &r : reasons)
        if (reason == r.reason) return std::string(r.words);
    // A PNG chunk the decoder must know and does not: its four letters, or
    // fewer where a zero byte in the type cut them short, which no chunk has.
    if (reason.ends_with(" PNG chunk not known"))
        return std::string("the file is damaged, or holds a kind of PNG data that is not supported");
    if (!reason.empty() && reason.size() < 4) return std::string(damaged);
    return std::nullopt;
}

}  // namespace tavrel_cli
