/*
 * Checks the text catalogs and how a language is chosen. Every Catalog must hold each text listed
 * in fields(), with exactly the {name} slots given there. The Portuguese texts must match fixed
 * strings, and the page's script must use the same "looking" text in each language. The tests also
 * cover fill, which replaces slots, and the mapping of locale names, environment variables and
 * Windows language IDs to a language, with Portuguese used whenever the system's language is not
 * one of the three.
 */
#include "platform/ui_language.h"
#include "texts/catalog.h"
#include "texts/language.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace cm {
namespace {

// A language left out of this list is not checked by any test below.
constexpr Language k_languages[] = { Language::PtBr, Language::En, Language::Es };

// Every text of a catalog with its name and the slots it must hold (and no others).
struct Field {
    char const* name;
    // Pointer to a string_view member of Catalog. Applying it with c.*member reads that text from
    // the catalog of any language.
    std::string_view Catalog::*member;
    std::vector<std::string_view> slots;
};

std::vector<Field> const& fields()
{
    static std::vector<Field> const all {
        { "tag", &Catalog::tag, {} },
        { "looking", &Catalog::looking, {} },
        { "checking", &Catalog::checking, {} },
        { "downloading", &Catalog::downloading, { "{version}" } },
        { "ready", &Catalog::ready, { "{version}" } },
        { "paused", &Catalog::paused, {} },
        { "offline_own_copy", &Catalog::offline_own_copy, {} },
        { "offline_installed", &Catalog::offline_installed, {} },
        { "failed_verification", &Catalog::failed_verification, {} },
        { "failed_disk_full", &Catalog::failed_disk_full, {} },
        { "failed_locked", &Catalog::failed_locked, {} },
        { "failed_older_release", &Catalog::failed_older_release, {} },
        { "failed_no_permission", &Catalog::failed_no_permission, { "{folder}" } },
        { "failed_in_the_way", &Catalog::failed_in_the_way, { "{folder}" } },
        { "failed_in_use", &Catalog::failed_in_use, {} },
        { "failed_corrupted", &Catalog::failed_corrupted, {} },
        { "failed_connection", &Catalog::failed_connection, {} },
        { "failed_start", &Catalog::failed_start, {} },
        { "folder_choice", &Catalog::folder_choice, {} },
        { "moving", &Catalog::moving, { "{folder}" } },
        { "move_failed", &Catalog::move_failed, { "{folder}" } },
        { "move_no_room", &Catalog::move_no_room, { "{folder}" } },
        { "incomplete", &Catalog::incomplete, {} },
        { "incomplete_in_use", &Catalog::incomplete_in_use, {} },
        { "incomplete_no_permission", &Catalog::incomplete_no_permission, { "{folder}" } },
        { "incomplete_disk_full", &Catalog::incomplete_disk_full, {} },
        { "runtime_question", &Catalog::runtime_question, { "{version}" } },
        { "runtime_failed", &Catalog::runtime_failed, { "{error}" } },
    };
    return all;
}

TEST(Catalog, EveryLanguageHasEveryTextWithItsSlots)
{
    // A new member of Catalog must be listed above, or this fails.
    static_assert(sizeof(Catalog) == 28 * sizeof(std::string_view));
    // The size check above counts 28 string_views, one for each row of fields(), so it holds only
    // while Catalog has nothing but string_view members.
    for (Language const language : k_languages) {
        Catalog const& c = catalog(language);
        for (Field const& f : fields()) {
            SCOPED_TRACE(std::string(c.tag) + " " + f.name);
            std::string_view const text = c.*(f.member);
            EXPECT_FALSE(text.empty());
            std::string rest(text);
            for (std::string_view const slot : f.slots) {
                EXPECT_NE(rest.find(slot), std::string::npos) << "missing " << slot;
                // Filling a slot with an empty value removes every copy of it. slot.substr strips
                // the braces, so "{version}" becomes "version". Any '{' left after every listed
                // slot is removed marks a slot that is not listed.
                rest = fill(rest, slot.substr(1, slot.size() - 2), "");
            }
            EXPECT_EQ(rest.find('{'), std::string::npos) << "an unknown slot in: " << text;
        }
    }
}

TEST(Catalog, PortugueseKeepsTheLaunchersOwnTexts)
{
    Catalog const& pt = catalog(Language::PtBr);
    // Each row pairs the expected text with the catalog's text, filled where it has slots. The
    // runtime texts are English even in this catalog.
    std::vector<std::pair<std::string_view, std::string>> const rows {
        { "Procurando atualizações…", std::string(pt.looking) },
        { "Verificando arquivos…", std::string(pt.checking) },
        { "Baixando versão 1.4.2…", fill(pt.downloading, "version", "1.4.2") },
        { "Tudo pronto · versão 1.4.2", fill(pt.ready, "version", "1.4.2") },
        { "Pausado", std::string(pt.paused) },
        { "Sem conexão com a atualização: dá para jogar a versão instalada.", std::string(pt.offline_own_copy) },
        { "Atualização indisponível; usando o cliente instalado.", std::string(pt.offline_installed) },
        { "A atualização publicada não passou na verificação de segurança. Tente mais tarde.", std::string(pt.failed_verification) },
        { "O disco está cheio: libere espaço na pasta do jogo e tente de novo.", std::string(pt.failed_disk_full) },
        { "Outra atualização já está em andamento nesta pasta.", std::string(pt.failed_locked) },
        { "A atualização publicada é mais antiga que a versão instalada e foi recusada. Tente mais tarde.", std::string(pt.failed_older_release) },
        { "Não foi possível conectar ao servidor. Verifique sua internet e tente de novo.", std::string(pt.failed_connection) },
        { "Não foi possível abrir o jogo. Tente de novo.", std::string(pt.failed_start) },
        { "Cindermark needs the Microsoft Edge WebView2 Runtime, version 94.0.992.31 or later, which is not installed on "
          "this computer.\n\nDo you want to download and install it now?",
            fill(pt.runtime_question, "version", "94.0.992.31") },
        { "The WebView2 Runtime could not be installed:\n\nno network", fill(pt.runtime_failed, "error", "no network") },
    };
    for (auto const& [expected, actual] : rows) {
        SCOPED_TRACE(std::string(expected));
        EXPECT_EQ(actual, expected);
    }
    EXPECT_EQ(pt.tag, "pt-BR");
    // An unknown language is Portuguese.
    EXPECT_EQ(&catalog(static_cast<Language>(99)), &pt);
}

// The page shows its own "looking" text before the first notice, and that notice carries the back
// end's: in each language they must be the same, or the status line would change under the player.
TEST(Catalog, ThePageStartsARunWithTheSameTextAsTheBackEnd)
{
    // CM_SOURCE_DIR joins with the path as adjacent literals, so the test reads the page from the
    // source tree.
    std::ifstream in(CM_SOURCE_DIR "/ui/textos.js", std::ios::binary);
    ASSERT_TRUE(in) << "ui/textos.js";
    std::stringstream page;
    page << in.rdbuf();
    std::string const js = page.str();
    for (Language const language : k_languages) {
        Catalog const& c = catalog(language);
        SCOPED_TRACE(std::string(c.tag));
        // The pt-BR key is quoted because a hyphen cannot appear in an unquoted script property
        // name. Other tags such as en are written bare.
        std::string const key = c.tag == "pt-BR" ? "\"pt-BR\": Object.freeze({" : std::string(c.tag) + ": Object.freeze({";
        auto const at = js.find(key);
        ASSERT_NE(at, std::string::npos) << "no catalog for the tag in the page";
        // The language's block runs up to the first "})" after its key, which is taken as the end
        // of that language's frozen object.
        auto const end = js.find("})", at);
        std::string const block = js.substr(at, end - at);
        // The script calls this text procurando. Its quoted value must equal the catalog's looking
        // text exactly.
        EXPECT_NE(block.find("procurando: \"" + std::string(c.looking) + "\""), std::string::npos);
    }
}

TEST(Catalog, FillReplacesEverySlotOfItsName)
{
    struct Row {
        std::string_view text, slot, value, expected;
    } const rows[] = {
        { "a {x} b", "x", "1", "a 1 b" },
        { "{x}{x}", "x", "ab", "abab" },
        { "{x} {y}", "y", "2", "{x} 2" },
        { "no slot", "x", "1", "no slot" },
        { "{x}", "x", "{x}", "{x}" },
        { "", "x", "1", "" },
    };
    // Only the named slot changes, and every copy of it is replaced. A value that itself contains
    // the slot is not replaced again, so filling "{x}" with "{x}" gives "{x}".
    for (Row const& r : rows) {
        SCOPED_TRACE(std::string(r.text));
        EXPECT_EQ(fill(r.text, r.slot, r.value), r.expected);
    }
}

TEST(Language, ForTheSystemsNames)
{
    // The leading language code decides in any letter case, whatever follows '_', '-', '.' or '@'.
    // Only en and es pick those languages. Everything else, including pt_PT, the three-letter eng,
    // C, POSIX and the empty name, gives PtBr.
    std::pair<std::string_view, Language> const rows[] = {
        { "en_US.UTF-8", Language::En },
        { "en_GB", Language::En },
        { "en-AU", Language::En },
        { "EN", Language::En },
        { "en", Language::En },
        { "es_MX@euro", Language::Es },
        { "es_ES.ISO-8859-1", Language::Es },
        { "es-419", Language::Es },
        { "pt_BR.UTF-8", Language::PtBr },
        { "pt-BR", Language::PtBr },
        { "pt_PT", Language::PtBr },
        { "fr_FR.UTF-8", Language::PtBr },
        { "eng", Language::PtBr },
        { "C", Language::PtBr },
        { "C.UTF-8", Language::PtBr },
        { "POSIX", Language::PtBr },
        { "", Language::PtBr },
    };
    for (auto const& [name, expected] : rows) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(language_for(name), expected);
    }
}

