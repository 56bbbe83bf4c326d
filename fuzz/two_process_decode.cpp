// Decodes every file given in two processes that differ in what lies on
// their heap and their stack and in where things are mapped, and checks
// that both get the same result: the same message, or the same pixels.
// A decode that reads memory it never wrote shows up as a difference,
// since that memory holds other garbage, and other addresses, in each.
//
//   two_process_decode [FILE|DIR]... [--corpus DIR...]
//
// Files and the files of folders are decoded as they are. A folder after
// --corpus holds fuzz inputs of the target it is named after (blend,
// overlay, concat, grid): each input is split as that target splits it,
// and every image file in it is decoded. Files of the same bytes are
// decoded once.
//
// Exit status: 0 when every file decodes alike and the two processes were
// shown to differ; 1 on any difference, a probe that died, or processes
// that did not differ; 77 when all agree but the machine leaves address
// randomisation off or ignores the heap filling, so that the difference
// of the processes could not be shown.
#include <malloc.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "fuzz_support.hpp"
#include "codec/codec.hpp"
#include "tavrel.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using namespace tavrel::internal;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

// What sets the two processes apart, besides the layout the kernel picks.
struct side {
    char name;
    unsigned heap_byte;           // MALLOC_PERTURB_, or the sanitizer's fill byte
    std::uint64_t stack_seed;     // the pattern left on the stack before each decode
    std::size_t padding;          // extra bytes of environment and arguments
    std::uintptr_t stack_top;     // where the stack of the decodes ends
};
// The kernel moves the main stack's top by up to 16 GiB, so the high bytes
// of a stack address take only a few values: a decode that leaks them gave
// the same pixels in two processes in 3 pairs of 20. The decodes
// therefore run on stacks of their own, whose tops lie 0x1111'1111'1000
// apart: any address in one differs from its counterpart in the other in
// every byte above the page offset, whatever the borrows.
constexpr side sides[2] = {{'A', 0x5A, 0x9E3779B97F4A7C15, 24, 0x4000'0000'0000},
                           {'B', 0xA5, 0xC2B2AE3D27D4EB4F, 5000, 0x2EEE'EEEE'F000}};
constexpr std::size_t decode_stack_bytes = std::size_t{8} << 20;

// A decode asks for about 10 KiB of stack; this covers it many times over,
// sanitizer frames included.
constexpr std::size_t stack_dirt_bytes = 512 * 1024;
// A bound on memory, so that a few header bytes that claim gigabytes are
// refused as out of memory in both processes rather than decoded: the whole
// address space without the sanitizer, which reserves terabytes of it, and
// each allocation under it, as scripts/fuzz does.
constexpr rlim_t address_space_bytes = rlim_t{1} << 30;
constexpr unsigned max_allocation_mb = 256;

std::uint64_t fnv1a(const unsigned char *p, std::size_t n) {
    std::uint64_t h = 0xCBF29CE484222325;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3;
    return h;
}

