#include "launcher/options.h"
#include "common/json_text.h"

#include <gtest/gtest.h>

namespace {

using cm::launcher::OptionSet;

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

TEST(ToolJson, StringsAreAlwaysValidJson)
{
    struct Case {
        char const* label;
        std::string in;
        std::string out;
        bool utf8;
    } cases[] = {
        { "plain", "abc", "\"abc\"", true },
        { "quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", true },
        { "controls", "\n\r\t\x01", "\"\\n\\r\\t\\u0001\"", true },
        { "accented text unchanged", "versão…", "\"versão…\"", true },
        { "stray continuation byte", "a\x80z", "\"a\\ufffdz\"", false },
        { "overlong slash", "\xC0\xAF", "\"\\ufffd\\ufffd\"", false },
        { "surrogate", "\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\"", false },
        { "truncated sequence at the end", "\xE2\x80", "\"\\ufffd\\ufffd\"", false },
        { "markup is escaped", "</script>", "\"\\u003c/script\\u003e\"", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::tools::json_string(c.in), c.out);
        EXPECT_EQ(cm::tools::is_utf8(c.in), c.utf8);
    }
}

}
