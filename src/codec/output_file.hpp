// The file a save makes: begun for a path, filled by one writer, then
// committed over the path whole or abandoned. save.cpp owns it; the
// writers only encode into it.
#pragma once

#include <cstddef>
#include <span>

#include "growable_buffer.hpp"

namespace tavrel::internal {

// Nothing reaches the path before `commit`. Today every byte waits in
// memory until then. The writers see only what a writer fed in bands also
// needs: bytes appended in order, and a few written again at an offset
// once known (a length ahead of its data). So the file may later go out as
// it is made, to the new file that replaces a regular one, while devices,
// FIFOs and descriptors, written in place, still get nothing before the
// call has succeeded.
class output_file {
public:
    // Begins the file for `path`, which must outlive the object.
    explicit output_file(const char *path) noexcept : path_(path) {}
    ~output_file() { abandon(); }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // The file so far, with room to append: a writer that codes straight
    // into memory reserves, writes from `end()` and advances.
    growable_buffer &data() noexcept { return data_; }
    const growable_buffer &data() const noexcept { return data_; }
    bool append(std::span<const unsigned char> bytes) noexcept { return data_.append(bytes); }

    // Writes over bytes already appended; false if they run past the end.
    bool write_at(std::size_t offset, std::span<const unsigned char> bytes) noexcept;

    // Makes the path hold the file, or leaves it as it was; once. False,
    // with errno set to the system's reason, on any failure.
    bool commit() noexcept;
    // Drops the file, the path untouched.
    void abandon() noexcept { data_ = growable_buffer(); }

private:
    const char *path_;
    growable_buffer data_;
    bool committed_ = false;
};

}  // namespace tavrel::internal