// The text of a message on one line of its own.
std::string escaped(std::string_view text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// ---- The probe: one of the two processes ----

[[gnu::noinline]] void dirty_stack(std::uint64_t seed) {
    std::uint64_t area[stack_dirt_bytes / sizeof(std::uint64_t)];
    for (std::size_t i = 0; i < std::size(area); ++i) area[i] = seed * (i + 1);
    asm volatile("" : : "r"(area) : "memory");  // keep the stores
}

// The first bytes of a new heap block: what the heap fills them with.
unsigned fresh_heap_byte() {
    byte_buffer block(static_cast<unsigned char *>(std::malloc(4096)));
    if (!block) return 0;
    const unsigned char *p = block.get();
    asm volatile("" : "+r"(p));  // unknown memory to the compiler, as it is to the decoder
    return p[100];
}

// Hands a JPEG decode a slot full of this process's pattern, as concat
// hands it part of a canvas, so that any pixel the decode leaves unwritten
// shows.
class dirty_slots final : public decode_destination {
public:
    explicit dirty_slots(std::uint64_t seed) : decode_destination(kind::slots), seed_(seed) {}

    decode_target target_for(int width, int height) noexcept override {
        const std::size_t bytes = jpeg_result_bytes(width, height);
        block_.reset(static_cast<unsigned char *>(std::malloc(bytes)));
        if (!block_) return {};
        for (std::size_t i = 0; i < bytes; ++i) block_[i] = static_cast<unsigned char>(seed_ >> (i % 8 * 8));
        slot_ = {block_.get(), bytes, width, height};
        return {&slot_, nullptr};
    }
    const unsigned char *pixels() const { return block_.get(); }

private:
    std::uint64_t seed_;
    byte_buffer block_;
    decode_slot slot_{};
};

const char *format_name(image_format f) {
    switch (f) {
        case image_format::jpeg: return "JPEG";
        case image_format::png: return "PNG";
        case image_format::bmp: return "BMP";
    }
    return "?";
}

// The load's result: its message, or the format, size and pixels; with a
// slot for the pixels when `landing`.
std::string load_once(const char *path, std::uint64_t stack_seed, bool landing) {
    rgba_image image;
    image_format format = image_format::bmp;
    dirty_slots slots(stack_seed);
    dirty_stack(stack_seed);
    if (!load_rgba(path, image, format, landing ? &slots : nullptr))
        return "fails: " + escaped(tavrel_last_error());
    const bool in_slot = !image.pixels;
    const unsigned char *pixels = in_slot ? slots.pixels() : image.pixels.get();
    char text[128];
    std::snprintf(text, sizeof text, "%s %d x %d%s, pixels %016" PRIx64, format_name(format),
                  image.width, image.height, in_slot ? " (into the caller's memory)" : "",
                  fnv1a(pixels, image.stride() * unsigned(image.height)));
    return text;
}

// The same file through the public header, as a host calls it: a concat of
// it alone, written as a BMP into the probe's own folder.
std::string concat_once(const char *path, std::uint64_t stack_seed) {
    const char *const images[] = {path};
    const char *output = "out.bmp";
    dirty_stack(stack_seed);
    if (!tavrel_concat(images, 1, output, 0)) return "fails: " + escaped(tavrel_last_error());
    std::string bytes;
    std::ifstream in(output, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(output);
    char text[64];
    std::snprintf(text, sizeof text, "%zu bytes %016" PRIx64, bytes.size(),
                  fnv1a(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()));
    return text;
}

bool starts_as_jpeg(const char *path) {
    unsigned char head[2] = {};
    std::FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    const bool jpeg = std::fread(head, 1, 2, f) == 2 && head[0] == 0xFF && head[1] == 0xD8;
    std::fclose(f);
    return jpeg;
}

// What the decode thread is handed.
struct probe_run {
    const side *me;
    std::ifstream *list;
    std::FILE *out;
    const void *main_stack;
};

// The decodes, on the side's own stack: first the layout of this process,
// then a line for each file as its decodes end.
void *decode_all(void *arg) {
    const probe_run &run = *static_cast<probe_run *>(arg);
    const side &me = *run.me;
    const int on_stack = 0;
    byte_buffer on_heap(static_cast<unsigned char *>(std::malloc(64)));
    std::fprintf(run.out, "layout\tstack %p\tdecode stack %p\theap %p\tcode %p\tlibrary %p\theap fill 0x%02X\n",
                 run.main_stack, static_cast<const void *>(&on_stack), static_cast<void *>(on_heap.get()),
                 reinterpret_cast<void *>(&decode_all), reinterpret_cast<void *>(&::fopen), fresh_heap_byte());
    std::fflush(run.out);
    on_heap.reset();
    std::string path;
    for (std::size_t k = 0; std::getline(*run.list, path); ++k) {
        std::string line = "load: " + load_once(path.c_str(), me.stack_seed, false);
        // A JPEG may also be decoded straight into memory of its caller's.
        if (starts_as_jpeg(path.c_str()))
            line += "; landing: " + load_once(path.c_str(), me.stack_seed, true);
        line += "; concat: " + concat_once(path.c_str(), me.stack_seed);
        std::fprintf(run.out, "%zu\t%s\n", k, line.c_str());
        std::fflush(run.out);  // a crash later must not lose it
    }
    return nullptr;
}

// A stack that ends at `top` if that address range is free, else wherever
// the kernel puts it, below a guard page. Null if it cannot be had.
void *map_stack(std::uintptr_t top, std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *hint = reinterpret_cast<void *>(top - bytes - page);
    void *block = mmap(hint, bytes + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (block == MAP_FAILED) return nullptr;
    mprotect(block, page, PROT_NONE);
    return static_cast<unsigned char *>(block) + page;
}

// two_process_decode --probe SIDE LIST OUT FOLDER [PADDING]: decodes the
// files named in LIST, one a line, with FOLDER as its working folder, and
// writes to OUT what it found.
int probe(const side &me, const char *list_path, const char *out_path, const char *folder) {
    if (!address_sanitizer) {
        const rlimit limit{address_space_bytes, address_space_bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            std::perror("two_process_decode: probe: setrlimit");
            return 2;
        }
    }
    std::ifstream list(list_path);
    std::FILE *out = std::fopen(out_path, "w");
    if (!list || !out || chdir(folder) != 0) {
        std::fprintf(stderr, "two_process_decode: probe: cannot open %s, %s or %s\n", list_path, out_path,
                     folder);
        return 2;
    }
    // The decode thread shares the main heap, which the kernel moves in
    // more of its address bits than the heaps of other threads.
    mallopt(M_ARENA_MAX, 1);
    const int on_stack = 0;
    probe_run run{&me, &list, out, &on_stack};
    void *stack = map_stack(me.stack_top, decode_stack_bytes);
    pthread_attr_t attributes;
    pthread_t thread;
    if (!stack || pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstack(&attributes, stack, decode_stack_bytes) != 0 ||
        pthread_create(&thread, &attributes, decode_all, &run) != 0) {
        std::fprintf(stderr, "two_process_decode: probe: cannot start the decode thread\n");
        return 2;
    }
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return std::fclose(out) == 0 ? 0 : 2;
}

// ---- The driver ----

// Where a file to decode came from.
struct source {
    std::string path;    // what the probes decode
    std::string origin;  // what a report names
    int copies = 1;      // files of the same bytes

    // The origin, and the copy the probes read where that is elsewhere.
    std::string shown() const {
        std::string s = path == origin ? origin : origin + " (" + path + ")";
        if (copies > 1) s += ", and " + std::to_string(copies - 1) + " more of the same bytes";
        return s;
    }
};

// A folder of this run's own, removed at the end unless it holds a file
// worth keeping.
class scratch {
public:
    scratch() {
        const char *tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrel-two-process-XXXXXX";
        if (!mkdtemp(name.data())) {
            std::perror("two_process_decode: cannot make a scratch folder");
            std::exit(1);
        }
        root_ = fs::absolute(name);  // the probes work in folders of their own
    }
    ~scratch() {
        std::error_code ignored;
        if (!keep_) fs::remove_all(root_, ignored);
    }
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    std::string path(const std::string &name) const { return (root_ / name).string(); }
    void keep() { keep_ = true; }

private:
    fs::path root_;
    bool keep_ = false;
};

bool read_file(const fs::path &path, std::string &bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The files to decode, each set of bytes once.
class file_set {
public:
    explicit file_set(const scratch &folder) : folder_(folder) {}

    // A file as it is, decoded at its own path.
    bool add_file(const fs::path &path) {
        std::string bytes;
        if (!read_file(path, bytes)) return false;
        add(std::move(bytes), fs::absolute(path).string(), path.string(), false);
        return true;
    }

    // The image files of one fuzz input of `target`.
    bool add_fuzz_input(const fs::path &path, std::string_view target) {
        std::string bytes;
        if (!read_file(path, bytes)) return false;
        tavrel_fuzz::input in;
        const auto *data = reinterpret_cast<const std::uint8_t *>(bytes.data());
        if (!tavrel_fuzz::split_input(data, bytes.size(), tavrel_fuzz::option_count(target), in)) return true;
        for (std::size_t k = 0; k < in.files.size(); ++k) {
            const std::string origin = std::string(target) + "/" + path.filename().string() + ", file " +
                                       std::to_string(k + 1) + " of " + std::to_string(in.files.size());
            add(std::string(in.files[k]), "", origin, true);
        }
        return true;
    }

    std::vector<source> &sources() { return sources_; }

private:
    void add(std::string bytes, std::string path, const std::string &origin, bool copy) {
        const auto [at, fresh] = seen_.try_emplace(std::move(bytes), sources_.size());
        if (!fresh) {
            ++sources_[at->second].copies;
            return;
        }
        if (copy) {
            path = folder_.path("file" + std::to_string(sources_.size()));
            std::ofstream(path, std::ios::binary).write(at->first.data(), std::streamsize(at->first.size()));
        }
        sources_.push_back({path, origin});
    }

    const scratch &folder_;
    std::unordered_map<std::string, std::size_t> seen_;
    std::vector<source> sources_;
};

// The regular files of a folder in name order, or the file itself.
bool files_at(const fs::path &path, std::vector<fs::path> &files) {
    std::error_code error;
    if (fs::is_directory(path, error)) {
        for (const fs::directory_entry &entry : fs::directory_iterator(path, error))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        return !error;
    }
    if (!fs::is_regular_file(path, error)) return false;
    files.push_back(path);
    return true;
}

// What one probe wrote: its layout line and a line for each file it ended.
struct probe_result {
    std::string layout;
    std::vector<std::string> lines;
    int status = 0;
};

// The probe's environment: this one's, with the heap filling of its side
// and a padding of its size.
std::vector<std::string> environment_for(const side &s) {
    std::vector<std::string> env;
    std::string sanitizer_options;
    for (char **e = environ; *e; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("ASAN_OPTIONS=")) sanitizer_options = entry.substr(13);
        else if (!entry.starts_with("MALLOC_PERTURB_=") && !entry.starts_with("TAVREL_PROBE_PADDING="))
            env.emplace_back(entry);
    }
    env.push_back("MALLOC_PERTURB_=" + std::to_string(s.heap_byte));
    env.push_back("TAVREL_PROBE_PADDING=" + std::string(s.padding, s.name));
    if (address_sanitizer) {
        // The sanitizer's heap ignores MALLOC_PERTURB_ and fills new blocks
        // itself, only their first 4 KiB unless told more. Later options win.
        if (!sanitizer_options.empty()) sanitizer_options += ':';
        sanitizer_options += "malloc_fill_byte=" + std::to_string(s.heap_byte) +
                             ":max_malloc_fill_size=" + std::to_string(max_allocation_mb << 20) +
                             ":allocator_may_return_null=1:max_allocation_size_mb=" +
                             std::to_string(max_allocation_mb);
        env.push_back("ASAN_OPTIONS=" + sanitizer_options);
    }
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> p;
    for (std::string &s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Runs both probes at once over `list` and reads what they wrote.
bool run_pair(const scratch &folder, const std::string &list, probe_result (&results)[2]) {
    pid_t pids[2] = {};
    std::string outs[2];
    for (int i = 0; i < 2; ++i) {
        const std::string name(1, sides[i].name);
        outs[i] = folder.path("probe-" + name);
        const std::string own = folder.path("in-" + name);
        fs::create_directory(own);
        std::vector<std::string> args = {"two_process_decode", "--probe", name, list, outs[i], own,
                                         std::string(sides[i].padding, '-')};
        std::vector<std::string> env = environment_for(sides[i]);
        if (posix_spawn(&pids[i], "/proc/self/exe", nullptr, nullptr, pointers(args).data(),
                        pointers(env).data()) != 0) {
            std::perror("two_process_decode: cannot start a probe");
            if (i == 1) waitpid(pids[0], nullptr, 0);
            return false;
        }
    }
    for (int i = 0; i < 2; ++i) {
        int status = 0;
        waitpid(pids[i], &status, 0);
        results[i] = {};
        results[i].status = status;
        std::ifstream in(outs[i]);
        std::string line;
        if (std::getline(in, line)) results[i].layout = line;
        while (std::getline(in, line)) results[i].lines.push_back(line.substr(line.find('\t') + 1));
    }
    return true;
}

std::string how_it_ended(int status) {
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "exited with " + std::to_string(WEXITSTATUS(status));
}

bool ended_well(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The fields of a layout line, by name.
std::map<std::string, std::string> fields(const std::string &layout) {
    std::map<std::string, std::string> f;
    std::size_t start = layout.find('\t');
    while (start != std::string::npos) {
        const std::size_t end = layout.find('\t', start + 1);
        const std::string item = layout.substr(start + 1, end - start - 1);
        const std::size_t space = item.rfind(' ');
        f[item.substr(0, space)] = item.substr(space + 1);
        start = end;
    }
    return f;
}

// Whether the kernel randomises layouts for this process and its children,
// and how far: 0 off, 1 stack and mappings, 2 the heap too.
int randomisation_level(std::string &why_off) {
    if (personality(0xFFFFFFFF) & ADDR_NO_RANDOMIZE) {
        why_off = "this process runs with ADDR_NO_RANDOMIZE";
        return 0;
    }
    std::ifstream in("/proc/sys/kernel/randomize_va_space");
    int level = -1;
    if (!(in >> level)) {
        why_off = "/proc/sys/kernel/randomize_va_space cannot be read";
        return 0;
    }
    if (level == 0) why_off = "/proc/sys/kernel/randomize_va_space is 0";
    return level;
}

// Checks that the two processes of a pair differed: their stacks, code and
// libraries at other addresses, their heaps too where the kernel moves
// them, and their new heap blocks filled differently. False when they
// should have differed and did not; `unchecked` when they could not.
bool processes_differed(const probe_result (&results)[2], bool &unchecked) {
    auto a = fields(results[0].layout), b = fields(results[1].layout);
    for (int i = 0; i < 2; ++i) {
        std::string shown = results[i].layout.substr(results[i].layout.find('\t') + 1);
        std::replace(shown.begin(), shown.end(), '\t', ' ');
        std::printf("process %c: %s\n", sides[i].name, shown.c_str());
    }
    bool ok = true;
    if (a["heap fill"] == b["heap fill"]) {
        std::printf("notice: new heap blocks hold the same bytes in both processes: "
                    "the heap garbage was not shown to differ\n");
        unchecked = true;
    }
    std::string why_off;
    const int level = randomisation_level(why_off);
    if (level == 0) {
        std::printf("notice: address layouts not checked: randomisation is off (%s)\n", why_off.c_str());
        unchecked = true;
        return ok;
    }
    // The sanitizer's heap sits at a fixed place, and level 1 leaves the
    // heap where the program ends.
    const bool heap_moves = level >= 2 && !address_sanitizer;
    for (const char *part : {"stack", "code", "library", "heap"}) {
        if (a[part] != b[part]) continue;
        if (std::string_view(part) == "heap" && !heap_moves) continue;
        std::printf("FAILED: both processes have their %s at %s although randomisation is on\n", part,
                    a[part].c_str());
        ok = false;
    }
    if (ok) std::printf("address layouts differ%s\n", heap_moves ? "" : " (the heap not expected to move)");
    return ok;
}

int drive(const std::vector<fs::path> &plain, const std::vector<fs::path> &corpora) {
    scratch folder;
    file_set files(folder);
    std::size_t fuzz_inputs = 0;
    for (const fs::path &p : plain) {
        std::vector<fs::path> found;
        if (!files_at(p, found)) {
            std::fprintf(stderr, "two_process_decode: cannot read %s\n", p.c_str());
            return 1;
        }
        for (const fs::path &f : found) {
            // The probes read their list a line a path.
            if (f.string().find('\n') != std::string::npos || !files.add_file(f)) {
                std::fprintf(stderr, "two_process_decode: cannot take %s\n", f.c_str());
                return 1;
            }
        }
    }
    for (const fs::path &dir : corpora) {
        const fs::path named = dir.filename().empty() ? dir.parent_path() : dir;  // "corpus/grid/"
        const std::string target = named.filename().string();
        std::vector<fs::path> found;
        if (tavrel_fuzz::option_count(target) == 0 || !fs::is_directory(dir) || !files_at(dir, found)) {
            std::fprintf(stderr, "two_process_decode: %s is no corpus folder named after a target\n",
                         dir.c_str());
            return 1;
        }
        for (const fs::path &f : found) {
            if (!files.add_fuzz_input(f, target)) {
                std::fprintf(stderr, "two_process_decode: cannot read %s\n", f.c_str());
                return 1;
            }
            ++fuzz_inputs;
        }
    }
    std::vector<source> &sources = files.sources();
    if (sources.empty()) {
        std::fprintf(stderr, "two_process_decode: no files given\n");
        return 1;
    }
    std::printf("two_process_decode: %zu distinct files (%zu fuzz inputs)\n", sources.size(), fuzz_inputs);

    std::size_t agree = 0, differ = 0, crashed = 0;
    bool failed = false, unchecked = false;
    // One pair decodes all the files in turn: a pair for each would cost
    // far more than the decodes, most of all under the sanitizer, and what
    // a decode leaves behind is its own process's garbage, so the two still
    // differ at every file. A probe that dies names the file it was
    // decoding; a new pair then goes on from the next one.
    for (std::size_t start = 0; start < sources.size();) {
        const std::string list = folder.path("list");
        {
            std::ofstream out(list);
            for (std::size_t k = start; k < sources.size(); ++k) out << sources[k].path << '\n';
        }
        probe_result results[2];
        if (!run_pair(folder, list, results)) return 1;
        if (results[0].layout.empty() || results[1].layout.empty()) {
            std::printf("FAILED: a probe wrote nothing: A %s, B %s\n", how_it_ended(results[0].status).c_str(),
                        how_it_ended(results[1].status).c_str());
            return 1;
        }
        if (!processes_differed(results, unchecked)) failed = true;
        const std::size_t remaining = sources.size() - start;
        std::size_t ended = remaining;  // files both probes ended
        for (const probe_result &r : results)
            if (!ended_well(r.status)) ended = std::min(ended, r.lines.size());
        for (std::size_t k = 0; k < std::min({ended, results[0].lines.size(), results[1].lines.size()}); ++k) {
            if (results[0].lines[k] == results[1].lines[k]) {
                ++agree;
                continue;
            }
            ++differ;
            const source &s = sources[start + k];
            std::printf("DIFFERS: %s\n  A: %s\n  B: %s\n", s.shown().c_str(),
                        results[0].lines[k].c_str(), results[1].lines[k].c_str());
        }
        if (ended == remaining) {
            for (int i = 0; i < 2; ++i) {
                if (ended_well(results[i].status) && results[i].lines.size() == remaining) continue;
                std::printf("FAILED: probe %c %s after its last file\n", sides[i].name,
                            how_it_ended(results[i].status).c_str());
                failed = true;
            }
            break;
        }
        const source &s = sources[start + ended];
        ++crashed;
        for (int i = 0; i < 2; ++i)
            if (!ended_well(results[i].status) && results[i].lines.size() == ended)
                std::printf("CRASHED: probe %c %s decoding %s\n", sides[i].name,
                            how_it_ended(results[i].status).c_str(), s.shown().c_str());
        start += ended + 1;
    }
    std::printf("two_process_decode: %zu files, %zu agree, %zu differ, %zu crashed a probe\n",
                agree + differ + crashed, agree, differ, crashed);
    if (differ || crashed) {
        folder.keep();
        std::printf("the files are kept in %s\n", folder.path("").c_str());
    }
    if (failed || differ || crashed) return 1;
    return unchecked ? 77 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 6 && std::string_view(argv[1]) == "--probe") {
        for (const side &s : sides)
            if (argv[2][0] == s.name) return probe(s, argv[3], argv[4], argv[5]);
        return 2;
    }
    std::vector<fs::path> plain, corpora;
    bool corpus = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--corpus") corpus = true;
        else (corpus ? corpora : plain).emplace_back(argv[i]);
    }
    return drive(plain, corpora);
}
