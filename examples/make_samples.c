/*
 * Makes the sample pictures the demo composes, painted in code so that the
 * demo needs no files: scenes that pass for photographs (smooth light,
 * texture, haze and film grain) and a cut-out logo with soft alpha.
 *
 *   make_samples DIR
 *
 * meadow and coast share a size, so a blend of the two is a cross-fade;
 * range-1..3 are the frames of one panorama, to be joined again; pines,
 * dunes and the logo have sizes of their own, for a contact sheet.
 *
 * Randomness is a hash of a position (a small counter-based generator), so
 * every run writes the same pictures and the panorama's frames agree where
 * they meet.
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

/* Straight (not premultiplied) colour, every channel in [0, 1]. */
typedef struct {
    double r, g, b, a;
} colour;

static colour rgb(double r, double g, double b) {
    colour c = {r, g, b, 1.0};
    return c;
}

static double clamp01(double t) { return t < 0 ? 0 : t > 1 ? 1 : t; }

static double smoothstep(double edge0, double edge1, double x) {
    double t = clamp01((x - edge0) / (edge1 - edge0));
    return t * t * (3 - 2 * t);
}

static colour mix(colour from, colour to, double t) {
    colour c;
    c.r = from.r + (to.r - from.r) * t;
    c.g = from.g + (to.g - from.g) * t;
    c.b = from.b + (to.b - from.b) * t;
    c.a = from.a + (to.a - from.a) * t;
    return c;
}

static colour scale(colour c, double k) {
    c.r *= k;
    c.g *= k;
    c.b *= k;
    return c;
}

/* Adds light of colour `light` and strength k, as a glow does. */
static colour lighten(colour c, colour light, double k) {
    c.r += light.r * k;
    c.g += light.g * k;
    c.b += light.b * k;
    return c;
}

/* Source-over of straight-alpha colours. */
static colour over(colour top, colour under) {
    colour c;
    double a = top.a + under.a * (1 - top.a);
    if (a <= 0) return top;
    c.r = (top.r * top.a + under.r * under.a * (1 - top.a)) / a;
    c.g = (top.g * top.a + under.g * under.a * (1 - top.a)) / a;
    c.b = (top.b * top.a + under.b * under.a * (1 - top.a)) / a;
    c.a = a;
    return c;
}

/* `c` over `under`, covering the fraction `cover` of the pixel. */
static colour paint(colour under, colour c, double cover) {
    c.a *= clamp01(cover);
    return over(c, under);
}

/*
 * How much of a pixel (px wide) lies inside a shape whose signed distance
 * at its centre is d, negative inside: a one-pixel ramp, so every edge is
 * anti-aliased.
 */
static double coverage(double d, double px) { return clamp01(0.5 - d / px); }

/* A well-mixed 32-bit hash of a lattice point and a seed, in [0, 1). */
static double random01(int64_t x, int64_t y, uint32_t seed) {
    uint32_t h = (uint32_t)x * 0x8da6b343u ^ (uint32_t)y * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h / 4294967296.0;
}

/* Value noise: random heights on the integer lattice, smoothly joined. */
static double noise(double x, double y, uint32_t seed) {
    double fx = floor(x), fy = floor(y);
    int64_t ix = (int64_t)fx, iy = (int64_t)fy;
    double tx = x - fx, ty = y - fy;
    double sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
    double top = random01(ix, iy, seed) + (random01(ix + 1, iy, seed) - random01(ix, iy, seed)) * sx;
    double bottom =
        random01(ix, iy + 1, seed) + (random01(ix + 1, iy + 1, seed) - random01(ix, iy + 1, seed)) * sx;
    return top + (bottom - top) * sy;
}

/* Fractal noise in [0, 1]: octaves of value noise, each twice as fine and half as strong. */
static double fbm(double x, double y, int octaves, uint32_t seed) {
    double sum = 0, amplitude = 0.5, total = 0;
    int i;
    for (i = 0; i < octaves; ++i) {
        sum += amplitude * noise(x, y, seed + (uint32_t)i);
        total += amplitude;
        x *= 2.03;
        y *= 2.03;
        amplitude *= 0.5;
    }
    return sum / total;
}

