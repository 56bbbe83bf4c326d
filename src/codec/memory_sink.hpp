// Where the writers put the file they make: memory that grows as it fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "image.hpp"

namespace tavrel::internal {

// Collects what a writer produces, so that nothing reaches the output path
// until the whole file exists. A failed growth is remembered and ends the
// collecting: `ok` tells.
class memory_sink {
public:
    explicit memory_sink(std::size_t expected) noexcept { grow(expected); }

    static void append(void *context, void *bytes, int count) noexcept {
        auto &sink = *static_cast<memory_sink *>(context);
        // The JPEG writer hands over its entropy-coded data a byte at a time.
        if (count == 1 && sink.size_ < sink.capacity_ && !sink.failed_) {
            sink.data_[sink.size_++] = *static_cast<const unsigned char *>(bytes);
            return;
        }
        const auto n = static_cast<std::size_t>(count);
        if (sink.failed_ || n == 0) return;
        if (n > sink.capacity_ - sink.size_ && !sink.grow(sink.size_ + n)) return;
        std::memcpy(sink.data_.get() + sink.size_, bytes, n);
        sink.size_ += n;
    }

    bool ok() const noexcept { return !failed_; }
    const unsigned char *data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    bool grow(std::size_t needed) noexcept {
        std::size_t capacity = capacity_ < 4096 ? 4096 : capacity_;
        while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
        void *bigger = std::realloc(data_.get(), capacity);
        if (!bigger) {
            failed_ = true;
            return false;
        }
        (void)data_.release();
        data_.reset(static_cast<unsigned char *>(bigger));
        capacity_ = capacity;
        return true;
    }

    byte_buffer data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool failed_ = false;
};

}  // namespace tavrel::internal
