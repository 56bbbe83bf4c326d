// stb's PNG writer's row filtering by its definition, shared by the tests and
// the differential fuzz target.
#pragma once

#include <cstdint>
#include <vector>

namespace tavrel_test {

// Each row of a 4-byte-a-pixel picture behind its filter byte: of the five
// filters, run through the reference writer's own row function, the first
// whose magnitudes sum least, the sum wrapping mod 2^32.
std::vector<std::uint8_t> reference_filtered(const unsigned char *pixels, int width, int height);

}  // namespace tavrel_test
