// The launcher's command line: the arguments after the program's name, separated by NUL bytes in the
// input.

#include "fuzz_check.h"

#include "launcher/options.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The three option names, in the same order as the `defaults` array below, so index k pairs each
// name with its default.
constexpr std::array<std::string_view, 3> k_names { "servidor", "pasta", "instalado" };

// Whether the parser could have taken `value` from the arguments: a whole argument, or the text after
// the first "=" of one.
bool comes_from(std::vector<std::string> const& args, std::string const& value)
{
    // A value counts if it is a whole argument (as in "-servidor" "x") or the text after the first
    // '=' (as in "-pasta=x"); the name before the '=' is not checked.
    return std::ranges::any_of(args, [&](std::string const& arg) {
        if (arg == value)
            return true;
        auto eq = arg.find('=');
        // For "--pasta=a=b" the '=' is found at index 7 and the tail "a=b" is compared, so a value
        // that itself holds '=' still matches.
        return eq != std::string::npos && arg.substr(eq + 1) == value;
    });
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<std::string> args;
    std::string_view rest(reinterpret_cast<char const*>(data), size);
    // Splits at each NUL: "a\0\0b" gives "a", "" and "b", while a trailing NUL adds no empty
    // argument and an empty input gives no arguments at all.
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        args.emplace_back(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }

    cm::launcher::OptionSet options("CindermarkLauncher.exe");
    options.add("servidor", "https://play.cindermark.net", "origem do servidor do jogo");
    options.add("pasta", "", "pasta gravável para atualizações");
    options.add("instalado", "", "cliente instalado para uso se o update estiver indisponível");
    // Kept in k_names order and equal to the defaults given to add above; changing one side alone
    // breaks the "keeps its default" check.
    std::string const defaults[] = { "https://play.cindermark.net", "", "" };

    auto const outcome = options.parse(args);
    std::string const usage = options.usage();
    FUZZ_CHECK(usage.starts_with("Usage of CindermarkLauncher.exe:\n"), "the usage text names the program");

    if (auto const* bad = std::get_if<cm::launcher::OptionSet::Malformed>(&outcome)) {
        std::string_view const m = bad->message;
        FUZZ_CHECK(m.starts_with("bad flag syntax: ") || m.starts_with("flag provided but not defined: -")
                || m.starts_with("flag needs an argument: -"),
            "a malformed command line gets one of the parser's messages");
        // 17 is the length of "bad flag syntax: ", so the rest of the message must equal one
        // argument exactly.
        if (m.starts_with("bad flag syntax: "))
            FUZZ_CHECK(std::ranges::find(args, m.substr(17)) != args.end(), "bad flag syntax quotes an argument");
        return 0;
    }
    if (std::holds_alternative<cm::launcher::OptionSet::Help>(outcome))
        return 0;

    for (std::size_t k = 0; k < k_names.size(); ++k) {
        std::string const name(k_names[k]);
        if (options.given(name))
            FUZZ_CHECK(comes_from(args, options.value(name)), "a given option's value comes from the arguments");
        else
            FUZZ_CHECK(options.value(name) == defaults[k], "an option not given keeps its default");
    }
    return 0;
}
