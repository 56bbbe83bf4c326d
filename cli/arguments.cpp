// A small parser of its own rather than a general one: every message it
// gives is written here, each names the word at fault, and a usage error
// always ends by pointing at the help of the command it concerns.
#include "arguments.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "messages.hpp"

namespace tavrel_cli {
namespace {

// Several options may share one id: --gravity and --anchor both carry gravity, so they store to
// the same field and count as the same option when given twice. take and take_list_flag each list
// the whole set in a switch without a default, so a new id needs a place in both.
enum class option_id {
    output, format, weight, opacity, x, y, vertical, overwrite_input, columns, cell, help, version,
    gravity, auto_orient, max_pixels,
    // Real folders.
    files_from, null_separated, skip_invalid, progress, quiet
};

// The rows below fill this by position, so the order of the fields is part of the contract. Each
// row has a letter, a long name or both; the lookups skip whichever is absent.
struct option {
    char short_name;        // '\0': none
    const char *long_name;  // nullptr: none
    bool takes_value;
    option_id id;
};

constexpr option output_option{'o', "output", true, option_id::output};
constexpr option format_option{'f', "format", true, option_id::format};
constexpr option overwrite_option{'\0', "overwrite-input", false, option_id::overwrite_input};
constexpr option help_option{'h', "help", false, option_id::help};
constexpr option version_option{'V', "version", false, option_id::version};
// Placement by corner or edge, EXIF orientation and the pixel limit.
constexpr option gravity_option{'\0', "gravity", true, option_id::gravity};
// The shared id makes '--gravity north --anchor south' fail as given twice, while the messages
// still show whichever spelling was typed.
constexpr option anchor_option{'\0', "anchor", true, option_id::gravity};
constexpr option auto_orient_option{'\0', "auto-orient", false, option_id::auto_orient};
constexpr option max_pixels_option{'\0', "max-pixels", true, option_id::max_pixels};
// Real folders: concat's and grid's options for long lists of files.
constexpr option files_from_option{'\0', "files-from", true, option_id::files_from};
// The letter is the digit '0', a real character, not the '\0' that marks an option without a
// letter.
constexpr option null_option{'0', "null", false, option_id::null_separated};
constexpr option skip_invalid_option{'\0', "skip-invalid", false, option_id::skip_invalid};
constexpr option progress_option{'\0', "progress", false, option_id::progress};
constexpr option quiet_option{'q', "quiet", false, option_id::quiet};

constexpr const char *top_help = R"(Usage: tavrel COMMAND INPUT... -o OUT [OPTION...]

Compose image files (JPEG, PNG, BMP) into a new image file.

Commands:
  blend A B              mix two images channel by channel
  overlay BASE TOP       lay TOP over BASE at a position, with an opacity
  concat IN...           join images side by side, or stacked
  grid IN...             lay images into square cells, shrunk to fit
  info FILE...           print each file's format and size, one line a file

Options:
  -h, --help             show this help; 'tavrel COMMAND --help' shows a
                         command's
  -V, --version          show the version

OUT's extension names its format: .jpg or .jpeg, .png, .bmp, in any case.
'-' as an input reads standard input; as OUT it writes standard output, in
the format -f FMT names (jpg, png or bmp).
Exit status: 0 written, 1 not written, 2 usage error (nothing written).
SIGINT, SIGTERM or SIGHUP while it works leaves OUT as it was, or whole if
it came too late, and then ends the run; a second one ends it at once.
)";

// help_of joins these pieces with nothing in between, so each has to end with its own newline.
constexpr const char *output_line =
    "  -o, --output OUT       the file to write; '-' writes to standard output\n";
constexpr const char *overwrite_lines =
    R"(      --overwrite-input  let OUT be one of the inputs (refused otherwise,
                         since a glob such as *.png picks up an old result)
)";
constexpr const char *gravity_lines = R"(      --gravity G        the corner or edge that -x and -y count from, inward:
                         northwest (the default), north, northeast, west,
                         center (or centre), east, southwest, south or
                         southeast, in any case; --anchor is the same
)";
// The default limit is typed into this text rather than taken from the field it describes, so a
// change of the default has to be made here as well.
constexpr const char *input_lines = R"(      --auto-orient      turn JPEGs upright first, as their EXIF orientation
                         says; other files pass as they are. A turned input
                         costs a full decode and a copy in memory (grid
                         cannot sample it), and one too large for a 2 GiB
                         BMP is refused
      --max-pixels N     refuse, from its header, an input of more than N
                         pixels (default 268435456, 2^28); 0: no limit
)";
constexpr const char *list_lines =
    R"(      --files-from FILE  also read inputs from FILE ('-': standard input), one
                         per line, taken as they are (no quoting; empty lines
                         are ignored), in the place the option stands among
                         the inputs
  -0, --null             the list's names end with a NUL byte instead, as
                         find -print0 writes them
      --skip-invalid     leave out each input that cannot be read or decoded,
                         name it on standard error, and make the call with
                         the rest; exit 0 if a result was written. The call is
                         re-run after a bad file: one bad file costs at most
                         one extra pass; from the second on, the inputs not
                         yet read are first checked one at a time
      --progress         show a progress line on standard error even when it
                         is not a terminal (there as plain lines)
  -q, --quiet            show no progress line; one is shown by default when
                         standard error is a terminal
)";
constexpr const char *common_lines = R"(  -f, --format FMT       jpg, png or bmp, for an OUT whose name does not tell
  -h, --help             show this help

