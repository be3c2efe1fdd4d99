/*
 * Turns the arguments of the command line into a carve_options value or one error text, and holds
 * the help text and a path clean-up. parse_arguments walks the arguments once, hands values to
 * small parsers that return an empty string on success, and stops at the first error. Checks that
 * involve several options wait until the walk is over, so the options may come in any order. The
 * kinds offered in the help and in error messages are read from media_table, which keeps them in
 * step with the table.
 */
#include "cli/carve_options.h"

#include <charconv>
#include <filesystem>

namespace quarrybin::cli {
namespace {

// The kinds --types takes, comma-separated, from the kinds' table: those of both profiles, or
// those of the extended profile only.
std::string type_list(bool extended_only) {
    std::string out;
    for (const auto& m : media_table) {
        // mpeg is left out of both lists because kind_named refuses it; the two places have to
        // agree.
        if (m.type == media_type::mpeg || m.extended_only != extended_only) continue;
        if (!out.empty()) out += ',';
        out += m.cli_name;
    }
    return out;
}

// The kinds --types accepts: every kind with something that finds it.
std::optional<media_type> kind_named(std::string_view name) {
    auto kind = media_type_from_cli_name(name);
    if (kind == media_type::mpeg) return std::nullopt;
    return kind;
}

// Replaces the whole selection, so the kinds switched on by default are dropped first. An empty
// list is accepted and leaves every kind off. A name given twice has no further effect, and the
// first unknown name ends the parsing with a message.
std::string parse_types(std::string_view list, std::array<bool, media_type_count>& wanted) {
    wanted.fill(false);
    if (list.empty()) return {};
    for (;;) {
        const std::size_t comma = list.find(',');
        // For the last name comma is npos, and substr then takes all that is left. With "a,b" the
        // first pass takes "a" and removes two characters, and the second takes "b" and returns.
        const std::string_view name = list.substr(0, comma);
        const auto kind = kind_named(name);
        if (!kind) {
            return "unknown type '" + std::string(name) + "' in --types (choose from " +
                   type_list(false) + "," + type_list(true) + ")";
        }
        wanted[index_of(*kind)] = true;
        if (comma == std::string_view::npos) return {};
        list.remove_prefix(comma + 1);
    }
}

// Accepts plain decimal digits from 1 to max_jobs and writes jobs only on success.
std::string parse_jobs(std::string_view text, int& jobs) {
    int n = 0;
    // from_chars takes no leading blank or plus sign and reports overflow through ec. It stops at
    // the first foreign character, so "4x" gives 4 with end before the x, which the comparison
    // with the end of the text rejects. "-3" parses and then fails n < 1.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1 ||
        n > max_jobs)
        return "invalid --jobs '" + std::string(text) + "' (a whole number from 1 to " +
               std::to_string(max_jobs) + ")";
    jobs = n;
    return {};
}

std::string parse_profile(std::string_view text, recognition_profile& profile) {
    if (text == "classic")
        profile = recognition_profile::classic;
    else if (text == "extended")
        profile = recognition_profile::extended;
    else
        return "invalid --profile '" + std::string(text) + "' (choose classic or extended)";
    return {};
}

// Shared by --min-size and --max-size, so name is passed in for the message. out keeps its old
// value when the text is not a size.
std::string parse_size_option(std::string_view name, std::string_view text, std::int64_t& out) {
    const std::optional<std::int64_t> size = parse_size(text);
    if (!size)
        return "invalid " + std::string(name) + " '" + std::string(text) +
               "' (a number of bytes, or with K, M or G after it: 500K, 10M, 1G)";
    out = *size;
    return {};
}

} // namespace

std::optional<std::int64_t> parse_size(std::string_view text) {
    return parse_size_text(text);
}

