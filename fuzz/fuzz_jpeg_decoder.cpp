// The library's own JPEG decoder against stb on one file, the whole input:
// whenever the own decoder takes a file, stb must decode it too, to the
// same size and the same bytes. Files it leaves go to stb in the library,
// which the operations' targets explore.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "codec/input_guards.hpp"
#include "codec/jpeg_decoder.hpp"
#include "codec/stb.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrel::internal;
    using namespace tavrel_fuzz;
    const std::string_view file(reinterpret_cast<const char *>(data), size);
    if (kind_of(file) != kind::jpeg || !jpeg_tables_fit(data, size)) return 0;
    // Time goes with pixels: a few header bytes can claim gigapixels.
    const extent claim = claimed_extent(file);
    if (claim.width * claim.height > (std::int64_t{1} << 22)) return 0;

    rgba_image own;
    bool in_slot = false;
    stb_scrub_stack();
    if (!jpeg_decode_rgba(data, size, nullptr, own, in_slot)) return 0;
    rgba_image reference;
    const char *reason = nullptr;
    stb_scrub_stack();
    if (!stb_decode_rgba(data, size, true, nullptr, reference, in_slot, reason))
        broken("own decoder took a file stb refuses (%s)", reason ? reason : "no reason");
    if (own.width != reference.width || own.height != reference.height)
        broken("own decoder: %d x %d, stb: %d x %d", own.width, own.height, reference.width, reference.height);
    const std::size_t bytes = own.stride() * static_cast<std::size_t>(own.height);
    for (std::size_t i = 0; i < bytes; ++i)
        if (own.pixels[i] != reference.pixels[i])
            broken("own decoder differs from stb at byte %zu of %d x %d: %d, stb %d", i, own.width, own.height,
                   own.pixels[i], reference.pixels[i]);
    return 0;
}