An input of '-' reads standard input.
)";

// Each command's help comes in two halves: this head, and the lines for its own options. help_of
// sets a blank line and the -o line between them.
constexpr const char *blend_help = R"(Usage: tavrel blend A B -o OUT [-w W] [-f FMT]

Mixes A and B channel by channel, alpha included: B*W + A*(1-W), rounded
half up. The output is as large as the larger input each way; where an
input does not reach, it counts as transparent black. OUT may be A or B.
)";
constexpr const char *blend_lines = "  -w, --weight W         the share of B, from 0 to 1 (default 0.5)\n";

constexpr const char *overlay_help = R"(Usage: tavrel overlay BASE TOP -o OUT [-x X] [-y Y] [--gravity G]
                      [--opacity O] [-f FMT]

Composites TOP over BASE (straight alpha, source over) with TOP's top-left
pixel at column X, row Y of BASE. The output grows right and down to hold
all of TOP, never left or up: parts at negative positions are cut away.
OUT may be BASE or TOP.

With --gravity, X and Y count inward from that corner or edge of BASE:
'--gravity southeast -x 20 -y 20' puts TOP 20 pixels from the bottom right,
and the centre rounds down. An offset that fits never grows the output;
when the output does grow, a note on standard error says so.
)";
constexpr const char *overlay_lines = R"(  -x X                   the column of TOP's left edge (default 0)
  -y Y                   the row of TOP's top edge (default 0)
      --opacity O        multiplies TOP's alpha, from 0 to 1 (default 1)
)";

constexpr const char *concat_help = R"(Usage: tavrel concat IN... -o OUT [--vertical] [--overwrite-input] [-f FMT]

Joins the inputs side by side, tops aligned, unscaled; with --vertical,
stacked, left edges aligned. Uncovered area is transparent black. A JPEG
is at most 65535 pixels a side.
)";
constexpr const char *concat_lines = "      --vertical         stack top to bottom instead\n";

constexpr const char *grid_help = R"(Usage: tavrel grid IN... -o OUT [-c N] [-s S] [--overwrite-input] [-f FMT]

Lays the inputs, in order, into square cells of S pixels, N to a row.
Larger inputs are shrunk by nearest-neighbour sampling to fit their cell,
keeping their shape; none is enlarged; each is centred. Empty area is
transparent black. A JPEG is at most 65535 pixels a side.
)";
// The default described here is what the loop at the end of parse_command works out; the two have
// to agree.
constexpr const char *grid_lines = R"(  -c, --columns N        cells per row (default: the smallest N with N*N at
                         least the number of inputs)
  -s, --cell S           the side of each cell in pixels (default 256)
)";

// Unlike the other heads this one is complete, options included, because help_of returns it
// without adding anything.
constexpr const char *info_help = R"(Usage: tavrel info FILE...

Prints each FILE's format and size, one line a file, in the order given:

  photo.jpg: JPEG 4000x3000

The format is JPEG, PNG or BMP; the size is the width and height in pixels
as the library decodes the file, as stored (an EXIF orientation is not
applied). The header is read where it tells the size, so a file cut short
after it is still listed. The last two words are always the format and the
size, so a name with spaces still parses from the end of its line; a name
with control bytes or invalid UTF-8 is quoted as messages quote it, and
'-' (standard input) is shown as '-'.

A file that cannot be read or told is named on standard error, with the
cause, and the rest are still listed. Exit status: 0 every file told, 1 one
or more not told, 2 usage error.

Options:
  -h, --help             show this help

An input of '-' reads standard input.
)";

// One row per command drives the lookup of its name, its help and the options it accepts. An
// option missing from a row is unknown to that command even if take could store it.
struct command_info {
    command id;
    const char *name;
    const char *help;
    const char *option_lines;  // its own, between -o and the common ones
    std::vector<option> options;  // its own first: an unknown letter is matched to them first
};