// Either error is set and the options are incomplete, or error is empty and the options can be
// used. Callers have to look at error first.
parse_result parse_arguments(const std::vector<std::string_view>& args) {
    parse_result r;
    carve_options& o = r.options;
    o.wanted.fill(true);
    std::vector<std::string_view> operands;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        // A lone "-" and an empty argument count as operands, which is why empty operands are
        // checked for at the end. After "--" everything is an operand, so a file named "-x.img"
        // can be given.
        if (options_end || a.size() < 2 || a.front() != '-') {
            operands.push_back(a);
            continue;
        }
        if (a == "--") {
            options_end = true;
            continue;
        }
        // --name=value or --name value for the options that take a value.
        std::string_view name = a;
        // Kept apart from an empty string: "--report=" has a value that is empty, while "--report"
        // has none yet and takes the next argument.
        std::optional<std::string_view> value;
        if (const std::size_t eq = a.find('=');
            a.starts_with("--") && eq != std::string_view::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
        }
        // An option whose branch below reads *value must be listed here, since this is what
        // guarantees that value is set by then.
        const bool takes_value = name == "--types" || name == "--report" || name == "--jobs" ||
                                 name == "--profile" || name == "--min-size" ||
                                 name == "--max-size";
        if (value && !takes_value) {
            r.error = "option '" + std::string(name) + "' takes no value";
            return r;
        }
        if (takes_value && !value) {
            if (i + 1 >= args.size()) {
                r.error = "option '" + std::string(name) + "' needs a value";
                return r;
            }
            // The next argument is taken as it is, even when it starts with a dash: "--report
            // --json" names a report file "--json".
            value = args[++i];
        }
        // Help and version return at once, so the missing operands are no error and later
        // arguments are not looked at. An error earlier on the line still comes first.
        if (name == "--help" || name == "-h") {
            o.what = carve_options::action::help;
            return r;
        }
        if (name == "--version") {
            o.what = carve_options::action::version;
            return r;
        }
        if (name == "--types") {
            // Each --types starts afresh, so of several the last one counts.
            r.error = parse_types(*value, o.wanted);
            if (!r.error.empty()) return r;
            // Tells a chosen selection from the default one. Without it the default, which has
            // every kind on, would fail the classic profile's check below.
            o.types_given = true;
        } else if (name == "--report") {
            o.report = std::string(*value);
        } else if (name == "--jobs") {
            r.error = parse_jobs(*value, o.jobs);
            if (!r.error.empty()) return r;
        } else if (name == "--profile") {
            r.error = parse_profile(*value, o.profile);
            if (!r.error.empty()) return r;
        } else if (name == "--min-size") {
            r.error = parse_size_option(name, *value, o.min_size);
            if (!r.error.empty()) return r;
        } else if (name == "--max-size") {
            r.error = parse_size_option(name, *value, o.max_size);
            if (!r.error.empty()) return r;
        } else if (name == "--replace") {
            o.replace = true;
        } else if (name == "--progress") {
            o.progress = true;
        } else if (name == "--verbose") {
            o.verbose = true;
        } else if (name == "--log") {
            o.log = true;
        } else if (name == "--json") {
            o.json = true;
        } else if (name == "--quiet") {
            o.quiet = true;
        } else {
            r.error = "unknown option '" + std::string(a) + "'";
            return r;
        }
    }
    // Done after the loop because --profile may follow --types. The first extended-only kind in
    // table order is the one reported.
    if (o.profile == recognition_profile::classic && o.types_given) {
        for (const auto& m : media_table)
            if (m.extended_only && o.wanted[index_of(m.type)]) {
                r.error = "type '" + std::string(m.cli_name) +
                          "' in --types is found with --profile extended only";
                return r;
            }
    }
    // A negative max_size means that no upper limit was given, so there is nothing to compare.
    // Equal limits pass and select items of exactly that size.
    if (o.max_size >= 0 && o.min_size > o.max_size) {
        r.error = "--min-size is larger than --max-size";
        return r;
    }
    if (o.quiet && o.progress) {
        r.error = "--quiet and --progress cannot be given together";
        return r;
    }
    if (operands.size() < 2) {
        r.error = operands.empty() ? "missing INPUT and OUTPUT" : "missing OUTPUT";
        return r;
    }
    if (operands.size() > 2) {
        r.error = "too many operands: '" + std::string(operands[2]) + "'";
        return r;
    }
    if (operands[0].empty()) {
        r.error = "INPUT is empty";
        return r;
    }
    if (operands[1].empty()) {
        r.error = "OUTPUT is empty: no output folder chosen";
        return r;
    }
    // Copied into strings of their own, since the operands are views into the caller's arguments.
    o.input = std::string(operands[0]);
    o.output = std::string(operands[1]);
    return r;
}

