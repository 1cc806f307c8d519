#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

// Command lines of the tools: the launcher's single-dash grammar ("-name value", "-name=value", one or
// two dashes, last value wins, parsing stops at the first argument without a dash, at a lone "-" and
// after "--"), with switches besides text options. A switch takes no following argument: "-json" sets
// it, "-json=false" clears it.
namespace cm::tools {

class FlagSet {
public:
    explicit FlagSet(std::string program)
        : m_program(std::move(program))
    {
    }

    void add_text(std::string name, std::string default_value, std::string usage);
    void add_switch(std::string name, std::string usage);

    struct Help { };
    struct Malformed {
        std::string message;
    };
    using Outcome = std::variant<std::monostate, Help, Malformed>;

    Outcome parse(std::vector<std::string> const& args);

    std::string const& text(std::string const& name) const { return m_flags.at(name).value; }
    bool on(std::string const& name) const { return m_flags.at(name).value == "true"; }
    bool given(std::string const& name) const { return m_given.contains(name); }

    // "Usage of <program>:" and one entry per option in alphabetical order: "  -name string" (or just
    // "  -name" for a switch), then four blanks, a tab and the usage text, with " (default %q)" behind a
    // text option whose default isn't empty.
    std::string usage() const;

private:
    struct Flag {
        bool is_switch;
        std::string default_value;
        std::string usage;
        std::string value;
    };
    std::string m_program;
    std::map<std::string, Flag> m_flags;
    std::set<std::string> m_given;
};

// Parses, and on help or a malformed line writes the message and the usage to standard error. Returns
// the exit status to end with (0 for help, 2 for a malformed line), or -1 when the program goes on.
int parse_or_exit_status(FlagSet& flags, std::vector<std::string> const& args);

}
