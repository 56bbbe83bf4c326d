// The tool's command line: five commands, their options, and the help that
// describes them. Parsing looks at the words alone; what needs the file
// system (formats, terminals, same files) is judged after it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel_cli {

// info is no composition: it reads its files' headers and calls the
// library only where a header cannot tell the size.
enum class command { blend, overlay, concat, grid, info };
enum class output_format { jpeg, png, bmp };

// Where overlay's -x and -y count from: a corner, an edge's middle or the
// centre of BASE, named by the compass.
enum class gravity { northwest, north, northeast, west, center, east, southwest, south, southeast };

// The largest input the tool hands to the library unless told otherwise:
// 2^28 pixels, a GiB of decoded pixels, well above any camera's photograph
// (200 megapixels) and far below what a forged header can claim.
inline constexpr unsigned long long default_max_pixels = 1ull << 28;

// One run of the library, as the command line asks for it.
struct invocation {
    command name = command::blend;
    std::vector<std::string> inputs;
    std::string output;
    std::optional<output_format> format;  // from -f
    float weight = 0.5f;
    float opacity = 1.0f;
    int x = 0, y = 0;
    bool vertical = false;
    bool overwrite_input = false;
    int columns = 0;  // as given; the parser makes 0 as near square as the count allows
    int cell = 256;
    // Placement by corner or edge (overlay --gravity): -x and -y then count
    // inward from it.
    gravity anchor = gravity::northwest;
    // Turning phone photos upright (--auto-orient).
    bool auto_orient = false;
    // The pixel limit (--max-pixels), judged from the inputs' headers; 0: none.
    unsigned long long max_pixels = default_max_pixels;

    // Real folders: inputs listed in a file, bad inputs left out, a progress line.
    std::optional<std::string> files_from;  // --files-from FILE; "-" reads the list from standard input
    std::size_t files_from_at = 0;          // the list's entries go after this many command-line inputs
    bool null_separated = false;            // -0: the list's names end with NUL, not newline
    bool skip_invalid = false;
    enum class progress_mode { automatic, shown, hidden };
    progress_mode progress = progress_mode::automatic;
    bool columns_auto = false;  // -c not given: near square for the inputs the call ends up with
};

// A run, a text for standard output (help, version), or a usage error.
struct parse_result {
    enum class kind { run, print, usage_error };
    kind what = kind::usage_error;
    invocation call;
    std::string text;  // the help or version text, or the error without "tavrel: "
    std::optional<command> context;  // the command whose help a usage error points to
};

parse_result parse(int argc, char **argv);

const char *name_of(command c);

// The line that ends every usage error: the command's own help, or the tool's.
std::string help_pointer(std::optional<command> c);

// The smallest N with N*N at least `count`: grid's columns when -c is not given.
int near_square_columns(std::size_t count);

// "jpg", "jpeg", "png" or "bmp" in any case, as -f or an extension names them.
std::optional<output_format> format_named(std::string_view text);

// The extension spelled the way -f takes it ("jpg", "png", "bmp").
const char *extension_of(output_format f);

// The name --gravity takes for `g` ("southeast").
const char *name_of(gravity g);

}  // namespace tavrel_cli