/* Fractal noise with sharp crests, for mountain ridges. */
static double ridged(double x, uint32_t seed) {
    double sum = 0, amplitude = 0.5, total = 0;
    int i;
    for (i = 0; i < 6; ++i) {
        double n = 1 - fabs(2 * noise(x, 0.5, seed + (uint32_t)i) - 1);
        sum += amplitude * n * n;
        total += amplitude;
        x *= 2.1;
        amplitude *= 0.48;
    }
    return sum / total;
}

/* Darkens towards the corners, as a lens does; aspect is width / height. */
static colour vignette(colour c, double u, double v, double aspect) {
    double dx = (u / aspect - 0.5) * 2, dy = (v - 0.5) * 2;
    return scale(c, 1 - 0.28 * smoothstep(0.5, 1.6, dx * dx + dy * dy));
}

/* A vertical gradient through colour stops at increasing positions. */
static colour gradient(const double *at, const colour *stops, int count, double t) {
    int i;
    if (t <= at[0]) return stops[0];
    for (i = 1; i < count; ++i)
        if (t < at[i]) return mix(stops[i - 1], stops[i], smoothstep(at[i - 1], at[i], t));
    return stops[count - 1];
}

/*
 * The scenes. Each paints the point (u, v) of its picture, where v runs
 * from 0 at the top to 1 at the bottom and u from 0 at the left in the same
 * unit (so u reaches the aspect ratio); px is the size of a pixel.
 */

/* The height of rolling ground: a long swell and fractal detail. */
static double hills(double u, double base, double swell, double detail, uint32_t seed) {
    return base - swell * (0.5 + 0.5 * sin(u * 2.1 + seed)) - detail * fbm(u * 2.5, 0.5, 5, seed);
}