// The table is built on the first call and lives until the program ends. info, find_long and
// find_short hand out references and pointers into it, so it must not be changed or copied per
// call.
const std::vector<command_info> &commands() {
    static const std::vector<command_info> table{
        {command::blend, "blend", blend_help, blend_lines,
         {output_option, {'w', "weight", true, option_id::weight}, format_option, help_option,
          version_option, auto_orient_option, max_pixels_option}},
        {command::overlay, "overlay", overlay_help, overlay_lines,
         {output_option, {'x', nullptr, true, option_id::x}, {'y', nullptr, true, option_id::y},
          {'\0', "opacity", true, option_id::opacity}, format_option, help_option, version_option,
          gravity_option, anchor_option, auto_orient_option, max_pixels_option}},
        {command::concat, "concat", concat_help, concat_lines,
         {output_option, {'\0', "vertical", false, option_id::vertical}, overwrite_option, format_option,
          help_option, version_option, auto_orient_option, max_pixels_option, files_from_option, null_option,
          skip_invalid_option, progress_option, quiet_option}},
        {command::grid, "grid", grid_help, grid_lines,
         {output_option, {'c', "columns", true, option_id::columns}, {'s', "cell", true, option_id::cell},
          overwrite_option, format_option, help_option, version_option, auto_orient_option,
          max_pixels_option, files_from_option, null_option, skip_invalid_option, progress_option, quiet_option}},
        {command::info, "info", info_help, "", {help_option, version_option}},
    };
    return table;
}

// What is accepted before any command is named. It outlives every parse, so find_long and
// find_short may return pointers into it.
const std::vector<option> top_options{help_option, version_option};

// Needs a row for the command asked for: the search result is dereferenced without a test for the
// end. A new command therefore has to enter the table before anything calls name_of or help_of
// with it.
const command_info &info(command c) {
    return *std::find_if(commands().begin(), commands().end(),
                         [c](const command_info &i) { return i.id == c; });
}

std::string help_of(command c) {
    const command_info &i = info(c);
    if (c == command::info) return i.help;
    // This pair has to match the rows that carry files_from_option and its companions, or the help
    // would show options the parser refuses, or hide ones it takes.
    const bool lists = c == command::concat || c == command::grid;
    // The first std::string makes every + after it a string join, as two bare literals cannot be
    // added. The conditionals need their parentheses because ?: binds more loosely than +.
    return std::string(i.help) + "\n" + output_line + i.option_lines +
           (c == command::overlay ? gravity_lines : "") + (lists ? overwrite_lines : "") +
           (lists ? list_lines : "") + input_lines + common_lines;
}

// TAVREL_VERSION has to expand to a string literal, since the three parts are joined by the
// compiler and not at run time.
const char *const version_text = "tavrel " TAVREL_VERSION "\n";

// Edits between two words, a swap of neighbours counting as one.
std::size_t distance(std::string_view a, std::string_view b) {
    // d[i][j] is the number of edits between the first i characters of a and the first j of b. The
    // extra row and column stand for the empty prefix.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Against an empty word each character costs one edit, which seeds the first column and,
    // below, the first row.
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of dropping a character of a, adding one of b, or putting one in place
            // of the other; the comparison adds 0 when the two are equal and 1 when they differ.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // The last two characters are crossed over. For "gird" and "grid" at i = 3, j = 3, 'r'
            // and 'i' match crosswise, so the cost is d[1][1] + 1 = 1 instead of the 2 that two
            // replacements take.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The name a mistyped word most likely meant: the one prefix it is of, or
// one within two edits that leave at least half of the word standing.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string> &names) {
    // A single letter says too little to count as a prefix, so it goes straight to the distance
    // test, which it cannot pass with an edit either: 2 * 1 is more than 1.
    if (word.size() >= 2) {
        std::vector<std::string> prefixed;
        for (const std::string &n : names)
            if (n.starts_with(word)) prefixed.push_back(n);
        // Only an unambiguous prefix decides. "nor" begins north, northwest and others, so it
        // falls through to the distances; there north is 2 edits away, 2 * 2 exceeds 3, and
        // nothing is suggested.
        if (prefixed.size() == 1) return prefixed.front();
    }
    std::optional<std::string> best;
    // One more than the largest distance accepted, so the strict comparison below admits 0, 1 and
    // 2.
    std::size_t best_distance = 3;
    for (const std::string &n : names) {
        const std::size_t d = distance(word, n);
        // A later name has to be strictly closer, so on a tie the earlier one in the list stays.
        // The second test refuses "bln" for "blend": 2 edits, and 2 * 2 is more than its 3
        // letters.
        if (d < best_distance && 2 * d <= word.size()) best = n, best_distance = d;
    }
    return best;
}

