// Whole files in and out: reading an input to its end, and replacing an
// output, at once or as its bytes are made, so that nobody ever sees half
// of it.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>

#include "descriptor.hpp"
#include "image.hpp"
#include "output_walk.hpp"

namespace tavrel::internal {

// The decoder takes the data length as an int: larger inputs are refused
// rather than handed over with a wrapped length.
inline constexpr std::size_t max_input_bytes = 0x7FFFFFFF;

// Reads the whole file at `path`. A file that can seek is sized first and
// read in one go; one that cannot (a pipe, a FIFO, a socket) is read to its
// end, its buffer growing as data comes. False, with errno set, for a file
// that cannot be opened or read, a folder (EISDIR), an empty file
// (ENODATA) or one larger than max_input_bytes (EFBIG).
bool read_whole_file(const char *path, byte_buffer &data, std::size_t &size) noexcept;

// Makes the file at `path` hold `bytes`, or leaves it exactly as
// it was. A regular file (or a path with nothing there yet) is replaced
// whole: the bytes go to a new file in its folder, unnamed while written
// where the file system allows, which is renamed over it once whole. A
// replacement keeps the old file's permission bits (and its owner where
// the caller could give it away) and reaches the disk before the rename; a
// new output takes fopen's mode. Symbolic links are followed, and the file
// at the end of the chain replaced, except where a shared sticky folder's
// rules refuse a link or file that someone else planted. Anything else, a
// device, a FIFO or a path that names an open descriptor (/dev/stdout,
// /proc/self/fd/N), is written in place. An output the process may not
// write today is refused, and so is one whose folder takes no new file.
// SIGPIPE and SIGXFSZ never end the host: the write fails instead. False,
// with errno set to the system's reason, on any failure.
bool replace_file(const char *path, std::span<const unsigned char> bytes) noexcept;

// The new file that will take a regular output's place. Where the file
// system allows, it has no name while it is written: a process killed
// meanwhile leaves nothing behind. It gets a hidden name beside the output
// just before it is renamed over it, and loses that name unless the rename
// happened.
class new_file {
public:
    explicit new_file(const output_place &place) noexcept : place_(place) {}
    ~new_file();
    new_file(const new_file &) = delete;
    new_file &operator=(const new_file &) = delete;

    // Opened with `mode`, less the umask and any default ACL of the folder.
    bool create(mode_t mode) noexcept;
    int fd() const noexcept { return file_.get(); }
    // Renames the whole file over the output's name.
    bool install() noexcept;

private:
    void make_temporary_name() noexcept;

    const output_place &place_;
    descriptor file_;
    char by_descriptor_[32] = {};
    char temporary_name_[NAME_MAX + 1] = {};
    std::uint64_t seed_ = static_cast<std::uint64_t>(getpid()) << 32 ^ reinterpret_cast<std::uintptr_t>(this);
    bool named_ = false;
    bool installed_ = false;
};

// The file for the output at a path, written as it is made: what
// replace_file does at once, in steps. A regular output (or an absent one)
// gets the new file that will replace it whole; an output written in place
// gets a memory file, its bytes going to the output only at the commit, so
// that it never sees part of a result. Dropped uncommitted, it leaves
// nothing: no name, no file, the output as it was. SIGPIPE and SIGXFSZ
// never end the host; every call is false, with errno set to the system's
// reason, on failure, and replace_file's refusals are this one's.
class output_stream {
public:
    output_stream() noexcept = default;
    output_stream(const output_stream &) = delete;
    output_stream &operator=(const output_stream &) = delete;

    // Finds the output and opens where its bytes go.
    bool open(const char *path) noexcept;
    // Writes `bytes` at `offset`, at most the file's size so far.
    bool write_at(std::size_t offset, std::span<const unsigned char> bytes) noexcept;
    // Makes the file `bytes` long: cut, or grown with zeros.
    bool resize(std::size_t bytes) noexcept;
    // Writes `tail` at `end`, the file's size so far, and makes the path
    // hold the whole file; once.
    bool commit(std::size_t end, std::span<const unsigned char> tail) noexcept;

private:
    bool in_place() const noexcept {
        return place_.what == output_place::kind::special || place_.what == output_place::kind::handed_over;
    }
    // Where the bytes go now: the new file, or the memory file, made at
    // the first write.
    int target() noexcept;

    output_place place_;
    new_file file_{place_};
    descriptor memory_;
};

}  // namespace tavrel::internal