/* Day: a blue sky with a sun and clouds over green hills in haze, a lone tree. */
static colour meadow(double u, double v, double px) {
    static const double at[] = {0.0, 0.45, 0.62};
    static const colour sky[] = {{0.17, 0.38, 0.72, 1}, {0.55, 0.72, 0.89, 1}, {0.86, 0.90, 0.92, 1}};
    const double sun_u = 1.13, sun_v = 0.16, tree_u = 0.38, tree_v = 0.715;
    colour haze = sky[2], sunlight = rgb(1.0, 0.88, 0.66);
    colour c = gradient(at, sky, 3, v);
    double sun = hypot(u - sun_u, v - sun_v), crown, cloud, shaded, far, mid, near;

    c = lighten(c, sunlight, 0.45 * exp(-sun / 0.05) + 0.22 * exp(-sun / 0.22));
    c = paint(c, rgb(1.0, 0.98, 0.92), coverage(sun - 0.032, px));

    /*
     * Clouds: fractal noise stretched sideways, thinning towards the horizon,
     * grey where more cloud lies between them and the sun.
     */
    cloud = smoothstep(0.44, 0.64, fbm(u * 1.7 + 3, v * 4.8, 6, 11)) * smoothstep(0.50, 0.10, v);
    shaded = fbm(u * 1.7 + 3 + 0.04, v * 4.8 - 0.04, 6, 11) - fbm(u * 1.7 + 3, v * 4.8, 6, 11);
    c = mix(c, mix(rgb(0.99, 0.98, 0.96), rgb(0.62, 0.67, 0.76), smoothstep(-0.05, 0.06, shaded)),
            cloud * 0.92);

    /* Three ranges of hills, bluer and paler with distance. */
    far = hills(u, 0.56, 0.06, 0.10, 21);
    c = paint(c, mix(rgb(0.28, 0.42, 0.55), haze, 0.5 - 0.1 * fbm(u * 30, v * 30, 3, 22)),
              coverage(far - v, px));
    mid = hills(u + 1, 0.65, 0.07, 0.08, 31);
    if (v > mid - px) {
        /* Fields in patches and belts of woodland, its canopy bumpy. */
        double woods = smoothstep(0.55, 0.59, fbm(u * 8, v * 26, 5, 32));
        colour field = mix(rgb(0.47, 0.57, 0.28), rgb(0.32, 0.46, 0.22), fbm(u * 5, v * 14, 4, 33));
        colour canopy = scale(rgb(0.15, 0.28, 0.15), 0.7 + 0.6 * noise(u * 170, v * 170, 34));
        colour land = mix(field, canopy, woods);
        land = lighten(land, sunlight, 0.12 * smoothstep(mid + 0.04, mid, v));
        c = paint(c, mix(land, haze, 0.32), coverage(mid - v, px));
    }
    /* A lone tree rooted behind the brow of the near hill, its ragged crown lit from the sun's side. */
    c = paint(c, rgb(0.22, 0.16, 0.10),
              coverage(fmax(fabs(u - tree_u) - 0.006, fabs(v - tree_v + 0.04) - 0.045), px));
    crown = hypot((u - tree_u) / 1.15, v - tree_v + 0.11) - 0.07 * (0.75 + 0.5 * fbm(u * 40, v * 40, 4, 45));
    c = paint(c,
              mix(rgb(0.10, 0.22, 0.09), rgb(0.36, 0.50, 0.20),
                  smoothstep(-0.06, 0.06, (u - tree_u) - (v - tree_v + 0.11))),
              coverage(crown, px));
    near = 0.76 - 0.05 * sin(u * 2.3 + 0.6) - 0.03 * fbm(u * 3, 0.2, 4, 41);
    if (v > near - px) {
        /* Grass: streaks finer across than down, patches of light, specks of flowers. */
        double blades = noise(u * 260, v * 45, 42), patches = fbm(u * 4, v * 7, 4, 43);
        double depth = smoothstep(near, 1.0, v);
        colour grass = mix(rgb(0.52, 0.65, 0.26), rgb(0.22, 0.38, 0.12), depth * 0.8 + 0.3 * patches);
        grass = scale(grass, 0.82 + 0.3 * blades);
        if (random01((int64_t)(u * 220), (int64_t)(v * 220), 44) < 0.012 * depth)
            grass = rgb(0.93, 0.86, 0.35);
        c = paint(c, grass, coverage(near - v, px));
    }
    /* Its shadow on the grass, away from the sun. */
    c = paint(c, rgb(0.10, 0.18, 0.07),
              0.5 * coverage(hypot((u - tree_u + 0.05) / 6, v - near - 0.008) - 0.008, px));
    return vignette(c, u, v, 1.5);
}

static colour dusk_sky(double t) {
    static const double at[] = {0.0, 0.55, 0.85, 1.0};
    static const colour sky[] = {
        {0.04, 0.06, 0.17, 1}, {0.20, 0.17, 0.36, 1}, {0.70, 0.42, 0.42, 1}, {0.98, 0.68, 0.40, 1}};
    return gradient(at, sky, 4, t);
}

