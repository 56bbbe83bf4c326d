// Bytes that grow as they come, in one block on the C heap: an output file
// as a writer makes it, a piped input as it arrives.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "image.hpp"

namespace tavrel::internal {

// Writers that code bits into memory run fastest on a bare pointer, so the
// buffer lets them: `reserve` makes room past the end, they write there
// from `end()`, and `advance_to` takes in what they wrote.
class growable_buffer {
public:
    growable_buffer() noexcept = default;
    growable_buffer(growable_buffer &&other) noexcept
        : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    growable_buffer &operator=(growable_buffer &&other) noexcept {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }

    // Room for `more` bytes past the end. The block starts at 4 KiB and
    // doubles, so that a run of small additions costs little. False, with
    // errno set and the bytes kept, when memory runs out.
    bool reserve(std::size_t more) noexcept {
        if (more <= capacity_ - size_) return true;
        if (more > SIZE_MAX - size_) return too_large();
        const std::size_t needed = size_ + more;
        std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
        while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
        return grow_to(capacity);
    }

    // The same, but to exactly `more` bytes past the end, for a writer that
    // knows how large its file can get: pages of the block it never
    // touches cost no memory, but they count against an address-space
    // limit, which doubling past the need could exceed.
    bool reserve_exact(std::size_t more) noexcept {
        if (more <= capacity_ - size_) return true;
        if (more > SIZE_MAX - size_) return too_large();
        return grow_to(size_ + more);
    }

    unsigned char *end() noexcept { return data_.get() + size_; }
    // The bytes from the old end up to `end`, written in the room reserved,
    // are now held.
    void advance_to(const unsigned char *end) noexcept { size_ = static_cast<std::size_t>(end - data_.get()); }
    // Into room already reserved.
    void put(const void *bytes, std::size_t n) noexcept {
        if (n == 0) return;  // a null source with no bytes is fine here, not for memcpy
        std::memcpy(end(), bytes, n);
        size_ += n;
    }
    void put(unsigned char byte) noexcept { data_[size_++] = byte; }

    bool append(std::span<const unsigned char> bytes) noexcept {
        if (!reserve(bytes.size())) return false;
        put(bytes.data(), bytes.size());
        return true;
    }

    unsigned char *data() noexcept { return data_.get(); }
    const unsigned char *data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::span<const unsigned char> bytes() const noexcept { return {data_.get(), size_}; }

    // The block, to an owner that keeps the size itself; the buffer is left
    // empty.
    byte_buffer take() noexcept {
        size_ = capacity_ = 0;
        return std::move(data_);
    }

private:
    bool grow_to(std::size_t capacity) noexcept {
        void *bigger = std::realloc(data_.get(), capacity);
        if (!bigger) return false;
        (void)data_.release();  // realloc took it over
        data_.reset(static_cast<unsigned char *>(bigger));
        capacity_ = capacity;
        return true;
    }
    static bool too_large() noexcept {
        errno = ENOMEM;
        return false;
    }

    byte_buffer data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tavrel::internal
