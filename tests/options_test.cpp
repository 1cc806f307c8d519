#include "launcher/options.h"

#include <gtest/gtest.h>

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

TEST(Options, HelpAndMalformedLines)
{
    struct Case {
        char const* label;
        std::vector<std::string> args;
        bool help;
        std::string message;
    } cases[] = {
        { "h", { "-h" }, true, "" },
        { "help with two dashes", { "--help" }, true, "" },
        { "help after a valid option", { "-pasta", "x", "-help" }, true, "" },
        { "undefined", { "-porta", "1" }, false, "flag provided but not defined: -porta" },
        { "undefined with value", { "--porta=1" }, false, "flag provided but not defined: -porta" },
        { "missing value", { "-pasta", "x", "-servidor" }, false, "flag needs an argument: -servidor" },
        { "three dashes", { "---servidor", "x" }, false, "bad flag syntax: ---servidor" },
        { "= after the dashes", { "-=x" }, false, "bad flag syntax: -=x" },
        { "= after two dashes", { "--=x" }, false, "bad flag syntax: --=x" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        OptionSet o = launcher_options();
        auto r = o.parse(c.args);
        if (c.help) {
            EXPECT_TRUE(std::holds_alternative<OptionSet::Help>(r));
        } else {
            auto const* m = std::get_if<OptionSet::Malformed>(&r);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->message, c.message);
        }
    }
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
    struct Case {
        char const* label;
        std::vector<std::string> args;
        bool help;
        std::string message;
    } cases[] = {
        { "help", { "--help" }, true, "" },
        { "h", { "-h" }, true, "" },
        { "unknown", { "-chave-privada", "x" }, false, "flag provided but not defined: -chave-privada" },
        { "missing value", { "-pasta" }, false, "flag needs an argument: -pasta" },
        { "three dashes", { "---json" }, false, "bad flag syntax: ---json" },
        { "bad switch value", { "-json=talvez" }, false, "invalid boolean value \"talvez\" for -json: parse error" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        OptionSet f = update_flags();
        auto r = f.parse(c.args);
        if (c.help) {
            EXPECT_TRUE(std::holds_alternative<OptionSet::Help>(r));
        } else {
            auto const* bad = std::get_if<OptionSet::Malformed>(&r);
            ASSERT_NE(bad, nullptr);
            EXPECT_EQ(bad->message, c.message);
        }
    }
    EXPECT_EQ(update_flags().usage(),
        "Usage of cindermark-update:\n"
        "  -json\n    \tavisos em JSON\n"
        "  -pasta string\n    \tpasta do jogo (default \".\")\n"
        "  -servidor string\n    \torigem do servidor do jogo (default \"https://play.example.com\")\n");
}

}