/* Dusk: stars, a moon and its path of light on the sea, a beach. */
static colour coast(double u, double v, double px) {
    const double horizon = 0.52, moon_u = 0.42, moon_v = 0.2;
    colour moonlight = rgb(1.0, 0.95, 0.82);
    double shore = 0.80 + 0.025 * sin(u * 2.6 + 1) + 0.01 * fbm(u * 8, 0.5, 3, 51);
    double moon = hypot(u - moon_u, v - moon_v);
    colour c;

    if (v < horizon) {
        double t = v / horizon;
        int64_t i = (int64_t)floor(u / (3 * px)), j = (int64_t)floor(v / (3 * px));
        c = dusk_sky(t);
        /* Stars: one in some cells of three pixels, dimmer nearer the glow. */
        if (random01(i, j, 52) < 0.05) {
            double su = (i + 0.2 + 0.6 * random01(i, j, 53)) * 3 * px,
                   sv = (j + 0.2 + 0.6 * random01(i, j, 54)) * 3 * px;
            double d = hypot(u - su, v - sv) / px;
            c = lighten(c, rgb(0.9, 0.92, 1.0),
                        random01(i, j, 55) * exp(-d * d / 0.5) * smoothstep(0.8, 0.2, t));
        }
        /* Long thin clouds low in the sky, lit from below. */
        c = mix(c, rgb(0.42, 0.26, 0.34),
                0.7 * smoothstep(0.55, 0.8, fbm(u * 1.4, v * 26, 5, 56)) * smoothstep(0.5, 0.9, t));
        c = lighten(c, moonlight, 0.30 * exp(-moon / 0.04) + 0.10 * exp(-moon / 0.2));
        if (moon < 0.05) {
            colour disc = scale(rgb(0.98, 0.96, 0.88), 0.86 + 0.14 * fbm(u * 70, v * 70, 4, 57));
            c = paint(c, disc, coverage(moon - 0.038, px));
        }
    } else if (v < shore) {
        /* The sea, seen in perspective: waves shrink and crowd towards the horizon. */
        double depth = v - horizon, z = 0.08 / (depth + 0.004);
        double waves = fbm((u - 0.75) * z * 6, z * 24, 4, 58) * smoothstep(0.0, 0.02, depth);
        double path = exp(-pow((u - moon_u) / (0.012 + 0.35 * depth), 2));
        c = mix(scale(dusk_sky(1 - depth / horizon * 1.6), 0.55), rgb(0.02, 0.05, 0.10),
                smoothstep(0, 0.25, depth));
        c = scale(c, 0.8 + 0.45 * waves);
        c = lighten(c, moonlight, path * (0.08 + 0.9 * smoothstep(0.5, 0.68, waves)));
        c = lighten(c, rgb(0.9, 0.5, 0.3), 0.25 * exp(-depth / 0.01));
    } else {
        /* Foam along the water's edge, wet sand that mirrors the sky and the moon, then dry sand. */
        double beach = v - shore, grain = noise(u * 300, v * 300, 59), ripples = fbm(u * 12, v * 60, 3, 60);
        double wet = smoothstep(0.0, 0.06, beach), path = exp(-pow((u - moon_u) / 0.12, 2));
        colour sand = mix(rgb(0.30, 0.26, 0.28), rgb(0.46, 0.38, 0.34), smoothstep(0.0, 0.15, beach));
        sand = scale(sand, 0.85 + 0.15 * grain + 0.12 * ripples);
        c = mix(lighten(scale(dusk_sky(0.93), 0.45), moonlight, 0.35 * path), sand, wet);
        c = lighten(c, moonlight, 0.6 * exp(-beach / 0.005) * (0.4 + 0.6 * fbm(u * 25, 0.5, 3, 61)));
    }
    return vignette(c, u, v, 1.5);
}

/* Morning: rows of pines, each row fainter in the fog. */
static colour pines(double u, double v, double px) {
    static const double at[] = {0.0, 0.7};
    static const colour sky[] = {{0.60, 0.68, 0.76, 1}, {0.95, 0.89, 0.79, 1}};
    colour c = gradient(at, sky, 2, v), fog;
    double sun = hypot(u - 0.44, v - 0.28);
    int row;

    c = lighten(c, rgb(1.0, 0.92, 0.75), 0.5 * exp(-sun / 0.10));
    for (row = 0; row < 5; ++row) {
        double ground = 0.50 + 0.11 * row, spacing = 0.045 + 0.025 * row;
        double mist = 0.82 - 0.19 * row; /* the far rows are nearly fog */
        int64_t first = (int64_t)floor(u / spacing) - 2, k;
        double inside = coverage(ground + 0.02 * noise(u * 6, row, 71) - v, px);
        for (k = first; k <= first + 4; ++k) { /* the trees whose base can reach u */
            /* A tree: a tall narrow cone whose outline steps out at each tier of branches. */
            double centre = (k + 0.5 + 0.6 * (random01(k, row, 72) - 0.5)) * spacing;
            double top = ground - spacing * (2.6 + 1.6 * random01(k, row, 73));
            double below = v - top, tiers = below / spacing * 2.2;
            double width = below * 0.31 * (0.72 + 0.28 * (tiers - floor(tiers)));
            width *= 0.9 + 0.2 * noise(v / px * 0.2, k, 74); /* ragged needles */
            if (below > 0 && v < ground + 0.03) inside = fmax(inside, coverage(fabs(u - centre) - width, px));
        }
        fog = gradient(at, sky, 2, v);
        /* The fog thickens downhill for every row alike, so near and far trees fade into it together. */
        fog = mix(rgb(0.06, 0.13, 0.10), fog, fmax(mist, 0.8 * smoothstep(0.55, 1.05, v)));
        c = paint(c, scale(fog, 0.9 + 0.1 * noise(u * 90, v * 90, 75)), inside);
    }
    /* Shafts of light through the fog, slanting from the sun. */
    c = lighten(c, rgb(1.0, 0.9, 0.7),
                0.10 * pow(noise((u - 0.44) / (v + 0.1) * 9, 0.5, 76), 3) * smoothstep(0.2, 0.5, v));
    return vignette(c, u, v, 2.0 / 3);
}