// The type lists are built at each call, so a kind added to media_table shows up here without an
// edit.
std::string usage_text() {
    return "Usage: quarrybin-carve [OPTION]... INPUT OUTPUT\n"
           "Carve the media found in INPUT, a file or a folder tree, into the folder OUTPUT.\n"
           "\n"
           "  --types LIST   kinds to extract, comma-separated from\n"
           "                 " +
           type_list(false) +
           "\n"
           "                 and with --profile extended " +
           type_list(true) +
           "\n"
           "                 (default: all)\n"
           "  --profile NAME recognition rules: classic (the default, the window's rules)\n"
           "                 or extended (walks each format's structure)\n"
           "  --jobs N       scan with N threads (default: one per core); the results are\n"
           "                 the same whatever N is\n"
           "  --min-size N   pass over items smaller than N bytes (default: 0)\n"
           "  --max-size N   pass over items larger than N bytes (default: with the classic\n"
           "                 profile 1G, and 64M for swf; with the extended profile none);\n"
           "                 N may end in K, M or G (1024-based): 500K, 10M, 1G\n"
           "  --replace      write into OUTPUT itself even when it holds items of an earlier\n"
           "                 run, replacing those of the same name (by default such a run\n"
           "                 writes into a new folder OUTPUT/run-2, run-3, ...)\n"
           "  --log          print the log (folder lines and file lines) to standard output,\n"
           "                 or to standard error with --json\n"
           "  --report FILE  save the log as FILE as the run goes, each line ended by CR LF\n"
           "  --json         print the run as one JSON object: the items as they are\n"
           "                 written, then the counters, instead of the statistics\n"
           "  --quiet        show no progress bar\n"
           "  --progress     show progress even when standard error is not a terminal,\n"
           "                 as one line a second\n"
           "  --verbose      also show the image library's messages about icons, with the\n"
           "                 file they are about\n"
           "  --help         show this help and exit\n"
           "  --version      show the version and exit\n"
           "\n"
           "INPUT may be a block device (a disk or memory card), read as one file.\n"
           "SIGINT, SIGTERM and SIGHUP stop the run: the item being written is removed, the\n"
           "statistics, report and JSON are written as for a finished run and say that it\n"
           "stopped; a second signal ends at once.\n"
           "\n"
           "Exit status: 0 when all went well, 1 when an error was reported, 2 for a usage\n"
           "error, 128 + the signal's number when a signal stopped the run. See\n"
           "quarrybin-carve(1) for the output tree and the JSON summary.\n";
}

// Makes arg absolute and drops empty and "." parts: in /data, "./a//b/" becomes "/data/a/b". It
// works on the text alone, so the path need not exist. ".." parts are kept, because after a
// symbolic link they may lead somewhere else than the text suggests.
std::string absolute_path(std::string_view arg) {
    const std::string full = std::filesystem::absolute(std::filesystem::path(arg)).string();
    std::string out;
    std::size_t pos = 0;
    while (pos <= full.size()) {
        std::size_t slash = full.find('/', pos);
        // The last part has no slash behind it, so the end of the text closes it; pos then becomes
        // size + 1 and the loop ends.
        if (slash == std::string::npos) slash = full.size();
        const std::string_view part(full.data() + pos, slash - pos);
        if (!part.empty() && part != ".") {
            out += '/';
            out += part;
        }
        pos = slash + 1;
    }
    // The root folder has no parts to add, so it would otherwise come out as an empty string.
    return out.empty() ? "/" : out;
}

} // namespace quarrybin::cli