TEST(UiLanguage, MessagesLocaleFollowsSetlocalesOrder)
{
    using Env = std::map<std::string, std::string>;
    struct Row {
        char const* label;
        Env env;
        std::string expected;
    } const rows[] = {
        { "LANG alone", { { "LANG", "es_ES.UTF-8" } }, "es_ES.UTF-8" },
        { "LC_MESSAGES over LANG", { { "LANG", "pt_BR.UTF-8" }, { "LC_MESSAGES", "en_US.UTF-8" } }, "en_US.UTF-8" },
        { "LC_ALL over both", { { "LANG", "pt_BR" }, { "LC_MESSAGES", "en_US" }, { "LC_ALL", "es_AR" } }, "es_AR" },
        { "an empty LC_ALL counts as unset", { { "LC_ALL", "" }, { "LANG", "en_GB" } }, "en_GB" },
        { "an empty LC_MESSAGES counts as unset", { { "LC_MESSAGES", "" }, { "LANG", "es" } }, "es" },
        { "LC_CTYPE is not about messages", { { "LC_CTYPE", "en_US" } }, "" },
        { "nothing set", {}, "" },
    };
    for (Row const& r : rows) {
        SCOPED_TRACE(r.label);
        // messages_locale takes the lookup as a parameter, so each row supplies its own
        // environment through this lambda. A missing name gives nullptr, as std::getenv does.
        auto const getenv = [&](char const* name) -> char const* {
            auto const it = r.env.find(name);
            return it == r.env.end() ? nullptr : it->second.c_str();
        };
        // LC_ALL wins over LC_MESSAGES, which wins over LANG, and an empty value is skipped.
        // LC_CTYPE is never read, and with nothing set the result is empty.
        EXPECT_EQ(platform::messages_locale(getenv), r.expected);
    }
}

