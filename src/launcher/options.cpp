/*
 * Keeps each registered option in a map keyed by name and fills it from an argument list. parse
 * stores each value as the option's current one, appends it to the option's list of given values
 * and marks the name as given. Rate options are checked with parse_rate while parsing, and rate()
 * converts them the same way. analisa_opcoes runs parse, writes help or the error and usage to
 * standard error, and returns status 0 or 2.
 */
#include "launcher/options.h"

#include "core/format.h"
#include "core/redact.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace cm::launcher {

void OptionSet::add(std::string name, std::string default_value, std::string usage)
{
    // The default is also the starting value, so value() returns it when the line never gives the
    // option.
    m_options[std::move(name)] = Option { false, false, default_value, std::move(usage), default_value };
}

void OptionSet::add_switch(std::string name, std::string usage)
{
    // A switch starts as "false"; on() compares its value with "true".
    m_options[std::move(name)] = Option { true, false, "false", std::move(usage), "false" };
}

void OptionSet::add_required(std::string name, std::string usage)
{
    // Empty default and value: the checks after parsing fail unless the line gives this option
    // with a non-empty value.
    m_options[std::move(name)] = Option { false, true, "", std::move(usage), "" };
}

void OptionSet::add_rate(std::string name, std::string usage)
{
    m_options[std::move(name)] = Option { false, false, "0", std::move(usage), "0", {}, true };
}

// The stored value is either the "0" default or one parse already accepted; at() throws for a name
// that was never added.
std::int64_t OptionSet::rate(std::string const& name) const { return parse_rate(m_options.at(name).value).value_or(0); }

std::optional<std::int64_t> parse_rate(std::string_view text)
{
    std::int64_t unit = 1;
    if (!text.empty()) {
        // Only an uppercase K, M or G is a suffix; any other last character is left to the digit
        // loop. Example: "5M" gives unit 1,000,000, text "5" and the result 5,000,000.
        switch (text.back()) {
        case 'K':
            unit = 1'000;
            break;
        case 'M':
            unit = 1'000'000;
            break;
        case 'G':
            unit = 1'000'000'000;
            break;
        default:
            break;
        }
        if (unit != 1)
            text.remove_suffix(1);
    }
    // Empty input, or a lone suffix such as "K", gives nothing.
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Checks before multiplying that value * 10 + digit still fits. "9223372036854775808"
        // fails on its last digit: 922337203685477580 is above (INT64_MAX - 8) / 10.
        if (value > (INT64_MAX - (c - '0')) / 10)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // The suffix gets the same bound: "9300000000G" is above INT64_MAX / 1e9 = 9223372036 and
    // gives nothing.
    if (value > INT64_MAX / unit)
        return std::nullopt;
    return value * unit;
}

namespace {

// The spellings of a switch's value that the grammar's other users accept.
std::optional<bool> parse_bool(std::string const& v)
{
    if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True")
        return true;
    if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False")
        return false;
    return std::nullopt;
}

}

OptionSet::Outcome OptionSet::parse(std::vector<std::string> const& args)
{
    std::size_t i = 0;
    while (i < args.size()) {
        std::string const& arg = args[i];
        // A lone "-" or an argument without a leading dash stops parsing and is not consumed.
        if (arg.size() < 2 || arg[0] != '-')
            break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) // "--" ends the options and is consumed
                break;
        }
        std::string name = arg.substr(dashes);
        // Rejects forms such as "---x" or "-=x".
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return Malformed { "bad flag syntax: " + arg };
        ++i;

        std::string value;
        bool has_value = false;
        // Splits at the first '=', so the value may itself contain '=': "-rate=5K" gives the name
        // "rate" and the value "5K".
        if (auto eq = name.find('=', 1); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            has_value = true;
        }

        auto it = m_options.find(name);
        if (it == m_options.end()) {
            // "h" and "help" only ask for help when no option of that name was added.
            if (name == "h" || name == "help")
                return Help {};
            return Malformed { "flag provided but not defined: -" + name };
        }
        if (it->second.is_switch) {
            bool on = true;
            // A switch never takes the next argument: in "-json false", the "false" stops parsing.
            if (has_value) {
                auto b = parse_bool(value);
                if (!b)
                    return Malformed { "invalid boolean value " + quote(value) + " for -" + name + ": parse error" };
                on = *b;
            }
            value = on ? "true" : "false";
        } else if (!has_value) {
            // A text option given as the last argument has nothing to take.
            if (i == args.size())
                return Malformed { "flag needs an argument: -" + name };
            value = args[i++];
        }
        if (it->second.is_rate && !parse_rate(value))
            return Malformed { "invalid value " + quote(value) + " for flag -" + name + ": parse error" };
        // Every occurrence is appended while value keeps the last: "-x a -x b" gives "b" and {"a",
        // "b"}.
        it->second.given.push_back(value);
        it->second.value = std::move(value);
        m_given.insert(name);
    }
    // These checks run after all arguments, so a required option given as "-x=" still fails the
    // second one.
    for (auto const& [name, opt] : m_options) {
        if (opt.required && !m_given.contains(name))
            return Malformed { "missing required flag: -" + name };
        if (opt.required && opt.value.empty())
            return Malformed { "flag needs a non-empty value: -" + name };
    }
    return std::monostate {};
}

std::string OptionSet::usage() const
{
    std::string out = "Usage of " + m_program + ":\n";
    for (auto const& [name, opt] : m_options) {
        out += "  -" + name + (opt.is_switch ? "" : " string") + "\n    \t";
        for (char c : opt.usage) {
            out += c;
            if (c == '\n')
                out += "    \t";
        }
        // A switch's default is never shown.
        if (!opt.is_switch && !opt.default_value.empty())
            out += " (default " + quote(opt.default_value) + ")";
        out += '\n';
    }
    return out;
}

ResultadoOpcoes analisa_opcoes(OptionSet& opcoes, std::vector<std::string> const& args)
{
    auto resultado = opcoes.parse(args);
    if (std::holds_alternative<OptionSet::Help>(resultado)) {
        std::fputs(without_secrets(opcoes.usage()).c_str(), stderr);
        return { false, 0 };
    }
    if (auto const* erro = std::get_if<OptionSet::Malformed>(&resultado)) {
        // The message repeats the argument as given, which may be an origin with its password.
        std::fputs(without_secrets(erro->message + "\n" + opcoes.usage()).c_str(), stderr);
        return { false, 2 };
    }
    return { true, 0 };
}

}