/* Noon: a dune with a sharp crest, lit on one side, rippled by the wind. */
static colour dunes(double u, double v, double px) {
    static const double at[] = {0.0, 0.40};
    static const colour sky[] = {{0.22, 0.45, 0.80, 1}, {0.80, 0.86, 0.90, 1}};
    colour c = gradient(at, sky, 2, v);
    double far = 0.43 - 0.06 * fbm(u * 2.5, 0.5, 4, 81);
    double crest = 0.33 + 0.55 * (u - 0.64) * (u - 0.64) + 0.008 * noise(u * 10, 0.5, 82);
    double foot = 0.82 + 0.04 * sin(u * 3.5 + 0.5), ripples;

    c = paint(c, mix(rgb(0.88, 0.67, 0.48), sky[1], 0.4), coverage(far - v, px));
    if (v > crest - px) {
        /*
         * The slip face, in shade, falls away right of a line that curves
         * down and out from the crest's top; the lit side darkens down its
         * slope and the wind ripples it.
         */
        double fall = v - 0.33;
        double face = 0.64 + 0.35 * fall + 0.9 * fall * fall + 0.01 * noise(v * 30, 0.5, 83);
        double lit = coverage(u - face, px * 1.5);
        colour sun_side = mix(rgb(0.96, 0.68, 0.40), rgb(0.80, 0.50, 0.27), smoothstep(crest, 0.95, v));
        colour shade_side =
            mix(rgb(0.46, 0.27, 0.22), rgb(0.66, 0.42, 0.30), smoothstep(face, face + 0.4, u));
        ripples = sin((v * 95 + u * 30 + 6 * fbm(u * 3, v * 3, 3, 84)) * 3.14159265);
        sun_side = scale(sun_side, 0.94 + 0.06 * ripples + 0.05 * noise(u * 400, v * 400, 85));
        sun_side = lighten(sun_side, rgb(1, 0.9, 0.7), 0.15 * smoothstep(face - 0.06, face, u)); /* a lit rim */
        /* Streaks where sand has slid down the slip face. */
        shade_side = scale(shade_side, 0.90 + 0.12 * fbm((u - face) * 30 - v * 12, v * 3, 3, 86));
        c = paint(c, mix(shade_side, sun_side, lit), coverage(crest - v, px));
    }
    /* A nearer dune, its crest softer, in front. */
    if (v > foot - px) {
        colour sand = mix(rgb(0.92, 0.62, 0.35), rgb(0.66, 0.40, 0.23), smoothstep(foot, 1.05, v));
        ripples = sin((v * 70 - u * 20 + 5 * fbm(u * 4, v * 4, 3, 87)) * 3.14159265);
        sand = scale(sand, 0.93 + 0.07 * ripples + 0.05 * noise(u * 400, v * 400, 88));
        c = paint(c, sand, coverage(foot - v, px));
    }
    return vignette(c, u, v, 1.0);
}

/* The skyline of the far mountains: the v of their top edge at u. */
static double skyline(double u) { return 0.62 - 0.44 * ridged(u * 0.9, 91); }

