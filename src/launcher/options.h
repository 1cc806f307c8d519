#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cm::launcher {

// The command-line options of our programs, with the usual single-dash grammar: "-name value",
// "-name=value", one or two dashes, last value wins; parsing stops at the first argument that doesn't
// start with a dash, at a lone "-", and after "--". Besides text options there are switches, which take
// no following argument: "-json" sets one, "-json=false" clears it. The texts match what users of other
// command-line tools expect to see.
class OptionSet {
public:
    explicit OptionSet(std::string program)
        : m_program(std::move(program))
    {
    }

    void add(std::string name, std::string default_value, std::string usage);
    void add_switch(std::string name, std::string usage);
    // A text option without a default that every command line must give, with a value that is not
    // empty; a line without it is malformed.
    void add_required(std::string name, std::string usage);

    // A rate in bytes per second, "0" (no cap) by default: see parse_rate. Any other value makes the
    // line malformed.
    void add_rate(std::string name, std::string usage);

    struct Help { };
    struct Malformed {
        std::string message; // e.g. "flag provided but not defined: -x"
    };
    using Outcome = std::variant<std::monostate, Help, Malformed>;

    // Parses the arguments (without the program's name). On Help or Malformed the caller writes the
    // message (if any) and `usage()` to standard error and exits with 0 or 2.
    Outcome parse(std::vector<std::string> const& args);

    std::string const& value(std::string const& name) const { return m_options.at(name).value; }
    // Every value the command line gave the option, in order, for an option that may be repeated.
    std::vector<std::string> const& values(std::string const& name) const { return m_options.at(name).given; }
    bool on(std::string const& name) const { return m_options.at(name).value == "true"; }
    // The value of a rate option, in bytes per second.
    std::int64_t rate(std::string const& name) const;

    // Whether the command line actually gave the option, whatever its value.
    bool given(std::string const& name) const { return m_given.contains(name); }

    // "Usage of <program>:" and one entry per option in alphabetical order, each a line with the
    // dash, the name and "string" (nothing for a switch), then a line of four blanks and a tab with the
    // usage text and, for a text option with a non-empty default, " (default %q)".
    std::string usage() const;

private:
    struct Option {
        bool is_switch = false;
        bool required = false;
        std::string default_value;
        std::string usage;
        std::string value;
        std::vector<std::string> given {};
        bool is_rate = false;
    };
    std::string m_program;
    std::map<std::string, Option> m_options; // ordered by name, as the usage text lists them
    std::set<std::string> m_given;
};

// A rate in bytes per second as the command line gives it: decimal digits, optionally followed by K, M
// or G, which multiply by 1,000, 1,000,000 and 1,000,000,000. "0" means no cap. Nothing for any other
// text or a rate beyond 64 bits.
std::optional<std::int64_t> parse_rate(std::string_view text);

// What a program does with a parsed command line: 0 and 2 end it at once, nothing goes on.
struct ResultadoOpcoes {
    bool continua;
    int status;
};

// Parses the arguments; on help or a malformed line writes the message and usage to standard error.
ResultadoOpcoes analisa_opcoes(OptionSet& opcoes, std::vector<std::string> const& args);

}
