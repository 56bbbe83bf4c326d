/*
 * Computes single blended bytes and composited pixels in doubles; both paths round by adding 0.5
 * and end in to_byte, which truncates.
 */
#include "reference.hpp"

#include <cmath>
#include <cstring>

namespace tavrel_test {
namespace {

// NaN and out-of-range values are settled before the cast, which is undefined for them.
std::uint8_t to_byte(double s) { return std::isnan(s) || s <= 0 ? 0 : s >= 255 ? 255 : std::uint8_t(s); }

// 0.5 gives 127.5, then 128.
std::uint8_t unit_byte(double v) {
    volatile double s = v * 255.0;
    s = s + 0.5;
    return to_byte(s);
}

}  // namespace

double limited(float value) { return value < 0.0f ? 0.0 : value > 1.0f ? 1.0 : double(value); }

std::uint8_t reference_mix(int a, int b, double w) {
    volatile double s = b * w;
    s = s + a * (1.0 - w);
    s = s + 0.5;
    return to_byte(s);
}

void reference_composite(const std::uint8_t *t, std::uint8_t *d, double o) {
    volatile double as = t[3] / 255.0;
    as = as * o;
    volatile double ad = d[3] / 255.0;
    volatile double rest = 1.0 - as;
    volatile double ao = rest * ad;
    ao = ao + as;
    std::uint8_t alpha;
    if (ao > 1) {
        alpha = 255;
        ao = 1;
    } else {
        alpha = unit_byte(ao);
        // A fully clear result would divide by zero below.
        if (ao <= 0) {
            std::memset(d, 0, 4);
            return;
        }
    }
    for (int k = 0; k < 3; ++k) {
        volatile double v = d[k] / 255.0;
        v = v * ad;
        v = v * rest;
        volatile double s = t[k] / 255.0;
        s = s * as;
        v = v + s;
        v = v / ao;
        // NaN fails the comparison and reaches unit_byte, which gives 0.
        d[k] = v > 1 ? 255 : unit_byte(v);
    }
    d[3] = alpha;
}

}  // namespace tavrel_test