/* The mountains alone, so that the lake can mirror them. */
static colour range_land(double u, double v, double px) {
    static const double at[] = {0.0, 0.5, 0.8};
    static const colour sky[] = {{0.28, 0.34, 0.58, 1}, {0.86, 0.58, 0.56, 1}, {0.99, 0.82, 0.62, 1}};
    colour c = gradient(at, sky, 3, v);
    double far = skyline(u);
    double near = 0.745 - 0.09 * ridged(u * 2.3 + 4, 92);
    if (v > far - px) {
        /*
         * The low sun on the right lights the faces that fall away to the
         * right. A face's slope is read off the skyline over a span that
         * widens with depth below it, so each peak splits into a lit and a
         * shaded side down from its summit; noise breaks the faces up.
         * Snow lies high up, thinning in a ragged line.
         */
        double e = 0.003 + 0.5 * (v - far), fall = (skyline(u + e) - skyline(u - e)) / (2 * e);
        double lit = smoothstep(-0.3, 0.3, fall + 0.8 * (fbm(u * 14, v * 10, 5, 93) - 0.5));
        double snow = smoothstep(0.42, 0.30, v + 0.08 * noise(u * 30, v * 12, 95));
        colour rock = mix(rgb(0.24, 0.22, 0.36), rgb(0.70, 0.48, 0.48), lit);
        colour ice = mix(rgb(0.58, 0.58, 0.76), rgb(1.0, 0.85, 0.80), lit);
        colour m = mix(rock, ice, snow);
        m = mix(m, sky[2], 0.3 * smoothstep(0.45, 0.72, v)); /* haze in the valleys */
        c = paint(c, m, coverage(far - v, px));
    }
    /* Mist in the valley, then a forested ridge close by. */
    c = mix(c, rgb(0.96, 0.86, 0.84), 0.6 * smoothstep(0.55, 0.72, v) * fbm(u * 2, v * 12, 4, 96));
    if (v > near - px) {
        colour forest = scale(rgb(0.13, 0.15, 0.24), 0.75 + 0.5 * fbm(u * 60, v * 60, 4, 97));
        forest = mix(forest, rgb(0.75, 0.62, 0.66), 0.3 * smoothstep(near + 0.02, near - 0.01, v));
        c = paint(c, forest, coverage(near - v, px));
    }
    return c;
}

/* Sunrise in the mountains, four times as wide as high, over a still lake. */
static colour range(double u, double v, double px) {
    const double shore = 0.77;
    if (v < shore) return range_land(u, v, px);
    {
        /* The mirror image, broken by ripples, darker and bluer than the real thing. */
        double ripple = (fbm(u * 3, v * 220, 3, 98) - 0.5) * 0.03;
        colour c = range_land(u + ripple, 2 * shore - v, px);
        c = mix(scale(c, 0.75), rgb(0.10, 0.14, 0.26), 0.15 + 0.5 * smoothstep(shore, 1.0, v));
        return lighten(c, rgb(1.0, 0.9, 0.8), 0.25 * exp(-(v - shore) / 0.003));
    }
}

/* The logo: a badge with a mountain and a sun, a soft shadow, nothing around it. */
static colour logo(double u, double v, double px) {
    const double cu = 0.47, cv = 0.46, radius = 0.36;
    colour c = {0, 0, 0, 0};
    double d = hypot(u - cu, v - cv), shadow = hypot(u - cu - 0.035, v - cv - 0.05);
    double peaks, mountain;

    c = paint(c, rgb(0, 0, 0), 0.55 * smoothstep(radius + 0.10, radius - 0.06, shadow));
    c = paint(c, mix(rgb(1.0, 0.58, 0.24), rgb(0.80, 0.16, 0.36), clamp01((v - cv + radius) / (2 * radius))),
              coverage(d - radius, px));
    c = lighten(c, rgb(1, 1, 1), 0.18 * smoothstep(0.2, -0.3, (v - cv) / radius) * coverage(d - radius, px));
    c = paint(c, rgb(1, 1, 1), coverage(fabs(d - 0.305) - 0.012, px));
    /* Two peaks; the distance to a slope of gradient s is the height gap over sqrt(1 + s^2). */
    peaks = fmin((0.36 + 1.15 * fabs(u - 0.40) - v) / 1.52, (0.45 + 0.95 * fabs(u - 0.58) - v) / 1.38);
    mountain = fmax(peaks, d - 0.265);
    c = paint(c, rgb(1, 1, 1), coverage(mountain, px));
    c = paint(c, rgb(1, 1, 1), coverage(hypot(u - 0.60, v - 0.30) - 0.042, px));
    return c;
}

