// Runs a fuzz target over the files named on the command line and the
// files of the folders named there, in name order: the corpus runs as an
// ordinary test where libFuzzer is not at hand, and a finding replays
// under any build.
//
// It reads with the C library alone, no streams or paths of the compiled
// C++ library: under MemorySanitizer every byte those write would read as
// never written, since only the C library's calls are intercepted.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

struct folder_closer {
    void operator()(DIR *d) const { closedir(d); }
};
struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

bool is_regular(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The regular files of a folder (symbolic links followed), or false with
// errno set.
bool list_folder(const char *name, std::vector<std::string> &inputs) {
    const std::unique_ptr<DIR, folder_closer> folder(opendir(name));
    if (!folder) return false;
    errno = 0;
    while (const dirent *entry = readdir(folder.get())) {
        const std::string path = std::string(name) + "/" + entry->d_name;
        if (is_regular(path)) inputs.push_back(path);
        errno = 0;
    }
    return errno == 0;
}

// The whole file, in a block of exactly its size, so that a sanitizer sees
// any read past its end, as under libFuzzer.
bool read_whole(const std::string &path, std::unique_ptr<std::uint8_t[]> &copy, std::size_t &size) {
    const std::unique_ptr<std::FILE, file_closer> in(std::fopen(path.c_str(), "rb"));
    if (!in) return false;
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[64 * 1024];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, in.get()))
        bytes.insert(bytes.end(), chunk, chunk + n);
    if (std::ferror(in.get())) return false;
    size = bytes.size();
    copy = std::make_unique<std::uint8_t[]>(size);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        struct stat st;
        bool ok = stat(argv[i], &st) == 0;
        if (ok && S_ISDIR(st.st_mode)) {
            ok = list_folder(argv[i], inputs);
        } else if (ok && S_ISREG(st.st_mode)) {
            inputs.emplace_back(argv[i]);
        } else if (ok) {
            ok = false;
            errno = ENOENT;
        }
        if (!ok) {
            std::fprintf(stderr, "replay: cannot read %s: %s\n", argv[i], std::strerror(errno));
            return 1;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    // A missing or empty corpus must not pass for a clean one.
    if (inputs.empty()) {
        std::fprintf(stderr, "replay: no inputs given\n");
        return 1;
    }
    for (const std::string &path : inputs) {
        std::unique_ptr<std::uint8_t[]> copy;
        std::size_t size = 0;
        if (!read_whole(path, copy, size)) {
            std::fprintf(stderr, "replay: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        std::printf("replay: %s\n", path.c_str());
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(copy.get(), size);
    }
    std::printf("replay: %zu inputs ran\n", inputs.size());
    return 0;
}