std::string spelled(const option &o) {
    // The braces make a string of two characters. With parentheses the same arguments would mean a
    // count and a fill character.
    return o.long_name ? std::string("--") + o.long_name : std::string{'-', o.short_name};
}

// Tries the cheap guesses by shape first and the comparison of whole names last. typed is the
// option without its "=value" when parse_command cuts one off, so the length tests see "--w" for
// "--w=0.3".
std::string unknown_option(std::string_view typed, const std::vector<option> &options) {
    std::string message = "unknown option " + quoted_name(typed);
    std::optional<std::string> guess;
    if (typed.size() == 2) {  // one letter: the long option it begins, if any
        // The first match wins, which is where the order of a command's options shows: "-v"
        // suggests --vertical for concat, where that row stands before --version, and --version
        // for blend. The cast is needed because tolower is undefined for negative char values.
        for (const option &o : options)
            if (o.long_name && std::tolower(static_cast<unsigned char>(typed[1])) == o.long_name[0]) {
                guess = spelled(o);
                break;
            }
    } else if (typed.size() == 3 && typed[1] == '-') {  // "--x": a letter with two dashes
        // "--o" becomes '-o'. When no letter fits, guess stays empty and the word still gets the
        // comparison below.
        for (const option &o : options)
            if (o.short_name == typed[2]) guess = std::string{'-', o.short_name};
    }
    // A word with a single dash and more than one letter after it, such as "-qh", matches none of
    // the shapes above and gets no suggestion.
    if (!guess && typed.starts_with("--")) {
        std::vector<std::string> names;
        for (const option &o : options)
            if (o.long_name) names.emplace_back(o.long_name);
        // The dashes come off before the comparison, so they neither count as matching letters nor
        // lengthen the word, and go back on for the message.
        if (const auto n = nearest(typed.substr(2), names)) guess = "--" + *n;
    }
    if (guess) message += "; did you mean '" + *guess + "'?";
    return message;
}

// Matches the whole name only; a unique prefix such as "--out" is not accepted here but merely
// suggested by unknown_option. The result points into options, which has to outlive it. The null
// test comes first because a string_view cannot be compared with a null pointer.
const option *find_long(const std::vector<option> &options, std::string_view name) {
    for (const option &o : options)
        if (o.long_name && name == o.long_name) return &o;
    return nullptr;
}

// Case counts: -V is the version while -v is unknown. The '\0' test keeps options without a letter
// from ever matching.
const option *find_short(const std::vector<option> &options, char letter) {
    for (const option &o : options)
        if (o.short_name != '\0' && o.short_name == letter) return &o;
    return nullptr;
}

// Whether a word is spelled as one of the command's options: "-o",
// "-ofile", "--output" or "--output=file".
bool names_option(std::string_view word, const std::vector<option> &options) {
    if (word.size() < 2 || word[0] != '-') return false;
    // For "--output=file" the '=' is at 8, so 6 characters from 2 on give "output". Without an '='
    // find returns npos, and npos - 2 is still far past the end, where substr stops by itself.
    if (word[1] == '-') return find_long(options, word.substr(2, word.find('=') - 2)) != nullptr;
    const option *o = find_short(options, word[1]);
    // Text glued to a letter is a value, so "-ofile" counts and "-hfile" does not.
    return o && (word.size() == 2 || o->takes_value);
}

// Whole text only: "12abc", " 1" and "" are not numbers.
std::optional<int> whole_number(std::string_view text) {
    int value = 0;
    // from_chars skips no spaces, takes no leading '+' and ignores the locale. A number too large
    // for int comes back as an error rather than wrapped, and so is refused like any other bad
    // text.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<float> unit_number(std::string_view text) {
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // This test comes before the one on the error because an out-of-range number still reports
    // where it ended: "1e-50abc" is turned away here. Empty text passes it, as both ends coincide,
    // and is refused as an invalid argument below.
    if (end != text.data() + text.size()) return std::nullopt;
    // "1e-50" is taken as what strtof rounds it to, "1e50" rounds to infinity and is refused, and
    // "-1e-50" is refused for its sign. The copy into a std::string supplies the terminating NUL
    // that strtof needs.
    if (error == std::errc::result_out_of_range) {
        // Too small for a float is still in range, unless it is below 0; too
        // large is not. The text is a number already: strtof only tells which.
        const float rounded = std::strtof(std::string(text).c_str(), nullptr);
        if (std::isinf(rounded) || text.front() == '-') return std::nullopt;
        value = rounded;
    } else if (error != std::errc{}) {
        return std::nullopt;
    }
    // from_chars reads "nan" as a number, and both comparisons are false for it, so it needs a
    // test of its own.
    if (std::isnan(value) || value < 0.0f || value > 1.0f) return std::nullopt;
    return value;
}