TEST(UiLanguage, TagOfAWindowsLangid)
{
    std::pair<std::uint16_t, std::string> const rows[] = {
        { 0x0416, "pt-BR" }, // Portuguese (Brazil)
        { 0x0816, "pt-PT" }, // Portuguese (Portugal)
        { 0x0016, "pt-BR" }, // Portuguese, neutral
        { 0x0409, "en" },    // English (United States)
        { 0x0809, "en" },    // English (United Kingdom)
        { 0x0c0a, "es" },    // Spanish (Spain, modern sort)
        { 0x080a, "es" },    // Spanish (Mexico)
        { 0x580a, "es" },    // Spanish (Latin America)
        { 0x040c, "" },      // French (France)
        { 0x0407, "" },      // German (Germany)
        { 0x0000, "" },
    };
    for (auto const& [langid, expected] : rows) {
        SCOPED_TRACE(langid);
        // A language ID outside Portuguese, English and Spanish gives an empty tag. Portuguese of
        // Portugal keeps its own tag, pt-PT.
        EXPECT_EQ(platform::langid_tag(langid), expected);
        // Whatever the system names, the launcher speaks one of its languages.
        EXPECT_EQ(catalog(language_for(platform::langid_tag(langid))).tag, expected.empty() || expected == "pt-PT" ? "pt-BR" : expected);
    }
}

}
}
