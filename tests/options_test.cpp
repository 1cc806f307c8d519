#include "launcher/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace {

using cm::launcher::OptionSet;

OptionSet launcher_options(std::string servidor_default = "https://play.example.com")
{
    OptionSet o("CindermarkLauncher");
    o.add("servidor", servidor_default, "origem do servidor do jogo");
    o.add("pasta", "", "pasta gravável para atualizações");
    o.add("instalado", "", "cliente instalado para uso se o update estiver indisponível");
    return o;
}

// A command line that asks for help (no message) or is refused with `message`.
struct HelpOrMalformed {
    char const* label;
    std::vector<std::string> args;
    char const* message;
};

// Each command line parsed by a fresh set from `make`.
template<typename Make>
void expect_help_or_malformed(Make make, std::initializer_list<HelpOrMalformed> cases)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        OptionSet o = make();
        auto r = o.parse(c.args);
        if (!c.message) {
            EXPECT_TRUE(std::holds_alternative<OptionSet::Help>(r));
            continue;
        }
        auto const* m = std::get_if<OptionSet::Malformed>(&r);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->message, c.message);
    }
}

TEST(Options, ParsesValuesLikeTheUsualSingleDashGrammar)
{
    struct Case {
        char const* label;
        std::vector<std::string> args;
        std::string servidor;
        std::string pasta;
        bool servidor_given;
    } cases[] = {
        { "nothing", {}, "https://play.example.com", "", false },
        { "next argument", { "-servidor", "https://a" }, "https://a", "", true },
        { "two dashes and =", { "--servidor=https://b" }, "https://b", "", true },
        { "value that starts with a dash", { "-pasta", "-x" }, "https://play.example.com", "-x", false },
        { "last value wins", { "-pasta", "a", "--pasta=b" }, "https://play.example.com", "b", false },
        { "empty value counts as given", { "-servidor=" }, "", "", true },
        { "default's own value counts as given", { "-servidor", "https://play.example.com" }, "https://play.example.com", "", true },
        { "stops at a non-dash argument", { "-pasta", "a", "solto", "-servidor", "https://c" }, "https://play.example.com", "a", false },
        { "stops at a lone dash", { "-", "-pasta", "a" }, "https://play.example.com", "", false },
        { "stops after --", { "--", "-pasta", "a" }, "https://play.example.com", "", false },
        { "= inside the value", { "-servidor=https://h/?a=b" }, "https://h/?a=b", "", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        OptionSet o = launcher_options();
        auto r = o.parse(c.args);
        ASSERT_TRUE(std::holds_alternative<std::monostate>(r));
        EXPECT_EQ(o.value("servidor"), c.servidor);
        EXPECT_EQ(o.value("pasta"), c.pasta);
        EXPECT_EQ(o.given("servidor"), c.servidor_given);
    }
}

// An option a tool lets the user repeat (client-release's -espelho) keeps every value, in order, in
// whichever spelling each was given; `value` still holds the last.
TEST(Options, RepeatedOptionKeepsEveryValue)
{
    struct Case {
        char const* label;
        std::vector<std::string> args;
        std::vector<std::string> pastas;
    } const cases[] = {
        { "never given", { "-servidor", "https://a" }, {} },
        { "once", { "-pasta", "a" }, { "a" } },
        { "in every spelling", { "-pasta", "a", "--pasta=b", "-servidor", "https://a", "--pasta", "c", "-pasta=" }, { "a", "b", "c", "" } },
        { "not after the options end", { "-pasta", "a", "--", "-pasta", "b" }, { "a" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        OptionSet o = launcher_options();
        ASSERT_TRUE(std::holds_alternative<std::monostate>(o.parse(c.args)));
        EXPECT_EQ(o.values("pasta"), c.pastas);
        EXPECT_EQ(o.value("pasta"), c.pastas.empty() ? "" : c.pastas.back());
    }
}

TEST(Options, HelpAndMalformedLines)
{
    expect_help_or_malformed([] { return launcher_options(); },
        {
            { "h", { "-h" }, nullptr },
            { "help with two dashes", { "--help" }, nullptr },
            { "help after a valid option", { "-pasta", "x", "-help" }, nullptr },
            { "undefined", { "-porta", "1" }, "flag provided but not defined: -porta" },
            { "undefined with value", { "--porta=1" }, "flag provided but not defined: -porta" },
            { "missing value", { "-pasta", "x", "-servidor" }, "flag needs an argument: -servidor" },
            { "three dashes", { "---servidor", "x" }, "bad flag syntax: ---servidor" },
            { "= after the dashes", { "-=x" }, "bad flag syntax: -=x" },
            { "= after two dashes", { "--=x" }, "bad flag syntax: --=x" },
        });
}

TEST(Options, UsageListsOptionsAlphabeticallyWithQuotedDefault)
{
    EXPECT_EQ(launcher_options("https://h/\"x\"").usage(),
        "Usage of CindermarkLauncher:\n"
        "  -instalado string\n"
        "    \tcliente instalado para uso se o update estiver indisponível\n"
        "  -pasta string\n"
        "    \tpasta gravável para atualizações\n"
        "  -servidor string\n"
        "    \torigem do servidor do jogo (default \"https://h/\\\"x\\\"\")\n");
    // An empty default shows no "(default ...)".
    EXPECT_EQ(launcher_options("").usage().find("default"), std::string::npos);
}

// The tools' command lines: switches next to text options.
OptionSet update_flags()
{
    OptionSet f("cindermark-update");
    f.add("servidor", "https://play.example.com", "origem do servidor do jogo");
    f.add("pasta", ".", "pasta do jogo");
    f.add_switch("json", "avisos em JSON");
    return f;
}

TEST(ToolFlags, SwitchesAndTextOptions)
{
    struct Case {
        char const* label;
        std::vector<std::string> args;
        bool json;
        std::string pasta;
        bool servidor_given;
    } cases[] = {
        { "nothing", {}, false, ".", false },
        { "switch alone takes no value", { "-json", "-pasta", "p" }, true, "p", false },
        { "two dashes", { "--json", "--pasta=q" }, true, "q", false },
        { "switch cleared with =false", { "-json", "-json=false" }, false, ".", false },
        { "switch set with =1", { "-json=1" }, true, ".", false },
        { "text option takes a dash-led value", { "-pasta", "-json" }, false, "-json", false },
        { "a switch before a non-dash argument", { "-json", "solto", "-pasta", "x" }, true, ".", false },
        { "stops after --", { "--", "-json" }, false, ".", false },
        { "empty servidor counts as given", { "-servidor=" }, false, ".", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        OptionSet f = update_flags();
        ASSERT_TRUE(std::holds_alternative<std::monostate>(f.parse(c.args)));
        EXPECT_EQ(f.on("json"), c.json);
        EXPECT_EQ(f.value("pasta"), c.pasta);
        EXPECT_EQ(f.given("servidor"), c.servidor_given);
    }
}

TEST(ToolFlags, HelpMalformedAndUsage)
{
    expect_help_or_malformed(update_flags,
        {
            { "help", { "--help" }, nullptr },
            { "h", { "-h" }, nullptr },
            { "unknown", { "-chave-privada", "x" }, "flag provided but not defined: -chave-privada" },
            { "missing value", { "-pasta" }, "flag needs an argument: -pasta" },
            { "three dashes", { "---json" }, "bad flag syntax: ---json" },
            { "bad switch value", { "-json=talvez" }, "invalid boolean value \"talvez\" for -json: parse error" },
        });
    EXPECT_EQ(update_flags().usage(),
        "Usage of cindermark-update:\n"
        "  -json\n    \tavisos em JSON\n"
        "  -pasta string\n    \tpasta do jogo (default \".\")\n"
        "  -servidor string\n    \torigem do servidor do jogo (default \"https://play.example.com\")\n");
}

// A required option: a line without it, or with it empty, is malformed; help still comes first.
TEST(ToolFlags, RequiredOption)
{
    auto make = [] {
        OptionSet f("cindermark-update");
        f.add_required("pasta", "pasta do jogo");
        f.add_switch("json", "avisos em JSON");
        return f;
    };
    expect_help_or_malformed(make,
        {
            { "missing", { "-json" }, "missing required flag: -pasta" },
            { "nothing at all", {}, "missing required flag: -pasta" },
            { "after a non-dash argument", { "solto", "-pasta", "x" }, "missing required flag: -pasta" },
            { "empty", { "-pasta=" }, "flag needs a non-empty value: -pasta" },
            { "empty as the next argument", { "-pasta", "" }, "flag needs a non-empty value: -pasta" },
            { "help", { "-h" }, nullptr },
        });
    OptionSet f = make();
    ASSERT_TRUE(std::holds_alternative<std::monostate>(f.parse({ "--pasta", "jogo" })));
    EXPECT_EQ(f.value("pasta"), "jogo");
    EXPECT_EQ(f.usage(), "Usage of cindermark-update:\n  -json\n    \tavisos em JSON\n  -pasta string\n    \tpasta do jogo\n");
}

}

namespace {

// The speed cap's value: one table for the parser and the command line that carries it.
TEST(Options, RateInBytesPerSecondWithDecimalSuffixes)
{
    struct Case {
        char const* label;
        char const* text;
        std::optional<std::int64_t> rate; // nothing: a usage error
    } const cases[] = {
        { "zero lifts the cap", "0", 0 },
        { "plain bytes", "1500", 1500 },
        { "K is a thousand", "2K", 2'000 },
        { "M is a million", "4M", 4'000'000 },
        { "G is a billion", "1G", 1'000'000'000 },
        { "leading zeros", "007K", 7'000 },
        { "zero with a suffix", "0M", 0 },
        { "the largest 64-bit value", "9223372036854775807", INT64_MAX },
        { "empty", "", std::nullopt },
        { "a suffix alone", "M", std::nullopt },
        { "lower-case suffix", "4m", std::nullopt },
        { "binary suffix", "4Mi", std::nullopt },
        { "a unit written out", "4MB", std::nullopt },
        { "decimal point", "1.5M", std::nullopt },
        { "negative", "-1", std::nullopt },
        { "plus sign", "+1", std::nullopt },
        { "blank inside", "4 M", std::nullopt },
        { "beyond 64 bits", "9223372036854775808", std::nullopt },
        { "beyond 64 bits once multiplied", "9223372036854776K", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::launcher::parse_rate(c.text), c.rate);

        OptionSet o("cindermark-update");
        o.add_rate("limite-velocidade", "limite de velocidade");
        auto r = o.parse({ std::string("-limite-velocidade=") + c.text });
        if (c.rate) {
            ASSERT_TRUE(std::holds_alternative<std::monostate>(r));
            EXPECT_EQ(o.rate("limite-velocidade"), *c.rate);
            EXPECT_TRUE(o.given("limite-velocidade"));
        } else {
            auto const* m = std::get_if<OptionSet::Malformed>(&r);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->message, std::string("invalid value \"") + c.text + "\" for flag -limite-velocidade: parse error");
        }
    }

    // Not given: no cap.
    OptionSet o("cindermark-update");
    o.add_rate("limite-velocidade", "limite de velocidade");
    ASSERT_TRUE(std::holds_alternative<std::monostate>(o.parse({ "--limite-velocidade", "3M" })));
    EXPECT_EQ(o.rate("limite-velocidade"), 3'000'000);
    OptionSet nada("cindermark-update");
    nada.add_rate("limite-velocidade", "limite de velocidade");
    ASSERT_TRUE(std::holds_alternative<std::monostate>(nada.parse({})));
    EXPECT_EQ(nada.rate("limite-velocidade"), 0);
}

}