// A word of the command line as a message shows it, escaped where it
// holds bytes that would not print.
std::string quoted(std::string_view text) { return quoted_name(text); }

// The compass names other image tools take, in either spelling of the
// centre, and with a hyphen as some write them.
const std::pair<const char *, gravity> gravity_names[] = {
    {"northwest", gravity::northwest}, {"north", gravity::north},   {"northeast", gravity::northeast},
    {"west", gravity::west},           {"center", gravity::center}, {"centre", gravity::center},
    {"east", gravity::east},           {"southwest", gravity::southwest}, {"south", gravity::south},
    {"southeast", gravity::southeast}, {"north-west", gravity::northwest}, {"north-east", gravity::northeast},
    {"south-west", gravity::southwest}, {"south-east", gravity::southeast},
};
// Kept by hand next to the table above: it has the nine positions once each and leaves out the
// other spellings, which are accepted all the same.
constexpr const char *gravity_list = "northwest, north, northeast, west, center, east, southwest, south, southeast";

// Folds the case of a copy, since the table is in lower case and the caller still needs the text
// as typed for its message.
std::optional<gravity> gravity_named(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto &[name, g] : gravity_names)
        if (lower == name) return g;
    return std::nullopt;
}

// Stores one option's value, or says why it cannot be taken.
std::optional<std::string> take(option_id id, std::string_view option_typed, std::string_view value,
                                invocation &call) {
    // A string_view cannot be joined with +, and each message below starts with the option as it
    // was typed.
    const std::string typed(option_typed);
    // An empty result means success here, the reverse of the number readers it calls, where empty
    // means failure. The field is written only once the value has passed.
    const auto unit = [&](float &field) -> std::optional<std::string> {
        if (const auto v = unit_number(value)) {
            field = *v;
            return std::nullopt;
        }
        return typed + " must be a number from 0 to 1, not " + quoted(value);
    };
    // Positions pass INT_MIN as low, so any int is accepted, while counts and sizes pass 1. The
    // message prints the same bound that was tested.
    const auto whole = [&](int &field, int low) -> std::optional<std::string> {
        const auto v = whole_number(value);
        if (v && *v >= low) {
            field = *v;
            return std::nullopt;
        }
        return typed + " must be a whole number from " + std::to_string(low) + " to " +
               std::to_string(INT_MAX) + ", not " + quoted(value);
    };
    switch (id) {
        case option_id::output:
            // "--output=" arrives here with an empty value. It has to be refused, because
            // parse_command reads an empty output as no -o at all.
            if (value.empty()) return typed + " needs a file name, or '-' for standard output";
            call.output = value;
            return std::nullopt;
        case option_id::format:
            // The assignment is the test: a word that names no format leaves the field empty, and
            // parse_command then drops the whole call for a usage error.
            if (!(call.format = format_named(value)))
                return typed + " must be jpg, png or bmp, not " + quoted(value);
            return std::nullopt;
        case option_id::weight: return unit(call.weight);
        case option_id::opacity: return unit(call.opacity);
        case option_id::x: return whole(call.x, INT_MIN);
        case option_id::y: return whole(call.y, INT_MIN);
        // With 1 as the lowest value, a 0 in columns can only mean that -c was not given, which
        // parse_command relies on.
        case option_id::columns: return whole(call.columns, 1);
        case option_id::cell: return whole(call.cell, 1);
        case option_id::gravity: {
            if (const auto g = gravity_named(value)) {
                call.anchor = *g;
                return std::nullopt;
            }
            std::string message = typed + " must be one of " + gravity_list + ", not " + quoted(value);
            std::vector<std::string> names;
            for (const auto &[name, g] : gravity_names) names.emplace_back(name);
            // nearest compares case exactly, so "NORHT" has to be folded before it can be found
            // two neighbouring letters away from "north".
            std::string lower(value);
            for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (const auto n = nearest(lower, names)) message += "; did you mean " + quoted(*n) + "?";
            return message;
        }
        case option_id::max_pixels: {
            // Wider than whole_number's int, as a pixel count may pass INT_MAX. For an unsigned
            // type from_chars does not accept a minus sign, so "-1" is refused instead of wrapping
            // round.
            unsigned long long v = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), v);
            if (error == std::errc{} && end == value.data() + value.size()) {
                call.max_pixels = v;
                return std::nullopt;
            }
            return typed + " must be a whole number from 0 to " + std::to_string(ULLONG_MAX) + ", not " +
                   quoted(value);
        }
        case option_id::files_from:
            if (value.empty()) return typed + " needs a file name, or '-' for standard input";
            call.files_from = value;
            // The number of inputs seen so far marks where the list's names belong: in 'concat
            // a.png --files-from list b.png' it is 1, between the two.
            call.files_from_at = call.inputs.size();
            return std::nullopt;
        // Flags, which take no value.
        case option_id::vertical:
        case option_id::overwrite_input:
        case option_id::help:
        case option_id::version:
        case option_id::auto_orient:
        case option_id::null_separated:
        case option_id::skip_invalid:
        case option_id::progress:
        case option_id::quiet:
            // parse_command deals with options without a value before it would call this function;
            // the cases are listed so that the switch covers every id.
            break;
    }
    return std::nullopt;
}

