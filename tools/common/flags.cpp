/*
 * Parses a tool's command line against options declared beforehand. Each option's default, current
 * value and usage text sit in `m_flags`, keyed by name, so `usage()` lists them alphabetically.
 * `m_given` records which names appeared on the line. `add_text` and `add_switch` must run before
 * `parse`. `parse` overwrites values as it walks the arguments, so the last one wins, and returns
 * help, a malformed-line message or success. `parse_or_exit_status` turns that outcome into
 * standard-error output and an exit status.
 */
#include "common/flags.h"

#include "core/format.h"

#include <cstdio>

namespace cm::tools {

void FlagSet::add_text(std::string name, std::string default_value, std::string usage)
{
    // Adding a name twice replaces its earlier definition; the value starts as the default so
    // `text()` reads the default when the flag is never given.
    m_flags[std::move(name)] = Flag { false, default_value, std::move(usage), default_value };
}

void FlagSet::add_switch(std::string name, std::string usage)
{
    // A switch keeps its value as the text "true" or "false", which `on()` compares against.
    m_flags[std::move(name)] = Flag { true, "false", std::move(usage), "false" };
}

namespace {

// The spellings of a switch's value that the grammar's other users accept.
std::variant<bool, std::monostate> parse_bool(std::string const& v)
{
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True")
        return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
        return false;
    return std::monostate {};
}

}

FlagSet::Outcome FlagSet::parse(std::vector<std::string> const& args)
{
    std::size_t i = 0;
    while (i < args.size()) {
        std::string const& arg = args[i];
        // A lone "-" or any argument not starting with a dash ends parsing without error, leaving
        // it and the rest unread.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2)
                break;
        }
        std::string name = arg.substr(dashes);
        // Rejects forms such as "---x", "-=x" or "--=x", whose name would start with a dash or be
        // empty.
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return Malformed { "bad flag syntax: " + arg };
        ++i;

        std::string value;
        bool has_value = false;
        // The search starts at 1 because position 0 was already checked not to be '='; "-out=a=b"
        // yields name "out" and value "a=b".
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }

        auto it = m_flags.find(name);
        if (it == m_flags.end()) {
            // "-h" and "-help" mean help only when no option of that name was declared.
            if (name == "h" || name == "help")
                return Help {};
            return Malformed { "flag provided but not defined: -" + name };
        }
        if (it->second.is_switch) {
            // A bare switch is turned on and never consumes the next argument as its value.
            bool on = true;
            if (has_value) {
                auto b = parse_bool(value);
                if (!std::holds_alternative<bool>(b))
                    return Malformed { "invalid boolean value " + quote(value) + " for -" + name + ": parse error" };
                on = std::get<bool>(b);
            }
            value = on ? "true" : "false";
        } else if (!has_value) {
            // A text option as the last argument, such as a trailing "-out", has nothing to take.
            if (i == args.size())
                return Malformed { "flag needs an argument: -" + name };
            value = args[i++];
        }
        it->second.value = std::move(value);
        // Recorded even when the given value equals the default, so `given()` tells an explicit
        // setting apart.
        m_given.insert(name);
    }
    return std::monostate {};
}

std::string FlagSet::usage() const
{
    std::string out = "Usage of " + m_program + ":\n";
    for (auto const& [name, flag] : m_flags) {
        out += "  -" + name + (flag.is_switch ? "" : " string") + "\n    \t";
        for (char c : flag.usage) {
            out += c;
            if (c == '\n')
                out += "    \t";
        }
        if (!flag.is_switch && !flag.default_value.empty())
            out += " (default " + quote(flag.default_value) + ")";
        out += '\n';
    }
    return out;
}

int parse_or_exit_status(FlagSet& flags, std::vector<std::string> const& args)
{
    auto outcome = flags.parse(args);
    if (std::holds_alternative<FlagSet::Help>(outcome)) {
        std::fputs(flags.usage().c_str(), stderr);
        return 0;
    }
    if (auto const* bad = std::get_if<FlagSet::Malformed>(&outcome)) {
        // The error message comes first, then the full usage; status 2 marks a malformed line,
        // while help above returns 0.
        std::fprintf(stderr, "%s\n%s", bad->message.c_str(), flags.usage().c_str());
        return 2;
    }
    return -1;
}

}
