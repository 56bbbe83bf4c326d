// overlay_files of the input's second image on its first, by each course in
// turn: the streamed one must end exactly as the whole one does.
// Option bytes: x, y, opacity, output choice.
#include <algorithm>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrel_fuzz;
    input in;
    if (!split_input(data, size, option_count("overlay"), in)) return 0;
    const int x = offset_from(in.options[0]), y = offset_from(in.options[1]);
    // At least the base and 1 x 1, grown right and down to the top's far
    // edges; in 64 bits, so that a canvas too large for an int shows as such.
    const auto side = [](std::int64_t base_side, std::int64_t top_side, int offset) {
        return std::max(std::max<std::int64_t>(base_side, 1), top_side + offset);
    };
    const extent cb = claimed_extent(in.file(0)), ct = claimed_extent(in.file(1));
    if (!affordable({cb, ct}, side(cb.width, ct.width, x), side(cb.height, ct.height, y))) return 0;

    const float opacity = unit_from(in.options[2]);
    course_pair courses(in, in.options[3]);
    if (!courses.run("overlay", [=](tavrel::internal::course how, run_files &files, const output &out) {
            return tavrel::internal::overlay_files(how, files.image(0).c_str(), files.image(1).c_str(),
                                                   out.path.c_str(), x, y, opacity);
        }))
        return 0;

    run_files &files = courses.files();
    const extent eb = files.decoded_extent(0), et = files.decoded_extent(1);
    expect_output(courses.out(), side(eb.width, et.width, x), side(eb.height, et.height, y), in.file(1));
    return 0;
}