// The real-folder flags; false for any other option. Of --progress and
// --quiet the last one given counts, so an alias may set one and the
// command line the other.
bool take_list_flag(option_id id, invocation &call) {
    // True tells parse_command that the option is finished with. Setting a flag again changes
    // nothing, so repeats are allowed, unlike options with values.
    switch (id) {
        case option_id::null_separated: call.null_separated = true; return true;
        case option_id::skip_invalid: call.skip_invalid = true; return true;
        case option_id::progress: call.progress = invocation::progress_mode::shown; return true;
        case option_id::quiet: call.progress = invocation::progress_mode::hidden; return true;
        case option_id::output:
        case option_id::format:
        case option_id::weight:
        case option_id::opacity:
        case option_id::x:
        case option_id::y:
        case option_id::vertical:
        case option_id::overwrite_input:
        case option_id::columns:
        case option_id::cell:
        case option_id::help:
        case option_id::version:
        case option_id::gravity:
        case option_id::auto_orient:
        case option_id::max_pixels:
        case option_id::files_from:
            break;
    }
    return false;
}

// Builds a fresh result, so nothing of a half-filled call reaches the caller. context is empty for
// errors that belong to no command.
parse_result usage(std::string message, std::optional<command> context) {
    parse_result r;
    r.what = parse_result::kind::usage_error;
    r.text = std::move(message);
    r.context = context;
    return r;
}

// Writes nothing itself: the text travels back in the result for the caller to print.
parse_result print(std::string text) {
    parse_result r;
    r.what = parse_result::kind::print;
    r.text = std::move(text);
    return r;
}

std::optional<command> command_named(std::string_view word) {
    for (const command_info &i : commands())
        if (word == i.name) return i.id;
    return std::nullopt;
}

parse_result unknown_command(std::string_view word) {
    std::vector<std::string> names;
    for (const command_info &i : commands()) names.emplace_back(i.name);
    // "help" has no row in the table since parse handles it as a word of its own, so it is added
    // by hand to be suggested for "hlep".
    names.emplace_back("help");
    std::string message = "unknown command " + quoted(word);
    if (const auto n = nearest(word, names)) message += "; did you mean " + quoted(*n) + "?";
    return usage(message, std::nullopt);
}

// info takes files and no options but help: every word that does not
// begin with '-' is a file, as is '-' alone and every word after "--".
parse_result parse_info(const std::vector<std::string_view> &args) {
    const std::vector<option> &options = info(command::info).options;
    parse_result result;
    result.what = parse_result::kind::run;
    result.call.name = command::info;
    bool options_ended = false;
    // The first option met ends the parse: 'info a.jpg --help' prints the help and forgets the
    // file, while an unknown option before it is reported instead.
    for (const std::string_view arg : args) {
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (options_ended || arg.size() < 2 || arg[0] != '-') {
            result.call.inputs.emplace_back(arg);
        } else {
            // The whole word has to match, as no option of info takes a value: "--help=x" and
            // "-hV" are both unknown.
            const option *found = arg[1] == '-' ? find_long(options, arg.substr(2))
                                  : arg.size() == 2 ? find_short(options, arg[1])
                                                    : nullptr;
            if (!found) return usage(unknown_option(arg, options), command::info);
            // The row for info holds only help and version, so whatever is not help is the
            // version. A third option there would need a branch here.
            return print(found->id == option_id::help ? help_of(command::info) : version_text);
        }
    }
    if (result.call.inputs.empty()) return usage("info needs at least one file", command::info);
    // The first reader would use the stream up. The count also takes in a '-' that follows "--",
    // which is stored like any other.
    if (std::count(result.call.inputs.begin(), result.call.inputs.end(), "-") > 1)
        return usage("standard input ('-') can be read only once", command::info);
    return result;
}

