// blend_files on two images from the input, by each course in turn: the
// streamed one must end exactly as the whole one does.
// Option bytes: weight, output choice.
#include <algorithm>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace tavrel_fuzz;
    input in;
    if (!split_input(data, size, option_count("blend"), in)) return 0;
    const extent ca = claimed_extent(in.file(0)), cb = claimed_extent(in.file(1));
    if (!affordable({ca, cb}, std::max(ca.width, cb.width), std::max(ca.height, cb.height)))
        return 0;
    const float weight = unit_from(in.options[0]);
    course_pair courses(in, in.options[1]);
    if (!courses.run("blend", [weight](tavrel::internal::course how, run_files &files, const output &out) {
            return tavrel::internal::blend_files(how, files.image(0).c_str(), files.image(1).c_str(),
                                                 out.path.c_str(), weight);
        }))
        return 0;

    // As wide as the wider input, as tall as the taller.
    run_files &files = courses.files();
    const extent ea = files.decoded_extent(0), eb = files.decoded_extent(1);
    expect_output(courses.out(), std::max(ea.width, eb.width), std::max(ea.height, eb.height), in.file(1));
    return 0;
}