typedef struct {
    const char *name;
    int width, height;
    int left;     /* where the picture starts in its scene, in pixels: frames of one panorama */
    double grain; /* the strength of the film grain */
    colour (*scene)(double u, double v, double px);
} picture;

static void put_le(unsigned char *p, unsigned long v, int bytes) {
    int i;
    for (i = 0; i < bytes; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

static unsigned char to_byte(double v) { return (unsigned char)(clamp01(v) * 255 + 0.5); }

/* Writes a picture as a 32-bit BMP with an alpha mask, so soft edges survive. */
static int write_bmp(const char *dir, const picture *p) {
    unsigned char header[122] = {'B', 'M'};
    unsigned char *row = malloc((size_t)p->width * 4);
    char path[4096];
    double px = 1.0 / p->height;
    FILE *f;
    int x, y, ok;

    snprintf(path, sizeof path, "%s/%s.bmp", dir, p->name);
    put_le(header + 2, 122 + (unsigned long)p->width * p->height * 4, 4);
    put_le(header + 10, 122, 4);
    put_le(header + 14, 108, 4);
    put_le(header + 18, (unsigned long)p->width, 4);
    put_le(header + 22, (unsigned long)p->height, 4);
    put_le(header + 26, 1, 2);
    put_le(header + 28, 32, 2);
    put_le(header + 30, 3, 4);
    put_le(header + 54, 0x00FF0000ul, 4);
    put_le(header + 58, 0x0000FF00ul, 4);
    put_le(header + 62, 0x000000FFul, 4);
    put_le(header + 66, 0xFF000000ul, 4);
    f = row ? fopen(path, "wb") : NULL;
    if (!f) {
        free(row);
        return 0;
    }
    ok = fwrite(header, sizeof header, 1, f) == 1;
    for (y = p->height - 1; y >= 0 && ok; --y) { /* BMP rows run bottom to top */
        for (x = 0; x < p->width; ++x) {
            int sx = x + p->left;
            colour c = p->scene((sx + 0.5) * px, (y + 0.5) * px, px);
            /* Grain: the same for the three channels, like a film's, triangular in spread. */
            double grain = p->grain * (random01(sx, y, 1) + random01(sx, y, 2) - 1);
            unsigned char *out = row + x * 4;
            out[0] = to_byte(c.b + grain);
            out[1] = to_byte(c.g + grain);
            out[2] = to_byte(c.r + grain);
            out[3] = to_byte(c.a);
        }
        ok = fwrite(row, (size_t)p->width * 4, 1, f) == 1;
    }
    free(row);
    ok = fclose(f) == 0 && ok;
    if (ok) printf("%s\n", path);
    return ok;
}

int main(int argc, char **argv) {
    static const picture pictures[] = {
        {"meadow", 720, 480, 0, 0.035, meadow},
        {"coast", 720, 480, 0, 0.035, coast},
        {"pines", 360, 540, 0, 0.035, pines},
        {"dunes", 480, 480, 0, 0.035, dunes},
        {"range-1", 400, 300, 0, 0.03, range},
        {"range-2", 400, 300, 400, 0.03, range},
        {"range-3", 400, 300, 800, 0.03, range},
        {"logo", 180, 180, 0, 0, logo},
    };
    const char *dir = argc > 1 ? argv[1] : ".";
    size_t i;
    for (i = 0; i < sizeof pictures / sizeof pictures[0]; ++i) {
        if (!write_bmp(dir, &pictures[i])) {
            fprintf(stderr, "make_samples: cannot write %s.bmp in %s\n", pictures[i].name, dir);
            return 1;
        }
    }
    return 0;
}