// Works in two passes: the loop reads words from left to right and stops at the first bad one, and
// the checks after it look at the call as a whole. So 'concat --help --bogus' prints the help, but
// 'concat --bogus --help' is an error.
parse_result parse_command(command c, const std::vector<std::string_view> &args) {
    const std::vector<option> &options = info(c).options;
    parse_result result;
    result.what = parse_result::kind::run;
    invocation &call = result.call;
    call.name = c;
    // Ids of the options with a value seen so far, to refuse a second one. Flags are not recorded.
    std::vector<option_id> given;
    bool options_ended = false;
    std::optional<std::string_view> option_after_end;  // the first word after "--" that names an option
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
            continue;
        }
        // Only remembered at this point: the word still becomes an input just below, and is
        // mentioned only if the finished command line turns out to lack something.
        if (options_ended && !option_after_end && names_option(arg, options)) option_after_end = arg;
        if (options_ended || arg.size() < 2 || arg[0] != '-') {  // "-" alone is a path
            call.inputs.emplace_back(arg);
            continue;
        }
        const option *found = nullptr;
        std::string_view typed;
        // Empty means that no value was attached to the word, which differs from an attached but
        // empty one: "--output=" must not swallow the next word.
        std::optional<std::string_view> value;
        if (arg[1] == '-') {
            const std::size_t equals = arg.find('=');
            // Without an '=' equals is npos, and substr then gives the whole word.
            typed = arg.substr(0, equals);
            found = find_long(options, typed.substr(2));
            if (!found) return usage(unknown_option(typed, options), c);
            if (equals != std::string_view::npos) {
                if (!found->takes_value) return usage("option " + quoted(typed) + " takes no value", c);
                value = arg.substr(equals + 1);
            }
        } else {
            // "-weight" means --weight, not -w with "eight".
            if (arg.size() > 2 && find_long(options, arg.substr(1)))
                return usage("unknown option " + quoted(arg) + "; did you mean '-" + std::string(arg) + "'?", c);
            // "-w0.3" splits into "-w" and "0.3", and "-x-5" into "-x" and "-5". Everything after
            // the letter is the value.
            typed = arg.substr(0, 2);
            found = find_short(options, arg[1]);
            // Letters cannot be bundled: in "-qh" the q takes no value, so the whole word is
            // refused rather than read as -q -h.
            if (!found || (arg.size() > 2 && !found->takes_value)) return usage(unknown_option(arg, options), c);
            if (arg.size() > 2) value = arg.substr(2);
        }
        // Answered before any check of completeness, so the help can be had without inputs or an
        // output.
        if (found->id == option_id::help) return print(help_of(c));
        if (found->id == option_id::version) return print(version_text);
        if (take_list_flag(found->id, call)) continue;
        // With help, version and the list flags gone, only --auto-orient, --vertical and
        // --overwrite-input can get here, and the last is whatever the other two are not. A new
        // flag needs its own branch, or it would allow an input to be overwritten.
        if (!found->takes_value) {
            if (found->id == option_id::auto_orient) call.auto_orient = true;
            else (found->id == option_id::vertical ? call.vertical : call.overwrite_input) = true;
            continue;
        }
        if (!value) {
            if (i + 1 == args.size()) return usage("option " + quoted(typed) + " needs a value", c);
            // The next word is taken whatever it looks like, which is what lets '-x -5' work; it
            // also makes '-o --help' name a file "--help". Moving i on keeps the word from being
            // read again as an input.
            value = args[++i];
        }
        // Compared by id and not by spelling, so '-o a.png --output b.png' is caught too.
        if (std::find(given.begin(), given.end(), found->id) != given.end())
            return usage("option " + quoted(typed) + " is given twice", c);
        given.push_back(found->id);
        if (const auto error = take(found->id, typed, *value, call)) return usage(*error, c);
    }

    // An option after "--" is taken as an input, which is what "--" is for;
    // when the command line then falls short, that is the likely slip.
    const std::string after_end =
        option_after_end ? "; " + quoted(*option_after_end) + " after '--' is an input: options go before '--'" : "";
    // In 'concat a.png -- b.png -o out.png' both "-o" and "out.png" became inputs, so this fails
    // and after_end names the "-o" as the cause.
    if (call.output.empty()) return usage("no output given: name it with -o OUT" + after_end, c);
    const std::size_t count = call.inputs.size();
    if (c == command::blend && count != 2)
        return usage("blend takes two inputs, A and B; " + std::to_string(count) + " given" + after_end, c);
    if (c == command::overlay && count != 2)
        return usage("overlay takes two inputs, BASE and TOP; " + std::to_string(count) + " given" + after_end, c);
    // A list's inputs are counted once it is read.
    if (count == 0 && !call.files_from) return usage(std::string(name_of(c)) + " needs at least one input", c);
    // Checked after the loop because the two options may come in either order.
    if (call.null_separated && !call.files_from)
        return usage("-0 (--null) applies only to a list read with --files-from", c);
    // An absent list compares unequal to "-", so this needs no separate test for one.
    if (call.files_from == "-" && std::count(call.inputs.begin(), call.inputs.end(), "-") > 0)
        return usage("standard input cannot be both the list (--files-from -) and an input ('-')", c);
    // Keeps the column search below within int: with a 32-bit int it stops at 46341 at the latest,
    // whose square is the first above INT_MAX.
    if (count > static_cast<std::size_t>(INT_MAX)) return usage("too many inputs", c);
    if (std::count(call.inputs.begin(), call.inputs.end(), "-") > 1)
        return usage("standard input ('-') can be read only once", c);
    // Has to come before the loop, which overwrites the 0 that shows -c was not given.
    call.columns_auto = c == command::grid && call.columns == 0;
    // Counts up to the smallest square that holds the inputs: for 5 it passes 1 and 4 and stops at
    // 3, as 9 is enough. With no inputs yet, only a list, it stays 0. The casts make the product
    // size_t, so it cannot overflow int.
    if (c == command::grid && call.columns == 0)
        while (static_cast<std::size_t>(call.columns) * static_cast<std::size_t>(call.columns) < count)
            ++call.columns;
    return result;
}

}  // namespace

