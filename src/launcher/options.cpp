#include "launcher/options.h"

#include "core/format.h"

namespace cm::launcher {

void OptionSet::add(std::string name, std::string default_value, std::string usage)
{
    m_options[std::move(name)] = Option { default_value, std::move(usage), default_value };
}

OptionSet::Outcome OptionSet::parse(std::vector<std::string> const& args)
{
    std::size_t i = 0;
    while (i < args.size()) {
        std::string const& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) // "--" ends the options and is consumed
                break;
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return Malformed { "bad flag syntax: " + arg };
        ++i;

        std::string value;
        bool has_value = false;
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }

        auto it = m_options.find(name);
        if (it == m_options.end()) {
            if (name == "h" || name == "help")
                return Help {};
            return Malformed { "flag provided but not defined: -" + name };
        }
        if (!has_value) {
            if (i == args.size())
                return Malformed { "flag needs an argument: -" + name };
            value = args[i++];
        }
        it->second.value = std::move(value);
        m_given.insert(name);
    }
    return std::monostate {};
}

std::string OptionSet::usage() const
{
    std::string out = "Usage of " + m_program + ":\n";
    for (auto const& [name, opt] : m_options) {
        out += "  -" + name + " string\n    \t";
        for (char c : opt.usage) {
            out += c;
            if (c == '\n')
                out += "    \t";
        }
        if (!opt.default_value.empty())
            out += " (default " + quote(opt.default_value) + ")";
        out += '\n';
    }
    return out;
}

}
