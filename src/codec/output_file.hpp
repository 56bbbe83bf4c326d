// The file a save makes: begun for a path, filled by one writer, then
// committed over the path whole or abandoned. save.cpp owns it; the
// writers only encode into it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "file_io.hpp"
#include "growable_buffer.hpp"

namespace tavrel::internal {

// Nothing reaches the path before `commit`. Bytes appended wait in a small
// buffer until the writer flushes them, after each band it codes; a flush
// sends them on, to the nameless new file that will replace a regular
// output, or, for an output written in place (a device, a FIFO, a
// descriptor path), to a memory file whose bytes go to it only at commit.
// So neither kind sees part of a result before the call has succeeded.
//
// An object made without a path keeps the whole file in memory: flushes
// do nothing and `data()` holds every byte (tests read files so).
class output_file {
public:
    output_file() noexcept = default;
    // Begins the file for `path`, which must outlive the object. Nothing is
    // opened until the first flush.
    explicit output_file(const char *path) noexcept : path_(path) {}
    ~output_file() { abandon(); }
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // The bytes appended since the last flush, with room to append: a
    // writer that codes straight into memory reserves, writes from `end()`
    // and advances.
    growable_buffer &data() noexcept { return pending_; }
    const growable_buffer &data() const noexcept { return pending_; }
    bool append(std::span<const unsigned char> bytes) noexcept { return pending_.append(bytes); }

    // Bytes in the file so far, flushed or not.
    std::size_t size() const noexcept { return sent_ + pending_.size(); }

    // Makes the file `bytes` long, the new bytes 0, for a writer that then
    // fills it out of order (BMP's rows go bottom up). Only before anything
    // is appended.
    bool resize(std::size_t bytes) noexcept;

    // Writes over bytes already in the file, flushed or not; false if they
    // run past its end.
    bool write_at(std::size_t offset, std::span<const unsigned char> bytes) noexcept;

    // Sends the pending bytes on, opening where they go at the first flush
    // that sends; fewer than 64 KiB wait for the next flush or the commit,
    // so that a small file leaves in one write. False, with errno set, when
    // that fails; the object is then spent and every later call fails.
    bool flush() noexcept;

    // Drops every byte so far: the writer starts the file again from its
    // first byte (PNG, when its stored form turns out to be needed).
    bool restart() noexcept;

    // Makes the path hold the file, or leaves it as it was; once. False,
    // with errno set to the system's reason, on any failure.
    bool commit() noexcept;
    // Drops the file, the path untouched.
    void abandon() noexcept;

private:
    // Private members are the implementation's to choose (the output's
    // place, the new file or memory file, each with one owner).
    // Where flushed bytes went; opened at the first flush or resize.
    bool open() noexcept;
    // Makes the object spent after a failure, errno kept; always false.
    bool spend() noexcept;
    // True, errno set to the failure's, once spent.
    bool spent() const noexcept;

    const char *path_ = nullptr;
    growable_buffer pending_;
    std::size_t sent_ = 0;  // bytes in stream_, the file's first ones
    bool committed_ = false;
    std::optional<output_stream> stream_;
    int failure_ = 0;  // the errno that spent the object; 0 while it is sound
};

}  // namespace tavrel::internal