// Any case is accepted, and "jpeg" besides "jpg", though the usage message names only the shorter
// one. An empty result means no known format.
std::optional<output_format> format_named(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "jpg" || lower == "jpeg") return output_format::jpeg;
    if (lower == "png") return output_format::png;
    if (lower == "bmp") return output_format::bmp;
    return std::nullopt;
}

const char *name_of(command c) { return info(c).name; }

const char *name_of(gravity g) {
    // The first row with the value wins, so the plain spellings have to stay ahead of their
    // variants: "center" before "centre", "northwest" before "north-west".
    for (const auto &[name, each] : gravity_names)
        if (each == g) return name;
    return "northwest";
}

// Starts at 1, so even a count of 0 gives one column; 9 gives 3 and 10 gives 4. Unlike the loop in
// parse_command it never returns 0.
int near_square_columns(std::size_t count) {
    int columns = 1;
    while (static_cast<std::size_t>(columns) * static_cast<std::size_t>(columns) < count) ++columns;
    return columns;
}

const char *extension_of(output_format f) {
    switch (f) {
        case output_format::jpeg: return "jpg";
        case output_format::png: return "png";
        // Leaves the switch for the return below, which also gives every path a value.
        case output_format::bmp: break;
    }
    return "bmp";
}

std::string help_pointer(std::optional<command> c) {
    return c ? std::string("Run 'tavrel ") + name_of(*c) + " --help' for usage."
             : std::string("Run 'tavrel --help' for usage.");
}

parse_result parse(int argc, char **argv) {
    // Skips the program's name. The min covers an argc of 0, where starting at argv + 1 would run
    // past the end. The views point into argv, so no text is copied here.
    const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
    if (args.empty()) return usage("a command is required: blend, overlay, concat, grid or info", std::nullopt);
    const std::string_view first = args[0];
    // Tested before the table, which has no such command.
    if (first == "help") {
        if (args.size() == 1) return print(top_help);
        if (args.size() > 2) return usage("help takes one command", std::nullopt);
        if (const auto c = command_named(args[1])) return print(help_of(*c));
        return unknown_command(args[1]);
    }
    // A lone '-' is not an option and ends up as an unknown command. Options of a command are not
    // known here, so '-o' before the command's name is refused.
    if (first.size() > 1 && first[0] == '-') {
        const option *found = first.starts_with("--") ? find_long(top_options, first.substr(2))
                              : first.size() == 2   ? find_short(top_options, first[1])
                                                    : nullptr;
        if (!found) return usage(unknown_option(first, top_options), std::nullopt);
        // The words after it are not looked at: '--version anything' still prints the version.
        return print(found->id == option_id::help ? top_help : version_text);
    }
    if (const auto c = command_named(first)) {
        // info gets a parser of its own because it has no output, and parse_command insists on
        // one.
        const std::vector<std::string_view> rest(args.begin() + 1, args.end());
        return *c == command::info ? parse_info(rest) : parse_command(*c, rest);
    }
    return unknown_command(first);
}

}  // namespace tavrel_cli
