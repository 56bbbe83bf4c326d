/*
 * Turns a fuzzer's raw bytes into arguments and files for the library's calls, then judges what
 * the calls leave behind. split_input cuts the bytes into images and option bytes, the *_from
 * functions map option bytes to ordinary or extreme arguments, and claimed_extent with affordable
 * weeds out costly inputs from their headers alone. run_files puts the images into a per-process
 * scratch folder and picks an output path. call_succeeded and outcome_of read the library's last
 * message, so they belong right after the call they judge. expect_output and expect_same_outcome
 * then check the files, and a failed check ends in broken.
 */
#include "fuzz_support.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "codec/codec.hpp"
#include "tavrel.h"

// The outputs are decoded by the harness's own copy of stb, beside the
// library: they are files the library wrote, never hostile input, so they
// need none of the library's guards.
#include <stb/stb_image.h>

namespace tavrel_fuzz {

// Does not return: std::abort gives the fuzzer its crash, and callers rely on that, using a
// pointer or an index straight after the check that calls this. Since abort runs no destructors,
// the scratch folder and its files stay behind for inspection.
void broken(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("tavrel fuzz: broken promise: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

namespace {

// Files and folders go through the C library alone, no streams or paths of
// the compiled C++ library: under MemorySanitizer every byte those write
// would read as never written, since only the C library's calls are
// intercepted.
struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
struct folder_closer {
    void operator()(DIR *d) const { closedir(d); }
};

// The names a folder holds, sorted, without "." and "..".
std::vector<std::string> names_in(const std::string &path) {
    // A folder that cannot be opened gives an empty list, the same as an empty folder.
    std::vector<std::string> names;
    if (const std::unique_ptr<DIR, folder_closer> d{opendir(path.c_str())}) {
        while (const dirent *entry = readdir(d.get()))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
    }
    // readdir promises no order; sorting lets expect_same_outcome compare two folders index by
    // index.
    std::sort(names.begin(), names.end());
    return names;
}

// The process's folder: in memory where the machine has one, since every
// run writes and removes a few files.
class scratch_folder {
public:
    scratch_folder() {
        for (const char *base : {"/dev/shm", "/tmp"}) {
            std::string name = std::string(base) + "/tavrel-fuzz-XXXXXX";
            // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
            // name holds the real path afterwards. If the first base is missing or not writable,
            // the next is tried.
            if (mkdtemp(name.data())) {
                root_ = name;
                return;
            }
        }
        std::perror("tavrel fuzz: cannot make a scratch folder");
        std::abort();
    }
    // It holds files, and the runs' subfolders, which hold files only.
    ~scratch_folder() {
        // rmdir takes only empty folders, so each subfolder is emptied and removed before the
        // root, whose remaining entries can then all be unlinked.
        for (const std::string &sub : subfolders_) {
            for (const std::string &name : names_in(path(sub))) unlink(path(sub + "/" + name).c_str());
            rmdir(path(sub).c_str());
        }
        for (const std::string &name : names_in(root_)) unlink(path(name).c_str());
        rmdir(root_.c_str());
    }
    std::string path(const std::string &name) const { return root_ + "/" + name; }
    // The path of a subfolder, made on first use.
    std::string subfolder(const std::string &name) {
        const std::string at = path(name);
        // Each name is recorded once, so mkdir runs only on first use, and the destructor finds
        // every subfolder through this list.
        if (std::find(subfolders_.begin(), subfolders_.end(), name) == subfolders_.end()) {
            // A folder that already exists is accepted and still recorded below, so that it is
            // cleared at the end too.
            if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
                std::perror("tavrel fuzz: cannot make a subfolder");
                std::abort();
            }
            subfolders_.push_back(name);
        }
        return at;
    }

private:
    std::string root_;
    std::vector<std::string> subfolders_;
};

scratch_folder &folder() {
    // Made on the first call and shared by all runs of the process; as a function-local static it
    // is destroyed, and the folder removed, at a normal exit.
    static scratch_folder the_folder;
    return the_folder;
}

// False means the file could not be opened or a read failed. In the second case bytes may hold a
// part of it, so callers must check the result before using them.
bool read_file(const std::string &path, std::string &bytes) {
    const std::unique_ptr<std::FILE, file_closer> in(std::fopen(path.c_str(), "rb"));
    if (!in) return false;
    bytes.clear();
    char chunk[64 * 1024];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, in.get())) bytes.append(chunk, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    return !std::ferror(in.get());
}

const char *name_of(kind k) {
    switch (k) {
        case kind::jpeg: return "JPEG";
        case kind::png: return "PNG";
        case kind::bmp: return "BMP";
        default: return "no known format";
    }
}

}  // namespace

// The options are the last option_count bytes, the body before them the files. The files are views
// into data, which must therefore outlive in. There is at least one file, perhaps empty, so taking
// an index modulo files.size() is well defined.
bool split_input(const std::uint8_t *data, std::size_t size, std::size_t option_count, input &in) {
    if (size < option_count) return false;
    const std::string_view body(reinterpret_cast<const char *>(data), size - option_count);
    in.options = data + body.size();
    in.files.clear();
    std::size_t start = 0;
    // Stops one short of max_files: the push after the loop adds the last file, which takes the
    // whole rest, including any separators still in it.
    while (in.files.size() + 1 < max_files) {
        const std::size_t at = body.find(separator, start);
        if (at == std::string_view::npos) break;
        in.files.push_back(body.substr(start, at - start));
        start = at + separator.size();
    }
    in.files.push_back(body.substr(start));
    return true;
}

// Bytes 0 to 250 spread evenly over 0 to 1, both ends included (125 gives 0.5); the five above
// give NaN, the infinities and finite values outside that range.
float unit_from(std::uint8_t b) {
    switch (b) {
        case 251: return std::numeric_limits<float>::quiet_NaN();
        case 252: return -1.0f;
        case 253: return 2.0f;
        case 254: return -std::numeric_limits<float>::infinity();
        case 255: return std::numeric_limits<float>::infinity();
        default: return static_cast<float>(b) / 250.0f;
    }
}

// The byte read as signed, so 0xFF is -1. The two ends of that range, 127 and -128, stand for the
// extremes of int instead, which leaves -127 to 126 as ordinary offsets.
int offset_from(std::uint8_t b) {
    switch (b) {
        case 0x7F: return INT_MAX;
        case 0x80: return INT_MIN;
        default: return static_cast<signed char>(b);
    }
}

// 1 to 8 by the remainder (7 gives 8, 8 gives 1 again), with 255 kept for the empty list.
int count_from(std::uint8_t b) { return b == 255 ? 0 : 1 + b % 8; }

// 1 to 8 columns, besides 0 and INT_MAX; sums with the latter need 64 bits.
int columns_from(std::uint8_t b) {
    switch (b) {
        case 254: return 0;
        case 255: return INT_MAX;
        default: return 1 + b % 8;
    }
}

// Sides of 1 to 64 pixels (63 gives 64, 64 gives 1 again), besides 0 and INT_MAX.
int cell_size_from(std::uint8_t b) {
    switch (b) {
        case 254: return 0;
        case 255: return INT_MAX;
        default: return 1 + b % 64;
    }
}

// The low bit picks one of the two ordinary values, 0 or 1; 254 and 255 give the neighbours just
// outside them.
int direction_from(std::uint8_t b) {
    switch (b) {
        case 254: return -1;
        case 255: return 2;
        default: return b & 1;
    }
}

// Goes by the leading bytes alone. For a PNG it looks at the first four, though it wants eight
// present; png_claim checks the full signature, so a file can be of kind png and still claim
// nothing.
kind kind_of(std::string_view d) {
    const auto at = [d](std::size_t i) { return static_cast<unsigned char>(d[i]); };
    if (d.size() < 2) return kind::none;
    if (at(0) == 0xFF) return at(1) == 0xD8 ? kind::jpeg : kind::none;
    if (d.size() >= 8 && at(0) == 0x89)
        return d.substr(1, 3) == "PNG" ? kind::png : kind::none;
    return d.substr(0, 2) == "BM" ? kind::bmp : kind::none;
}

namespace {

// 16384 pixels for an input, such as 128 x 128, and 65536 for a canvas, such as 256 x 256.
constexpr std::int64_t max_input_pixels = std::int64_t{1} << 14;
constexpr std::int64_t max_canvas_pixels = std::int64_t{1} << 16;
// The decoder refuses a longer side before it allocates anything.
constexpr std::int64_t decoder_side_limit = std::int64_t{1} << 24;

// Bytes [at, at + n), or fewer where the file ends first.
std::string_view slice(std::string_view d, std::size_t at, std::size_t n) {
    // substr throws when its start lies past the end, hence the test.
    return at < d.size() ? d.substr(at, n) : std::string_view();
}

// Reads past the end give 0, so the header readers below can take fields from a truncated file
// without bounds checks of their own.
std::uint32_t byte_at(std::string_view d, std::size_t i) {
    return i < d.size() ? static_cast<unsigned char>(d[i]) : 0;
}
std::uint32_t be16(std::string_view d, std::size_t i) { return byte_at(d, i) << 8 | byte_at(d, i + 1); }
std::uint32_t be32(std::string_view d, std::size_t i) { return be16(d, i) << 16 | be16(d, i + 2); }
std::uint32_t le16(std::string_view d, std::size_t i) { return byte_at(d, i + 1) << 8 | byte_at(d, i); }
std::uint32_t le32(std::string_view d, std::size_t i) { return le16(d, i + 2) << 16 | le16(d, i); }

// Markers as the decoder meets them before the frame: each known segment
// skipped by its length, stray bytes between segments passed over, the
// first of SOF0, SOF1 or SOF2 giving the size. Anything else it refuses.
extent jpeg_claim(std::string_view d) {
    // Begins after the two bytes kind_of has matched. Until the first marker is met, a stray byte
    // means refusal; afterwards it is skipped.
    std::size_t i = 2;
    bool first = true;
    while (i < d.size()) {
        if (byte_at(d, i) != 0xFF) {
            if (first) return {};
            ++i;
            continue;
        }
        first = false;
        while (i < d.size() && byte_at(d, i) == 0xFF) ++i;
        // From here i stands at the segment's length field. In a frame header the two length bytes
        // and one precision byte come before the height, then the width: hence i + 3 and i + 5.
        const std::uint32_t marker = byte_at(d, i++);
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2)
            return {be16(d, i + 5), be16(d, i + 3)};
        const bool known = marker == 0xC4 || marker == 0xDB || marker == 0xDD ||
                           (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
        const std::uint32_t length = be16(d, i);
        if (!known || length < 2) return {};
        // The length counts its own two bytes, so this lands just past the segment: with the
        // length field at 4 and a length of 16, the next marker is looked for at 20. A length
        // under 2 was refused above.
        i += length;
    }
    return {};
}

// The signature, any CgBI chunks, then IHDR, which must come first.
extent png_claim(std::string_view d) {
    if (slice(d, 0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return {};
    // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so the next one
    // starts 12 bytes plus the length further on. A length that leads past the end makes the
    // slices empty, which ends the loop and claims nothing.
    std::size_t i = 8;
    while (slice(d, i + 4, 4) == "CgBI") i += 12 + std::size_t{be32(d, i)};
    if (slice(d, i + 4, 4) != "IHDR") return {};
    return {be32(d, i + 8), be32(d, i + 12)};
}

// 16-bit sides under the oldest header, 32-bit ones under the rest; a
// negative height means rows stored top down.
extent bmp_claim(std::string_view d) {
    const std::uint32_t header = le32(d, 14);
    if (header == 12) return {le16(d, 18), le16(d, 20)};
    if (header != 40 && header != 56 && header != 108 && header != 124) return {};
    const auto height = static_cast<std::int32_t>(le32(d, 22));
    // Widened before the negation, since the lowest 32-bit value has no positive counterpart in 32
    // bits. The width is read unsigned, so a negative one shows as a huge side, which
    // claimed_extent turns into no claim.
    return {le32(d, 18), height < 0 ? -std::int64_t{height} : height};
}

}  // namespace

extent claimed_extent(std::string_view file) {
    extent e;
    switch (kind_of(file)) {
        case kind::jpeg: e = jpeg_claim(file); break;
        case kind::png: e = png_claim(file); break;
        case kind::bmp: e = bmp_claim(file); break;
        default: break;
    }
    // Also bounds the products: with sides up to 2^24, width times height stays within 2^48 and
    // cannot overflow in affordable.
    if (e.width > decoder_side_limit || e.height > decoder_side_limit) return {};
    return e;
}

bool affordable(const std::vector<extent> &inputs, std::int64_t canvas_width,
                std::int64_t canvas_height) {
    if (!TAVREL_FUZZ_BUDGETS) return true;
    for (const extent &e : inputs)
        if (e.width * e.height > max_input_pixels) return false;
    // A canvas side beyond int is let through, so that the library's answer to it is exercised;
    // expect_output aborts if such a call succeeds. Past this line the product of two int-sized
    // sides fits in 64 bits.
    if (canvas_width > INT_MAX || canvas_height > INT_MAX) return true;
    return canvas_width * canvas_height <= max_canvas_pixels;
}

// folder_ ends in a slash in both cases, so file names are appended directly. An empty string in
// images_ means not yet written, and a width of -1 in extents_ not yet decoded.
run_files::run_files(const input &in, const std::string &subfolder)
    : in_(in),
      folder_((subfolder.empty() ? folder().path("") : folder().subfolder(subfolder) + "/")),
      images_(in.files.size()),
      extents_(in.files.size(), extent{-1, -1}) {}

run_files::~run_files() {
    // Failures are ignored: output paths are listed before the call that may or may not create
    // them.
    for (const std::string &path : made_) unlink(path.c_str());
}

std::string run_files::write(const std::string &name, std::string_view bytes) {
    const std::string path = folder_ + name;
    std::unique_ptr<std::FILE, file_closer> out(std::fopen(path.c_str(), "wb"));
    const bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
    // The close flushes, so its result counts too.
    if (!out || std::fclose(out.release()) != 0 || !written)
        broken("the harness cannot write %s", path.c_str());
    // A path can be written more than once, as "probe" is for each file decoded, but is listed
    // once.
    if (std::find(made_.begin(), made_.end(), path) == made_.end()) made_.push_back(path);
    return path;
}

// Indices wrap round, so with two files, image 3 is file 1, and several arguments may share one
// path. Each file is written once and not restored if a call overwrites it.
const std::string &run_files::image(std::size_t k) {
    const std::size_t f = k % in_.files.size();
    if (images_[f].empty()) images_[f] = write("in" + std::to_string(f), in_.files[f]);
    return images_[f];
}

output run_files::output_for(std::uint8_t choice) {
    static const struct {
        const char *name;
        kind format;
    } named[] = {{"out.png", kind::png}, {"out.bmp", kind::bmp}, {"out.jpg", kind::jpeg},
                 {"out.JPEG", kind::jpeg}, {"out", kind::none}};
    output out;
    // One choice more than there are names: 0 to 4 pick from the table, 5 makes the first input
    // its own output, and 6 starts over.
    const std::size_t pick = choice % (std::size(named) + 1);
    if (pick == std::size(named)) {
        out.path = image(0);
        out.fresh = false;
        // The original bytes, against which call_succeeded checks that a failed call left the
        // input alone.
        out.before = in_.files[0];
        return out;
    }
    out.path = folder_ + named[pick].name;
    unlink(out.path.c_str());  // a crashed run before may have left it
    made_.push_back(out.path);
    out.format = named[pick].format;
    return out;
}

// Holds a call to its contract: 1 with an empty message, or 0 with a message and the output path
// as it was before, which means absent if fresh and unchanged otherwise.
bool call_succeeded(int result, const output &out) {
    const char *message = tavrel_last_error();
    if (!message) broken("tavrel_last_error() gave NULL");
    if (result == 1) {
        if (*message) broken("a success left the message \"%s\"", message);
        return true;
    }
    if (result != 0) broken("a call returned %d", result);
    if (!*message) broken("a failure left no message");
    // Only a write that fails part way may leave the output path changed.
    if (std::strstr(message, ": cannot write ")) return false;
    std::string now;
    const bool exists = read_file(out.path, now);
    if (out.fresh && exists) broken("a failure (\"%s\") left a file at %s", message, out.path.c_str());
    if (!out.fresh && (!exists || now != out.before))
        broken("a failure (\"%s\") changed the file at %s", message, out.path.c_str());
    return false;
}

outcome run_files::outcome_of(int result) const {
    outcome o;
    o.result = result;
    const char *message = tavrel_last_error();
    o.message = message ? message : "(NULL)";
    // Takes in everything the folder holds, inputs included, so a course that damages an input
    // shows. Call it before decoded_extent, whose "probe" file would otherwise be counted.
    for (const std::string &name : names_in(folder_)) {
        std::string bytes;
        if (!read_file(folder_ + name, bytes)) broken("the harness cannot read %s%s", folder_.c_str(), name.c_str());
        o.files.emplace_back(name, std::move(bytes));
    }
    return o;
}

void expect_same_outcome(const char *operation, const run_files &streamed_files, const outcome &streamed,
                         const run_files &whole_files, const outcome &whole) {
    if (streamed_files.folder_path() == whole_files.folder_path())
        broken("the two courses ran in one folder, %s", whole_files.folder_path().c_str());
    // Tolerated in this direction alone: the streamed course may succeed where the whole one runs
    // out of memory, but not the reverse.
    if (whole.result == 0 && whole.message == std::string(operation) + ": out of memory" && streamed.result == 1)
        return;
    // The streamed message as the whole course's folder would have it.
    std::string message = streamed.message;
    const std::string &from = streamed_files.folder_path(), &to = whole_files.folder_path();
    // The search resumes after the inserted path; if that path contained the old one, as a
    // subfolder's contains its parent's, resuming at the same place would never end.
    for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
        message.replace(at, from.size(), to);
    if (streamed.result != whole.result || message != whole.message)
        broken("the streamed course gave %d, \"%s\"; the whole course %d, \"%s\"", streamed.result,
               message.c_str(), whole.result, whole.message.c_str());
    const auto &s = streamed.files, &w = whole.files;
    for (std::size_t i = 0; i < std::max(s.size(), w.size()); ++i) {
        // The placeholder differs from the real name on the other side, so a folder with fewer
        // files aborts at the name check, before s[i] or w[i] is indexed out of range.
        const char *s_name = i < s.size() ? s[i].first.c_str() : "(none)";
        const char *w_name = i < w.size() ? w[i].first.c_str() : "(none)";
        if (std::strcmp(s_name, w_name) != 0)
            broken("after \"%s\" the streamed course's folder holds %s where the whole course's holds %s",
                   whole.message.c_str(), s_name, w_name);
        const std::string &sb = s[i].second, &wb = w[i].second;
        if (sb == wb) continue;
        std::size_t at = 0;
        while (at < sb.size() && at < wb.size() && sb[at] == wb[at]) ++at;
        broken("after \"%s\" %s differs from byte %zu on: the streamed course's is %zu bytes, the whole "
               "course's %zu",
               whole.message.c_str(), s_name, at, sb.size(), wb.size());
    }
}

extent run_files::decoded_extent(std::size_t k) {
    const std::size_t f = k % in_.files.size();
    // Decoded once per file and kept.
    if (extents_[f].width >= 0) return extents_[f];
    // The file at the input's path may have been written over by the call.
    const std::string path = write("probe", in_.files[f]);
    tavrel::internal::rgba_image image;
    tavrel::internal::image_format format{};
    if (!tavrel::internal::load_rgba(path.c_str(), image, format))
        broken("an input the call took no longer loads: %s", tavrel_last_error());
    return extents_[f] = {image.width, image.height};
}

void expect_output(const output &out, std::int64_t width, std::int64_t height,
                   std::string_view last_input) {
    // Checked before the file is read: no picture of such a size can be right, whatever the file
    // holds.
    if (width < 1 || height < 1 || width > INT_MAX || height > INT_MAX)
        broken("a call succeeded although its canvas is %" PRId64 " x %" PRId64, width, height);
    std::string file;
    if (!read_file(out.path, file)) broken("a success left no file at %s", out.path.c_str());
    // A path without a known extension takes the format of the last input, which the caller passes
    // in.
    const kind wanted = out.format == kind::none ? kind_of(last_input) : out.format;
    if (kind_of(file) != wanted)
        broken("%s holds %s, not %s", out.path.c_str(), name_of(kind_of(file)), name_of(wanted));
    int w = 0, h = 0, channels = 0;
    stbi_uc *pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(file.data()),
                                            static_cast<int>(file.size()), &w, &h, &channels, 4);
    if (!pixels) broken("%s does not decode: %s", out.path.c_str(), stbi_failure_reason());
    stbi_image_free(pixels);
    if (w != width || h != height)
        broken("%s is %d x %d, not %" PRId64 " x %" PRId64, out.path.c_str(), w, h, width, height);
}

}  // namespace tavrel_fuzz
