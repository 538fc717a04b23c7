/*
 * Turns an argument list into a ParsedArgs according to a CommandLine table, and writes the usage,
 * help and error texts from that same table. parse works in two passes: tokenize gives each
 * argument a kind through classify, then a loop hands positionals out in table order and lets
 * options take values from the tokens after them. Tokens point into the table, so it has to stay
 * alive and unchanged while parse runs. Mistakes come back as messages in the result. Missing and
 * leftover arguments are judged last, so a help or version option reached earlier wins over them.
 */
#include "cmdline/option_table.hpp"

#include <algorithm>
#include <variant>

#include "tallyslip/version.hpp"

namespace tallyslip::cmdline {
namespace {

// Matches whole spellings only; abbreviations are left to classify.
const OptionDef* find_exact(const CommandLine& line, const std::string& name) {
    for (const auto& def : line.options) {
        if (std::find(def.names.begin(), def.names.end(), name) != def.names.end()) return &def;
    }
    return nullptr;
}

// Joins all spellings for error messages, as in "-h/--help".
std::string display_name(const OptionDef& def) {
    std::string out;
    for (const auto& n : def.names) {
        if (!out.empty()) out += "/";
        out += n;
    }
    return out;
}

bool takes_value(OptionKind kind) { return kind == OptionKind::text || kind == OptionKind::integer; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "-1", "-20", "-.5", "-3.25": values, never options, since no option of
// these programs looks like a number.
bool looks_like_negative_number(const std::string& s) {
    if (s.size() < 2 || s[0] != '-') return false;
    size_t i = 1;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == s.size()) return true;
    if (s[i] != '.') return false;
    // Steps past the point; at least one digit has to follow, so "-.5" is a number and "-5." is
    // not.
    size_t frac_start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i == s.size() && i > frac_start;
}

// May become a positional argument or the value of the option before it; only parse's loop settles
// which.
struct Positional {
    std::string text;
};
// Begins like an option but matches none; parse collects it and reports it at the end.
struct Unknown {
    std::string text;
};
struct Optional {
    const OptionDef* def;
    std::string spelling;  // as matched, e.g. "-h" or "--save-to"
    // Text joined to the option: "out" for "--save-to=out", "x" for "-hx". An empty string, from
    // "--save-to=", still counts as given.
    std::optional<std::string> explicit_value;
};
// Stands for the first "--"; it is kept as a token because option_value has to step over it.
struct Separator {};
using Token = std::variant<Positional, Unknown, Optional, Separator>;

struct AmbiguousOption {
    std::string message;
};

// Decides what one argument is, before any of them is consumed, so an
// ambiguous abbreviation is reported wherever it stands.
std::variant<Token, AmbiguousOption> classify(const CommandLine& line, const std::string& arg) {
    if (arg.empty() || arg[0] != '-') return Token{Positional{arg}};
    // Exact spellings come before abbreviations, so an option whose name begins another option's
    // name can still be given.
    if (const OptionDef* def = find_exact(line, arg)) return Token{Optional{def, arg, std::nullopt}};
    // A lone "-" is an ordinary value.
    if (arg.size() == 1) return Token{Positional{arg}};

    auto eq = arg.find('=');
    // Splits at the first "=", so the value may contain more of them: "--save-to=a=b" gives "a=b".
    if (eq != std::string::npos) {
        std::string name = arg.substr(0, eq);
        if (const OptionDef* def = find_exact(line, name)) return Token{Optional{def, name, arg.substr(eq + 1)}};
    }

    std::vector<Optional> matches;
    if (arg[1] == '-') {
        std::string prefix = eq == std::string::npos ? arg : arg.substr(0, eq);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = arg.substr(eq + 1);
        // Collects every long name that starts with the prefix: "--sa=out" finds only --save-to,
        // while "--order" finds both order number options and is ambiguous.
        for (const auto& def : line.options) {
            for (const auto& name : def.names) {
                if (name.rfind(prefix, 0) == 0) matches.push_back({&def, name, value});
            }
        }
    } else {
        // "-hx": the short option followed by more text in the same argument.
        std::string short_name = arg.substr(0, 2);
        for (const auto& def : line.options) {
            for (const auto& name : def.names) {
                if (name == short_name) {
                    matches.push_back({&def, name, arg.substr(2)});
                } else if (name.rfind(arg, 0) == 0) {
                    // The whole argument abbreviates a longer name with a single dash, so no text
                    // is left over as a value.
                    matches.push_back({&def, name, std::nullopt});
                }
            }
        }
    }
    if (matches.size() > 1) {
        std::string names;
        for (const auto& m : matches) {
            if (!names.empty()) names += ", ";
            names += m.spelling;
        }
        // The message shows the abbreviation without its "=value".
        std::string shown = eq == std::string::npos ? arg : arg.substr(0, eq);
        return AmbiguousOption{"ambiguous option: " + shown + " could match " + names};
    }
    if (matches.size() == 1) return Token{matches.front()};

    // Checked after the options, so a table entry spelled like a number would win. With none, "-5"
    // becomes a positional and can serve as the value in "--order-number-from -5".
    if (looks_like_negative_number(arg)) return Token{Positional{arg}};
    // An argument with a space inside that matched no option is taken as text, not as a mistyped
    // option.
    if (arg.find(' ') != std::string::npos) return Token{Positional{arg}};
    return Token{Unknown{arg}};
}

ParsedArgs fail(std::string message) {
    // Starts from an empty result, so nothing read before the mistake is handed on.
    ParsedArgs r;
    r.action = ParseAction::error;
    r.error = std::move(message);
    return r;
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Every argument as a token, or the first ambiguous abbreviation among them.
std::variant<std::vector<Token>, AmbiguousOption> tokenize(const CommandLine& line,
                                                           const std::vector<std::string>& args) {
    std::vector<Token> tokens;
    tokens.reserve(args.size());
    bool after_separator = false;
    for (const auto& arg : args) {
        if (after_separator) {
            // Past the separator even "--help" or another "--" is plain text.
            tokens.push_back(Positional{arg});
        } else if (arg == "--") {
            after_separator = true;
            tokens.push_back(Separator{});
        } else {
            auto c = classify(line, arg);
            // The first ambiguous argument ends the pass, before any option has taken effect.
            if (auto* amb = std::get_if<AmbiguousOption>(&c)) return std::move(*amb);
            tokens.push_back(std::get<Token>(std::move(c)));
        }
    }
    return tokens;
}

// Options without a value: "-hh" repeats -h; any other trailing text, or
// "=value", is a mistake worth stopping for. Returns that mistake.
std::optional<std::string> trailing_text_error(const CommandLine& line, Optional opt, const std::string& name) {
    const OptionDef* def = opt.def;
    // Eats one repeated letter per round: "-hhx" leaves "hx", then "x", which names no option and
    // becomes the error.
    while (opt.explicit_value) {
        const std::string& rest = *opt.explicit_value;
        // Only a short spelling can be followed by more letters; "--help=h" is an error.
        bool short_form = opt.spelling.size() == 2 && opt.spelling[1] != '-';
        const OptionDef* chained = nullptr;
        if (short_form && !rest.empty()) chained = find_exact(line, std::string("-") + rest[0]);
        if (!chained || chained->kind != def->kind) {
            return "argument " + name + ": ignored explicit argument " + quoted(rest);
        }
        // The remainder is copied out before the assignment replaces the string that `rest` refers
        // to.
        opt.explicit_value = rest.size() > 1 ? std::optional<std::string>(rest.substr(1)) : std::nullopt;
    }
    return std::nullopt;
}

// The value of the option at `tokens[i]`: its "=value" or attached text, or
// else the next positional token (past a "--"), which `i` then moves to.
std::optional<std::string> option_value(const std::vector<Token>& tokens, const Optional& opt, size_t& i) {
    // Joined text is taken even when it is empty or looks like an option.
    if (opt.explicit_value) return *opt.explicit_value;
    size_t next = i + 1;
    if (next < tokens.size() && std::holds_alternative<Separator>(tokens[next])) ++next;
    // Another option or an unknown one is not a value, so "--save-to --image-only" yields nothing
    // and parse reports the missing argument. After a "--" the same word is a positional and is
    // accepted.
    if (next >= tokens.size() || !std::holds_alternative<Positional>(tokens[next])) return std::nullopt;
    // Moving the caller's index keeps parse's loop from reading the value again as a positional.
    i = next;
    return std::get<Positional>(tokens[next]).text;
}

// Required positionals never given, or arguments nothing took.
std::optional<std::string> leftover_error(const CommandLine& line, size_t next_positional,
                                          const std::vector<std::string>& extras) {
    std::string missing;
    // Positionals are filled in table order, so those from `next_positional` on were not given.
    for (size_t k = next_positional; k < line.positionals.size(); ++k) {
        if (!line.positionals[k].required) continue;
        if (!missing.empty()) missing += ", ";
        missing += line.positionals[k].name;
    }
    // Missing arguments are reported ahead of unrecognized ones when both occur.
    if (!missing.empty()) return "the following arguments are required: " + missing;
    if (!extras.empty()) {
        std::string joined;
        for (const auto& e : extras) {
            if (!joined.empty()) joined += " ";
            joined += e;
        }
        return "unrecognized arguments: " + joined;
    }
    return std::nullopt;
}

// Uses the first spelling only: "[-h]" or "[--save-to SAVE_TO]".
std::string usage_part(const OptionDef& def) {
    std::string part = "[" + def.names.front();
    if (takes_value(def.kind)) part += " " + def.metavar;
    return part + "]";
}

// Lists all spellings for the help, as in "-h, --help", repeating the metavar after each one that
// takes a value.
std::string invocation(const OptionDef& def) {
    std::string out;
    for (const auto& n : def.names) {
        if (!out.empty()) out += ", ";
        out += n;
        if (takes_value(def.kind)) out += " " + def.metavar;
    }
    return out;
}

}  // namespace

std::optional<std::string> ParsedArgs::positional(const std::string& name) const {
    auto it = positionals.find(name);
    return it == positionals.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<std::string> ParsedArgs::text(const std::string& key) const {
    auto it = texts.find(key);
    return it == texts.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<long long> ParsedArgs::integer(const std::string& key) const {
    auto it = integers.find(key);
    return it == integers.end() ? std::nullopt : std::optional<long long>(it->second);
}

std::optional<long long> parse_integer(const std::string& text) {
    constexpr long long bound = 1'000'000'000'000'000'000LL;
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Refuses an empty text and a sign without digits.
    if (i == text.size()) return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        // Digits are still checked once the value has reached the bound, so a long number with a
        // stray letter is refused.
        if (!is_digit(text[i])) return std::nullopt;
        // Testing against bound / 10 first keeps the multiplication from overflowing: the largest
        // value let through is 10^17, which gives at most 10^18 + 9 before std::min cuts it back.
        // A value at the bound stays there for all further digits.
        value = value > bound / 10 ? bound : std::min(bound, value * 10 + (text[i] - '0'));
    }
    return negative ? -value : value;
}

ParsedArgs parse(const CommandLine& line, const std::vector<std::string>& args) {
    auto tokenized = tokenize(line, args);
    // Since all arguments are classified first, an ambiguous abbreviation is an error even after a
    // --help.
    if (auto* amb = std::get_if<AmbiguousOption>(&tokenized)) return fail(amb->message);
    const std::vector<Token>& tokens = std::get<std::vector<Token>>(tokenized);

    ParsedArgs result;
    size_t next_positional = 0;
    std::vector<std::string> extras;

    for (size_t i = 0; i < tokens.size(); ++i) {
        if (auto* p = std::get_if<Positional>(&tokens[i])) {
            if (next_positional < line.positionals.size()) {
                result.positionals[line.positionals[next_positional++].name] = p->text;
            } else {
                // Kept rather than refused at once, so that a later --help still gets its answer.
                extras.push_back(p->text);
            }
            continue;
        }
        if (auto* u = std::get_if<Unknown>(&tokens[i])) {
            extras.push_back(u->text);
            continue;
        }
        if (std::holds_alternative<Separator>(tokens[i])) continue;

        const Optional& opt = std::get<Optional>(tokens[i]);
        const OptionDef* def = opt.def;
        const std::string name = display_name(*def);
        // The last spelling is the key under which ParsedArgs stores and finds the option,
        // whichever spelling was typed.
        const std::string& key = def->names.back();

        if (!takes_value(def->kind)) {
            // Comes before the help and version cases, so "-hx" is an error and not a request for
            // help.
            if (auto error = trailing_text_error(line, opt, name)) return fail(*error);
            if (def->kind == OptionKind::help) {
                result.action = ParseAction::help;
                // Returns without looking at later tokens or at missing positionals; a bad value
                // standing earlier has already failed.
                return result;
            }
            if (def->kind == OptionKind::version) {
                result.action = ParseAction::version;
                return result;
            }
            result.flags.insert(key);
            continue;
        }

        // May advance `i` to the token that supplied the value.
        const std::optional<std::string> value = option_value(tokens, opt, i);
        if (!value) return fail("argument " + name + ": expected one argument");
        if (def->kind == OptionKind::text) {
            result.texts[key] = *value;
        } else {
            auto number = parse_integer(*value);
            if (!number) return fail("argument " + name + ": invalid int value: " + quoted(*value));
            result.integers[key] = *number;
        }
    }

    if (auto error = leftover_error(line, next_positional, extras)) return fail(*error);
    return result;
}

std::string program_name(const CommandLine& line, const char* argv0) {
    // Covers both a null pointer and an empty string.
    if (!argv0 || !*argv0) return line.fallback_name;
    std::string s(argv0);
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // Both separators count on every platform.
    auto slash = s.find_last_of("/\\");
    std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
    // A name of only slashes is cut down to "/", whose last component is empty, so the fallback is
    // used.
    return base.empty() ? line.fallback_name : base;
}

std::string usage_text(const CommandLine& line, const std::string& prog) {
    std::vector<std::string> parts;
    for (const auto& def : line.options) parts.push_back(usage_part(def));
    for (const auto& pos : line.positionals) parts.push_back(pos.required ? pos.name : "[" + pos.name + "]");

    const std::string head = "usage: " + prog + " ";
    const size_t width = 80;
    std::string out = head;
    size_t line_len = head.size();
    bool line_empty = true;
    for (const auto& part : parts) {
        // The 1 is the joining space. For `cli`, the line is 50 long after "[--save-to SAVE_TO]";
        // the next part has 39, and 50 + 1 + 39 = 90 exceeds 80, so it starts a new line.
        if (!line_empty && line_len + 1 + part.size() > width) {
            out += "\n" + std::string(head.size(), ' ');
            line_len = head.size();
            // Marks that only the indent is there: no joining space is added, and a part too long
            // for any line is written anyway instead of wrapping again.
            line_empty = true;
        }
        if (!line_empty) {
            out += " ";
            ++line_len;
        }
        out += part;
        line_len += part.size();
        line_empty = false;
    }
    return out + "\n";
}

std::string help_text(const CommandLine& line, const std::string& prog) {
    // The help column follows the longest entry, but never lies past 24.
    size_t longest = 0;
    for (const auto& pos : line.positionals) longest = std::max(longest, pos.name.size());
    for (const auto& def : line.options) longest = std::max(longest, invocation(def).size());
    // The 4 is two spaces of indent and two of gap. The longest entry of `cli` has 37 characters,
    // so 41 is cut to 24.
    const size_t column = std::min<size_t>(longest + 4, 24);
    auto entry = [&](const std::string& shown, const std::string& help) {
        std::string text = "  " + shown;
        // "  -h, --help" has 12 characters and is padded to the column; an entry that would leave
        // less than two spaces of gap puts its help on the next line.
        if (text.size() + 2 <= column) {
            text += std::string(column - text.size(), ' ');
        } else {
            text += "\n" + std::string(column, ' ');
        }
        return text + help + "\n";
    };

    std::string out = usage_text(line, prog);
    if (!line.description.empty()) out += "\n" + line.description + "\n";
    if (!line.positionals.empty()) {
        out += "\npositional arguments:\n";
        for (const auto& pos : line.positionals) out += entry(pos.name, pos.help);
    }
    out += "\noptions:\n";
    for (const auto& def : line.options) out += entry(invocation(def), def.help);
    return out;
}

std::string version_text(const std::string& prog) { return prog + " " + VERSION + "\n"; }

// The usage already ends in a newline, so the error starts on its own line.
std::string error_text(const CommandLine& line, const std::string& prog, const std::string& error) {
    return usage_text(line, prog) + prog + ": error: " + error + "\n";
}

}  // namespace tallyslip::cmdline
