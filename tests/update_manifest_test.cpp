#include "core/format.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "update/release_check.h"
#include "update/update.h"

#include <gtest/gtest.h>

namespace {

using cm::update::Arquivo;
using cm::update::Manifesto;

std::string const k_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The publisher's tool checking a tree it was told no segment for: any well-formed segment, or none.
cm::update::SegmentRule const k_any_segment { std::nullopt, cm::update::Unbound::Accepted };

// `r` succeeded when `error` is empty; otherwise it failed with exactly that text, and its error is
// `kind`.
void expect_outcome(cm::Status const& r, std::string_view error, cm::Error const& kind)
{
    if (error.empty()) {
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), error);
    EXPECT_TRUE(cm::is(r.error(), kind));
}

TEST(Errors, SentinelsHaveTheirTextsAndIdentity)
{
    EXPECT_EQ(cm::update::ErrManifestoInvalido().text(), "manifesto invalido");
    EXPECT_EQ(cm::update::ErrAssinaturaInvalida().text(), "manifesto com assinatura invalida");
    EXPECT_TRUE(cm::update::ErrManifestoInvalido().same(cm::update::ErrManifestoInvalido()));
    EXPECT_FALSE(cm::is(cm::update::ErrManifestoInvalido(), cm::update::ErrAssinaturaInvalida()));
}

TEST(CaminhoSeguro, AcceptedAndRejectedForms)
{
    struct Case {
        char const* label;
        std::string path;
        bool safe;
    };
    Case const cases[] = {
        { "plain name", "Cindermark.exe", true },
        { "several parts", "data/maps/ilha.pak", true },
        { "leading dot", ".config", true },
        { "trailing dot", "leia.", true },
        { "trailing blank", "leia ", true },
        { "dot inside", "a/.b/c.", true },
        { "the folder itself", ".", true },
        { "triple dot", "...", true },
        { "accented", "mapas/ilha\xC3\xA7\xC3\xA3o.pak", true },
        { "COM0", "COM0", true },
        { "LPT0", "lpt0.dll", true },
        { "COM with two digits", "COM10", true },
        { "LPT with two digits", "data/LPT12.txt", true },
        { "name containing CON", "CONSOLE.txt", true },
        { "CON after a dot", "a.CON", true },
        { "empty", "", false },
        { "backslash", "data\\a.pak", false },
        { "leading slash", "/etc/passwd", false },
        { "doubled slash", "data//a.pak", false },
        { "dot element", "data/./a.pak", false },
        { "leading dot element", "./a.pak", false },
        { "trailing dot element", "data/.", false },
        { "dotdot inside", "data/../a.pak", false },
        { "trailing slash", "data/", false },
        { "dotdot", "..", false },
        { "leading dotdot", "../a.pak", false },
        { "only dotdots", "../..", false },
        { "drive letter", "C:/Windows/x.dll", false },
        { "colon inside", "a:b", false },
        { "stream", "Cindermark.exe:zone", false },
        { "CON", "CON", false },
        { "prn lower case", "prn", false },
        { "Aux mixed case", "Aux", false },
        { "NUL as folder", "NUL/a.pak", false },
        { "COM1", "COM1", false },
        { "com9 as folder", "data/com9/x", false },
        { "LPT5", "LPT5", false },
        { "superscript one", "COM\xC2\xB9", false },
        { "superscript two", "lpt\xC2\xB2", false },
        { "superscript three", "Com\xC2\xB3", false },
        { "CONIN$", "CONIN$", false },
        { "conout$", "logs/conout$", false },
        // More after a reserved base: Windows 7 to 10 resolve these to the device.
        { "reserved with extension", "CON.txt", false },
        { "reserved with trailing blank", "data/nul ", false },
        { "reserved with blank and extension", "AUX .log", false },
        { "reserved folder with extension", "COM1.d/x", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cm::update::caminhoSeguro(c.path), c.safe) << c.path;
    }
}

// Each row adds its paths in order; the first refusal is the row's error, empty when all pass.
TEST(ReleasePaths, AcceptedAndRefusedForms)
{
    struct Case {
        char const* label;
        std::vector<std::string> paths;
        std::string error;
    };
    Case const cases[] = {
        { "files and folders", { "Cindermark.exe", "data/a.pak", "data/b.pak", "data/sub/c.pak", "Data.txt" }, "" },
        { "leading dot", { ".config/x", ".y" }, "" },
        { "the folder's own names below the top", { "docs/versao.txt", "docs/atualizacao.estado" }, "" },
        { "near the folder's own names", { "atualizacao", "atualizacaoX.txt", "versao.txt.bak" }, "" },
        { "the launcher's self-update names", { "Cindermark.exe.new", "Cindermark.exe.old", "Cindermark.exe.new.json" }, "" },
        { "a temporary's ending inside a name", { "a.baixando.txt", "novo", "b.novos", "c.baixandoo" }, "" },
        { "accents are not letter case", { "a\xC3\xA7\xC3\xA3o/x", "acao/x" }, "" },
        { "dotted capital I has no simple folding", { "\xC4\xB0.txt", "i.txt" }, "" },
        { "listed twice", { "a/b", "c", "a/b" }, "caminho \"a/b\" listado duas vezes" },
        { "files that differ in case", { "a.txt", "A.TXT" }, "caminho \"A.TXT\" colide com \"a.txt\": \"a.txt\" e \"A.TXT\" só diferem em maiúsculas e minúsculas" },
        { "the same file in folders that differ in case", { "Data/a.txt", "data/a.txt" },
            "caminho \"data/a.txt\" colide com \"Data/a.txt\": \"Data\" e \"data\" só diferem em maiúsculas e minúsculas" },
        { "folders that differ in case", { "Data/x", "data/y" }, "caminho \"data/y\" colide com \"Data/x\": \"Data\" e \"data\" só diferem em maiúsculas e minúsculas" },
        { "deeper folders that differ in case", { "a/Sub/x", "a/b", "a/sub/y" },
            "caminho \"a/sub/y\" colide com \"a/Sub/x\": \"a/Sub\" e \"a/sub\" só diferem em maiúsculas e minúsculas" },
        { "a file and a folder that differ in case", { "A", "a/b" }, "caminho \"a/b\" colide com \"A\": \"A\" e \"a\" só diferem em maiúsculas e minúsculas" },
        { "Greek capital and small", { "\xCE\xA9mega", "\xCF\x89mega" }, "caminho \"\xCF\x89mega\" colide com \"\xCE\xA9mega\": \"\xCE\xA9mega\" e \"\xCF\x89mega\" só diferem em maiúsculas e minúsculas" },
        { "capital sharp s", { "STRA\xE1\xBA\x9E"
                               "E",
                                 "stra\xC3\x9F"
                                 "e" },
            "caminho \"stra\xC3\x9F"
            "e\" colide com \"STRA\xE1\xBA\x9E"
            "E\": \"STRA\xE1\xBA\x9E"
            "E\" e \"stra\xC3\x9F"
            "e\" só diferem em maiúsculas e minúsculas" },
        { "Kelvin sign", { "\xE2\x84\xAA.txt", "k.txt" }, "caminho \"k.txt\" colide com \"\xE2\x84\xAA.txt\": \"\xE2\x84\xAA.txt\" e \"k.txt\" só diferem em maiúsculas e minúsculas" },
        { "Deseret, beyond 16 bits", { "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8" }, "caminho \"\xF0\x90\x90\xA8\" colide com \"\xF0\x90\x90\x80\": \"\xF0\x90\x90\x80\" e \"\xF0\x90\x90\xA8\" só diferem em maiúsculas e minúsculas" },
        { "a file that is also a folder", { "a", "a/b" }, "caminho \"a/b\" colide com \"a\": \"a\" seria arquivo e pasta" },
        { "a folder that is also a file", { "a/b", "a" }, "caminho \"a\" colide com \"a/b\": \"a\" seria arquivo e pasta" },
        { "less than", { "a<b" }, "caminho \"a<b\" tem o caractere \"<\", que o Windows não aceita em nomes" },
        { "greater than", { "d/a>b" }, "caminho \"d/a>b\" tem o caractere \">\", que o Windows não aceita em nomes" },
        { "colon", { "a:b" }, "caminho \"a:b\" tem o caractere \":\", que o Windows não aceita em nomes" },
        { "double quote", { "a\"b" }, "caminho \"a\\\"b\" tem o caractere \"\\\"\", que o Windows não aceita em nomes" },
        { "pipe", { "pipe|x" }, "caminho \"pipe|x\" tem o caractere \"|\", que o Windows não aceita em nomes" },
        { "question mark", { "what?.txt" }, "caminho \"what?.txt\" tem o caractere \"?\", que o Windows não aceita em nomes" },
        { "asterisk in a folder", { "a*/b" }, "caminho \"a*/b\" tem o caractere \"*\", que o Windows não aceita em nomes" },
        { "NUL byte", { std::string("a\0b", 3) }, "caminho \"a\\x00b\" tem o caractere \"\\x00\", que o Windows não aceita em nomes" },
        { "tab", { "a\tb" }, "caminho \"a\\tb\" tem o caractere \"\\t\", que o Windows não aceita em nomes" },
        { "unit separator", { "a\x1F" }, "caminho \"a\\x1f\" tem o caractere \"\\x1f\", que o Windows não aceita em nomes" },
        { "delete", { "a\x7F" }, "caminho \"a\\x7f\" tem o caractere \"\\x7f\", que o Windows não aceita em nomes" },
        { "trailing dot", { "trail." }, "caminho \"trail.\" tem um nome terminado em ponto ou espaço, que o Windows não guarda como está" },
        { "trailing space", { "space " }, "caminho \"space \" tem um nome terminado em ponto ou espaço, que o Windows não guarda como está" },
        { "folder with a trailing dot", { "dir./x" }, "caminho \"dir./x\" tem um nome terminado em ponto ou espaço, que o Windows não guarda como está" },
        { "folder with a trailing space", { "dir /x" }, "caminho \"dir /x\" tem um nome terminado em ponto ou espaço, que o Windows não guarda como está" },
        { "the folder itself", { "." }, "caminho \".\" tem um nome terminado em ponto ou espaço, que o Windows não guarda como está" },
        { "version file", { "versao.txt" }, "caminho \"versao.txt\" tem o nome de um arquivo do próprio atualizador" },
        { "version file in capitals", { "VERSAO.TXT" }, "caminho \"VERSAO.TXT\" tem o nome de um arquivo do próprio atualizador" },
        { "version file as a folder", { "versao.txt/x" }, "caminho \"versao.txt/x\" tem o nome de um arquivo do próprio atualizador" },
        { "state record", { "atualizacao.estado" }, "caminho \"atualizacao.estado\" tem o nome de um arquivo do próprio atualizador" },
        { "any atualizacao. name", { "Atualizacao.dll" }, "caminho \"Atualizacao.dll\" tem o nome de um arquivo do próprio atualizador" },
        { "download", { "d/a.pak.baixando" }, "caminho \"d/a.pak.baixando\" termina como um temporário do atualizador (.baixando)" },
        { "download in capitals", { "A.BAIXANDO" }, "caminho \"A.BAIXANDO\" termina como um temporário do atualizador (.baixando)" },
        { "validator", { "a.baixando.validador" }, "caminho \"a.baixando.validador\" termina como um temporário do atualizador (.baixando.validador)" },
        { "set-aside partial", { "a.baixando.origem" }, "caminho \"a.baixando.origem\" termina como um temporário do atualizador (.baixando.origem)" },
        { "next copy of a record", { "a.novo" }, "caminho \"a.novo\" termina como um temporário do atualizador (.novo)" },
        { "folder named like a download", { "x.baixando/a" }, "caminho \"x.baixando/a\" termina como um temporário do atualizador (.baixando)" },
        { "invalid UTF-8", { "\xFF.txt" }, "caminho \"\\xff.txt\" não é UTF-8 válido" },
        { "truncated sequence", { "a\xC3" }, "caminho \"a\\xc3\" não é UTF-8 válido" },
        { "overlong slash", { "a\xC0\xAF"
                              "b" },
            "caminho \"a\\xc0\\xaf"
            "b\" não é UTF-8 válido" },
        { "surrogate", { "\xED\xA0\x80" }, "caminho \"\\xed\\xa0\\x80\" não é UTF-8 válido" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        cm::update::ReleasePaths paths;
        std::string error;
        for (auto const& p : c.paths) {
            if (auto added = paths.add(p); !added) {
                error = added.error().text();
                break;
            }
        }
        EXPECT_EQ(error, c.error);
    }
}

Manifesto valid_manifest()
{
    return Manifesto { "1.4.2", "Cindermark.exe",
        { Arquivo { "Cindermark.exe", k_digest, 0 }, Arquivo { "data/a.pak", k_digest, 10 } }, std::nullopt, "", std::nullopt };
}

TEST(Valida, ChecksInOrderAndNamesTheFirstFault)
{
    struct Case {
        char const* label;
        void (*change)(Manifesto&);
        char const* error; // empty when valid
    };
    Case const cases[] = {
        { "valid", [](Manifesto&) {}, "" },
        { "upper-case digest", [](Manifesto& m) { m.Arquivos[1].SHA256 = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"; }, "" },
        { "size zero", [](Manifesto& m) { m.Arquivos[1].Tamanho = 0; }, "" },
        { "empty version", [](Manifesto& m) { m.Versao.clear(); }, "manifesto invalido: sem versao ou arquivos" },
        { "no files", [](Manifesto& m) { m.Arquivos.clear(); }, "manifesto invalido: sem versao ou arquivos" },
        { "empty version before a bad path",
            [](Manifesto& m) { m.Versao.clear(); m.Arquivos[0].Caminho = "../x"; },
            "manifesto invalido: sem versao ou arquivos" },
        { "bad path", [](Manifesto& m) { m.Arquivos[1].Caminho = "data/../x"; }, "manifesto invalido: caminho \"data/../x\"" },
        { "path quoted with escapes", [](Manifesto& m) { m.Arquivos[1].Caminho = "a\"\\\n"; },
            "manifesto invalido: caminho \"a\\\"\\\\\\n\"" },
        { "63 digits", [](Manifesto& m) { m.Arquivos[1].SHA256.pop_back(); }, "manifesto invalido: hash ou tamanho de \"data/a.pak\"" },
        { "66 digits", [](Manifesto& m) { m.Arquivos[1].SHA256 += "00"; }, "manifesto invalido: hash ou tamanho de \"data/a.pak\"" },
        { "62 digits", [](Manifesto& m) { m.Arquivos[1].SHA256.resize(62); }, "manifesto invalido: hash ou tamanho de \"data/a.pak\"" },
        { "letter beyond f", [](Manifesto& m) { m.Arquivos[1].SHA256[10] = 'g'; }, "manifesto invalido: hash ou tamanho de \"data/a.pak\"" },
        { "empty digest", [](Manifesto& m) { m.Arquivos[1].SHA256.clear(); }, "manifesto invalido: hash ou tamanho de \"data/a.pak\"" },
        { "negative size", [](Manifesto& m) { m.Arquivos[1].Tamanho = -1; }, "manifesto invalido: hash ou tamanho de \"data/a.pak\"" },
        { "bad path and bad digest in one entry",
            [](Manifesto& m) { m.Arquivos[1].Caminho = "CON"; m.Arquivos[1].SHA256 = "x"; },
            "manifesto invalido: caminho \"CON\"" },
        { "bad path first, bad digest second",
            [](Manifesto& m) { m.Arquivos[0].Caminho = "/abs"; m.Arquivos[1].SHA256 = "x"; },
            "manifesto invalido: caminho \"/abs\"" },
        { "bad digest first, bad path second",
            [](Manifesto& m) { m.Arquivos[0].Tamanho = -5; m.Arquivos[1].Caminho = "a//b"; },
            "manifesto invalido: hash ou tamanho de \"Cindermark.exe\"" },
        { "names that differ only in case", [](Manifesto& m) { m.Arquivos[0].Caminho = "Data/a.pak"; m.Principal = "Data/a.pak"; },
            "manifesto invalido: caminho \"data/a.pak\" colide com \"Data/a.pak\": \"Data\" e \"data\" só diferem em maiúsculas e minúsculas" },
        { "name rule before the digest", [](Manifesto& m) { m.Arquivos[1].Caminho = "what?.pak"; m.Arquivos[1].SHA256 = "x"; },
            "manifesto invalido: caminho \"what?.pak\" tem o caractere \"?\", que o Windows não aceita em nomes" },
        { "version file listed", [](Manifesto& m) { m.Arquivos[1].Caminho = "versao.txt"; },
            "manifesto invalido: caminho \"versao.txt\" tem o nome de um arquivo do próprio atualizador" },
        { "principal not listed", [](Manifesto& m) { m.Principal = "Outro.exe"; },
            "manifesto invalido: principal \"Outro.exe\" fora da lista" },
        { "principal differs in case", [](Manifesto& m) { m.Principal = "cindermark.exe"; },
            "manifesto invalido: principal \"cindermark.exe\" fora da lista" },
        { "empty principal", [](Manifesto& m) { m.Principal.clear(); }, "manifesto invalido: principal \"\" fora da lista" },
        { "principal checked after every entry",
            [](Manifesto& m) { m.Principal = "x"; m.Arquivos[1].Tamanho = -1; },
            "manifesto invalido: hash ou tamanho de \"data/a.pak\"" },
        { "sequence zero", [](Manifesto& m) { m.Sequencia = 0; }, "" },
        { "largest sequence", [](Manifesto& m) { m.Sequencia = INT64_MAX; }, "" },
        { "negative sequence", [](Manifesto& m) { m.Sequencia = -1; }, "manifesto invalido: sequencia -1 negativa" },
        { "expiry with an offset", [](Manifesto& m) { m.Expira = "2031-01-01T00:00:00-03:00"; }, "" },
        { "expiry long past still valid in structure", [](Manifesto& m) { m.Expira = "1999-01-01T00:00:00Z"; }, "" },
        { "unreadable expiry", [](Manifesto& m) { m.Expira = "amanhã"; }, "manifesto invalido: expira \"amanhã\" não é uma data RFC 3339" },
        { "date without time", [](Manifesto& m) { m.Expira = "2031-01-01"; }, "manifesto invalido: expira \"2031-01-01\" não é uma data RFC 3339" },
        { "principal before sequence", [](Manifesto& m) { m.Principal = "x"; m.Sequencia = -1; },
            "manifesto invalido: principal \"x\" fora da lista" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Manifesto m = valid_manifest();
        c.change(m);
        expect_outcome(cm::update::valida(m), c.error, cm::update::ErrManifestoInvalido());
    }
}

TEST(DecodeManifest, ReadsMembersCaseInsensitivelyAndIgnoresOthers)
{
    std::string const json = R"(  {
        "VERSAO": "2.0", "extra": {"arquivos": [1, 2], "versao": 3}, "Principal": "bin/jogo.exe",
        "ARQUIVOS": [
            {"caminho": "bin/jogo.exe", "SHA256": ")"
        + k_digest + R"(", "Tamanho": 9223372036854775807, "x": [null]},
            {"CAMINHO": "b", "\u017fha256": "ab", "tamanho": -1},
            null,
            {"caminho": null, "sha256": null, "tamanho": null}
        ],
        "nada": null
    }
)";
    auto m = cm::update::decode_manifest(json);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->Versao, "2.0");
    EXPECT_EQ(m->Principal, "bin/jogo.exe");
    ASSERT_EQ(m->Arquivos.size(), 4u);
    EXPECT_EQ(m->Arquivos[0].Caminho, "bin/jogo.exe");
    EXPECT_EQ(m->Arquivos[0].SHA256, k_digest);
    EXPECT_EQ(m->Arquivos[0].Tamanho, INT64_MAX);
    EXPECT_EQ(m->Arquivos[1].Caminho, "b");
    EXPECT_EQ(m->Arquivos[1].SHA256, "ab") << "long s folds to s";
    EXPECT_EQ(m->Arquivos[1].Tamanho, -1);
    EXPECT_EQ(m->Arquivos[2].Caminho, "") << "a null item is an empty entry";
    EXPECT_EQ(m->Arquivos[3].Caminho, "");
    EXPECT_EQ(m->Arquivos[3].Tamanho, 0);
}

TEST(DecodeManifest, ReadsSequenceAndExpiry)
{
    auto m = cm::update::decode_manifest(
        R"({"versao": "3", "SEQUENCIA": 1797000000, "Expira": "2031-01-01T00:00:00Z", "arquivos": [{"sequencia": "x", "expira": 1}]})");
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->Sequencia, 1797000000);
    EXPECT_EQ(m->Expira, "2031-01-01T00:00:00Z");
    EXPECT_EQ(m->Arquivos.size(), 1u) << "inside an entry they are unknown members";

    auto absent = cm::update::decode_manifest(R"({"versao": "3", "sequencia": null, "expira": null})");
    ASSERT_TRUE(absent.has_value()) << absent.error().text();
    EXPECT_FALSE(absent->Sequencia.has_value()) << "null leaves the field absent";
    EXPECT_TRUE(absent->Expira.empty());

    auto largest = cm::update::decode_manifest(R"({"sequencia": 9223372036854775807})");
    ASSERT_TRUE(largest.has_value()) << largest.error().text();
    EXPECT_EQ(largest->Sequencia, INT64_MAX);
}

TEST(DecodeManifest, ReadsTheSegment)
{
    struct Case {
        char const* label;
        std::string json;
        std::optional<std::string> segmento;
    } const cases[] = {
        { "named", R"({"versao": "3", "segmento": "linux-amd64"})", "linux-amd64" },
        { "member name in capitals", R"({"SEGMENTO": "windows-amd64"})", "windows-amd64" },
        { "absent", R"({"versao": "3"})", std::nullopt },
        { "null", R"({"segmento": null})", std::nullopt },
        { "empty text is kept, for the check to refuse", R"({"segmento": ""})", "" },
        { "inside an entry it is an unknown member", R"({"arquivos": [{"segmento": 1}]})", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto m = cm::update::decode_manifest(c.json);
        ASSERT_TRUE(m.has_value()) << m.error().text();
        EXPECT_EQ(m->Segmento, c.segmento);
    }
}

TEST(DecodeManifest, ReadsTheMirrors)
{
    struct Case {
        char const* label;
        std::string json;
        std::vector<std::string> espelhos;
    } const cases[] = {
        { "listed", R"({"espelhos": ["https://a.example", "https://b.example:8443"]})", { "https://a.example", "https://b.example:8443" } },
        { "member name in capitals", R"({"ESPELHOS": ["https://a.example"]})", { "https://a.example" } },
        { "absent", R"({"versao": "3"})", {} },
        { "null", R"({"espelhos": null})", {} },
        { "empty list", R"({"espelhos": []})", {} },
        { "a repeated member replaces the list", R"({"espelhos": ["https://a.example"], "espelhos": ["https://b.example"]})", { "https://b.example" } },
        { "texts are kept as written, for the check to judge", R"({"espelhos": ["", "http://x"]})", { "", "http://x" } },
        { "inside an entry it is an unknown member", R"({"arquivos": [{"espelhos": 1}]})", {} },
        { "the file list after the mirrors is still read", R"({"espelhos": ["https://a.example"], "arquivos": [{"caminho": "a"}]})", { "https://a.example" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto m = cm::update::decode_manifest(c.json);
        ASSERT_TRUE(m.has_value()) << m.error().text();
        EXPECT_EQ(m->Espelhos, c.espelhos);
        if (c.json.find("arquivos") != std::string::npos && c.json.find("caminho") != std::string::npos) {
            ASSERT_EQ(m->Arquivos.size(), 1u);
            EXPECT_EQ(m->Arquivos[0].Caminho, "a");
        }
    }
}

// Mirrors are HTTPS origins and nothing more: a request adds the release's path to one, so a path, a
// query or credentials in it would send requests somewhere the publisher did not mean.
TEST(ConfereEspelhos, HttpsOriginsOnlyOnceEach)
{
    struct Case {
        char const* label;
        std::vector<std::string> espelhos;
        std::optional<std::string> origem;
        std::string fault; // empty: accepted
    } const cases[] = {
        { "none", {}, std::nullopt, "" },
        { "host", { "https://a.example" }, std::nullopt, "" },
        { "host, port and a bare slash", { "https://a.example:8443/", "https://127.0.0.1:9443", "https://[::1]:8443" }, std::nullopt, "" },
        { "scheme and host in capitals", { "HTTPS://A.Example" }, std::nullopt, "" },
        { "plain HTTP", { "http://a.example" }, std::nullopt, "espelho \"http://a.example\" não é uma origem HTTPS (https://host ou https://host:porta): não começa com https://" },
        { "no scheme", { "a.example" }, std::nullopt, "não começa com https://" },
        { "one slash after the scheme", { "https:/a.example" }, std::nullopt, "não começa com https://" },
        { "empty", { "" }, std::nullopt, "espelho \"\" não é uma origem HTTPS" },
        { "a path", { "https://a.example/client" }, std::nullopt, "tem o caminho \"/client\"" },
        { "a query", { "https://a.example/?x=1" }, std::nullopt, "tem consulta (?)" },
        { "a fragment", { "https://a.example#x" }, std::nullopt, "tem fragmento (#)" },
        { "a user", { "https://eu@a.example" }, std::nullopt, "tem usuário ou senha" },
        { "a user and password", { "https://eu:segredo@a.example" }, std::nullopt, "tem usuário ou senha" },
        { "a bad port", { "https://a.example:porta" }, std::nullopt, "espelho \"https://a.example:porta\" não é uma origem HTTPS" },
        { "a space", { "https://a .example" }, std::nullopt, "não é uma origem HTTPS" },
        { "a control character", { "https://a.example\n" }, std::nullopt, "não é uma origem HTTPS" },
        { "listed twice", { "https://a.example", "https://b.example", "https://a.example" }, std::nullopt, "espelho \"https://a.example\" listado duas vezes" },
        { "twice in other letter case", { "https://a.example", "https://A.EXAMPLE/" }, std::nullopt, "espelho \"https://A.EXAMPLE/\" listado duas vezes" },
        { "twice, once with the default port", { "https://a.example", "https://a.example:443" }, std::nullopt, "listado duas vezes" },
        { "another port is another origin", { "https://a.example", "https://a.example:444" }, std::nullopt, "" },
        { "the settled origin", { "https://b.example", "https://Origem.example:443" }, "https://origem.example", "espelho \"https://Origem.example:443\" é a própria origem do servidor" },
        { "the settled origin with its slash", { "https://origem.example" }, "https://origem.example/", "é a própria origem do servidor" },
        { "another port of the settled origin's host", { "https://origem.example:8443" }, "https://origem.example", "" },
        { "a settled origin with a path is no mirror's equal", { "https://origem.example" }, "https://origem.example/jogo", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const r = cm::update::confere_espelhos(c.espelhos, c.origem);
        if (c.fault.empty()) {
            EXPECT_TRUE(r.has_value()) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().text().find(c.fault), std::string::npos) << r.error().text();
    }
}

TEST(CheckRelease, RefusesASignedManifestWithABadMirror)
{
    auto const keys = cm::crypto::ed25519_generate().value();
    auto const manifest_for = [](std::string const& member) {
        return R"({"versao":"7.0","principal":"a",)" + member + R"("arquivos":[{"caminho":"a","sha256":")" + k_digest + R"(","tamanho":0}]})";
    };
    auto const signed_by = [&](std::string const& doc) {
        return cm::crypto::base64_encode(cm::crypto::ed25519_sign(keys.seed, cm::crypto::bytes_of(doc)).value());
    };
    struct Case {
        char const* label;
        std::string member;
        std::string fault; // empty: taken
    } const cases[] = {
        { "good mirrors", R"("espelhos":["https://a.example","https://b.example:8443"],)", "" },
        { "a mirror with a path", R"("espelhos":["https://a.example/x"],)", "manifesto invalido: espelho \"https://a.example/x\" não é uma origem HTTPS" },
        { "a mirror listed twice", R"("espelhos":["https://a.example","https://a.example/"],)", "manifesto invalido: espelho \"https://a.example/\" listado duas vezes" },
        { "a mirror of the wrong type", R"("espelhos":"https://a.example",)", "manifesto invalido: campo \"espelhos\": esperado lista" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string const doc = manifest_for(c.member);
        auto const r = cm::update::check_release(doc, signed_by(doc), keys.public_key, k_any_segment, std::chrono::system_clock::now());
        if (c.fault.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(r->Espelhos.size(), 2u);
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido())) << r.error().text();
        EXPECT_TRUE(r.error().text().starts_with(c.fault)) << r.error().text();
    }
}

// Every segment's documents are signed with the same key: the segment a document names is the only
// thing that keeps one platform's release out of another platform's folder.
TEST(ConfereSegmento, OnlyTheJudgesSegmentAndUnboundOnlyWhereAllowed)
{
    using cm::update::SegmentRule;
    using cm::update::Unbound;
    SegmentRule const fresh { "linux-amd64", Unbound::Accepted };
    SegmentRule const bound { "linux-amd64", Unbound::Refused };
    SegmentRule const unset { "", Unbound::Accepted };
    struct Case {
        char const* label;
        std::optional<std::string> segmento;
        SegmentRule rule;
        char const* error; // empty when taken
    } const cases[] = {
        { "own segment", "linux-amd64", fresh, "" },
        { "own segment, bound folder", "linux-amd64", bound, "" },
        { "another segment", "windows-amd64", fresh, "manifesto invalido: manifest.json é do segmento \"windows-amd64\", não do \"linux-amd64\"" },
        { "another segment, bound folder", "windows-amd64", bound, "manifesto invalido: manifest.json é do segmento \"windows-amd64\", não do \"linux-amd64\"" },
        { "own segment in capitals", "Linux-amd64", fresh, "manifesto invalido: manifest.json tem o segmento inválido \"Linux-amd64\"" },
        { "own segment with a trailing space", "linux-amd64 ", fresh, "manifesto invalido: manifest.json tem o segmento inválido \"linux-amd64 \"" },
        { "empty segment", "", fresh, "manifesto invalido: manifest.json tem o segmento inválido \"\"" },
        { "unbound document, fresh folder", std::nullopt, fresh, "" },
        { "unbound document, bound folder", std::nullopt, bound,
            "manifesto invalido: manifest.json não diz o seu segmento e a pasta já instalou uma release com segmento" },
        { "judge without a segment takes no segment's document", "linux-amd64", unset,
            "manifesto invalido: manifest.json é do segmento \"linux-amd64\", não do \"\"" },
        { "judge without a segment takes unbound ones", std::nullopt, unset, "" },
        { "any segment", "windows-amd64", k_any_segment, "" },
        { "any segment, well formed only", "windows amd64", k_any_segment, "manifesto invalido: manifest.json tem o segmento inválido \"windows amd64\"" },
        { "any segment, unbound", std::nullopt, k_any_segment, "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        expect_outcome(cm::update::confere_segmento("manifest.json", c.segmento, c.rule), c.error, cm::update::ErrManifestoInvalido());
    }
    std::string const longest(64, 'a');
    for (auto const& [name, valid] : std::initializer_list<std::pair<std::string, bool>> {
             { "windows-amd64", true }, { "linux_arm64.v8", true }, { "9", true }, { longest, true }, { longest + "a", false },
             { "-linux", false }, { ".x", false }, { "a/b", false }, { "ção", false }, { "", false } }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(cm::update::segmento_valido(name), valid);
    }
}

// The launcher's and the tool's judgement of a signed manifest: another segment's release fails as
// a manifest fault (the verification failure a player is told of), never as a bad signature.
TEST(CheckRelease, RefusesASignedManifestOfAnotherSegment)
{
    auto const keys = cm::crypto::ed25519_generate().value();
    auto const manifest_for = [](std::string const& member) {
        return R"({"versao":"7.0","principal":"a",)" + member + R"("arquivos":[{"caminho":"a","sha256":")" + k_digest + R"(","tamanho":0}]})";
    };
    auto const signed_by = [&](std::string const& doc) {
        return cm::crypto::base64_encode(cm::crypto::ed25519_sign(keys.seed, cm::crypto::bytes_of(doc)).value());
    };
    cm::update::SegmentRule const linux_fresh { "linux-amd64", cm::update::Unbound::Accepted };
    cm::update::SegmentRule const linux_bound { "linux-amd64", cm::update::Unbound::Refused };
    struct Case {
        char const* label;
        std::string member;
        cm::update::SegmentRule rule;
        bool taken;
    } const cases[] = {
        { "own", R"("segmento":"linux-amd64",)", linux_bound, true },
        { "other", R"("segmento":"windows-amd64",)", linux_fresh, false },
        { "unbound, fresh folder", "", linux_fresh, true },
        { "unbound, bound folder", "", linux_bound, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string const doc = manifest_for(c.member);
        auto const now = std::chrono::system_clock::now();
        auto const r = cm::update::check_release(doc, signed_by(doc), keys.public_key, c.rule, now);
        ASSERT_EQ(r.has_value(), c.taken) << (r ? doc : r.error().text());
        if (!r) {
            EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido())) << r.error().text();
            EXPECT_FALSE(r.error().same(cm::update::ErrAssinaturaInvalida()));
        }
        EXPECT_EQ(cm::update::check_signed(doc, signed_by(doc), keys.public_key, c.rule).has_value(), c.taken);
    }
}

TEST(ConfereValidade, ExpiredFromTheNamedMomentOn)
{
    using namespace std::chrono;
    sys_seconds const expira = sys_days(year(2031) / January / 1);
    struct Case {
        char const* label;
        std::string expira;
        system_clock::time_point agora;
        char const* error; // empty when current
    } const cases[] = {
        { "no expiry, far future", "", system_clock::time_point(sys_days(year(2200) / January / 1)), "" },
        { "expiry beyond what nanoseconds count", "2999-01-01T00:00:00Z", expira, "" },
        { "a second before", "2031-01-01T00:00:00Z", expira - 1s, "" },
        { "at the moment", "2031-01-01T00:00:00Z", expira, "manifesto invalido: expirou em 2031-01-01T00:00:00Z" },
        { "long after", "2031-01-01T00:00:00Z", expira + hours(24 * 365), "manifesto invalido: expirou em 2031-01-01T00:00:00Z" },
        { "offset counts", "2031-01-01T00:00:00+01:00", expira - 30min, "manifesto invalido: expirou em 2031-01-01T00:00:00+01:00" },
        { "unreadable", "logo", expira, "manifesto invalido: expira \"logo\" não é uma data RFC 3339" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Manifesto m = valid_manifest();
        m.Expira = c.expira;
        expect_outcome(cm::update::confere_validade(m, c.agora), c.error, cm::update::ErrManifestoInvalido());
    }
}

TEST(ConfereSequencia, NeverBelowWhatTheFolderInstalled)
{
    struct Case {
        char const* label;
        std::optional<std::int64_t> manifesto;
        std::optional<std::int64_t> instalada;
        char const* error; // empty when the release may be installed
    } const cases[] = {
        { "neither has one", std::nullopt, std::nullopt, "" },
        { "first sequence", 5, std::nullopt, "" },
        { "same release again", 5, 5, "" },
        { "newer", 6, 5, "" },
        { "older", 4, 5, "release mais antiga que a instalada: sequencia 4, a pasta já instalou a 5" },
        { "none once one was seen", std::nullopt, 5, "release mais antiga que a instalada: o manifesto não tem sequencia e a pasta já instalou a 5" },
        { "zero below one", 0, 1, "release mais antiga que a instalada: sequencia 0, a pasta já instalou a 1" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        Manifesto m = valid_manifest();
        m.Sequencia = c.manifesto;
        auto r = cm::update::confere_sequencia(m, c.instalada);
        expect_outcome(r, c.error, cm::update::err_older_release());
        if (!r) {
            EXPECT_FALSE(cm::is(r.error(), cm::update::ErrManifestoInvalido()));
        }
    }
}

TEST(DecodeManifest, NullLeavesFieldsAndRepeatsReplace)
{
    auto m = cm::update::decode_manifest(
        R"({"versao": "1", "versao": null, "arquivos": [{"caminho": "a"}], "arquivos": [{"caminho": "b"}, {"caminho": "c"}]})");
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->Versao, "1");
    ASSERT_EQ(m->Arquivos.size(), 2u);
    EXPECT_EQ(m->Arquivos[0].Caminho, "b");

    auto top_null = cm::update::decode_manifest(" null ");
    ASSERT_TRUE(top_null.has_value());
    EXPECT_TRUE(top_null->Versao.empty() && top_null->Arquivos.empty());
}

TEST(DecodeManifest, RejectsOtherShapesWithTheFirstFault)
{
    struct Case {
        char const* label;
        std::string json;
        char const* fault; // a part of the decoder's description
    };
    Case const cases[] = {
        { "empty document", "", "" },
        { "text after the object", R"({"versao": "1"}x)", "" },
        { "second value", R"({} {})", "" },
        { "byte-order mark", "\xEF\xBB\xBF{}", "" },
        { "trailing comma", R"({"versao": "1",})", "" },
        { "comment", "{} // x", "" },
        { "array at the top", "[]", "esperado objeto no topo" },
        { "string at the top", R"("x")", "esperado objeto no topo" },
        { "number at the top", "1", "esperado objeto no topo" },
        { "boolean at the top", "true", "esperado objeto no topo" },
        { "number for versao", R"({"versao": 1})", "\"versao\"" },
        { "object for principal", R"({"principal": {"a": 1}})", "\"principal\"" },
        { "object for arquivos", R"({"arquivos": {}})", "\"arquivos\"" },
        { "string for arquivos", R"({"arquivos": "a"})", "\"arquivos\"" },
        { "number item", R"({"arquivos": [1]})", "\"arquivos\"" },
        { "array item", R"({"arquivos": [[]]})", "\"arquivos\"" },
        { "quoted number for tamanho", R"({"arquivos": [{"tamanho": "5"}]})", "\"tamanho\"" },
        { "fraction", R"({"arquivos": [{"tamanho": 1.0}]})", "\"tamanho\"" },
        { "exponent", R"({"arquivos": [{"tamanho": 1e3}]})", "\"tamanho\"" },
        { "above int64", R"({"arquivos": [{"tamanho": 9223372036854775808}]})", "\"tamanho\"" },
        { "below int64", R"({"arquivos": [{"tamanho": -9223372036854775809}]})", "\"tamanho\"" },
        { "boolean for sha256", R"({"arquivos": [{"sha256": true}]})", "\"sha256\"" },
        { "quoted number for sequencia", R"({"sequencia": "5"})", "campo \"sequencia\": esperado inteiro, veio texto" },
        { "fraction for sequencia", R"({"sequencia": 5.0})", "campo \"sequencia\": esperado inteiro" },
        { "exponent for sequencia", R"({"sequencia": 5e9})", "campo \"sequencia\": esperado inteiro" },
        { "sequencia above int64", R"({"sequencia": 9223372036854775808})", "campo \"sequencia\": 9223372036854775808 fora do intervalo" },
        { "boolean for sequencia", R"({"sequencia": true})", "\"sequencia\"" },
        { "number for expira", R"({"expira": 1797000000})", "campo \"expira\": esperado texto, veio número" },
        { "object for expira", R"({"expira": {}})", "\"expira\"" },
        { "number for segmento", R"({"segmento": 1})", "campo \"segmento\": esperado texto, veio número" },
        { "list for segmento", R"({"segmento": ["linux-amd64"]})", "campo \"segmento\": esperado texto, veio lista" },
        { "text for espelhos", R"({"espelhos": "https://a.example"})", "campo \"espelhos\": esperado lista, veio texto" },
        { "object for espelhos", R"({"espelhos": {"a": "https://a.example"}})", "campo \"espelhos\": esperado lista, veio objeto" },
        { "number among espelhos", R"({"espelhos": ["https://a.example", 443]})", "campo \"espelhos\": esperado texto em cada item, veio número" },
        { "list among espelhos", R"({"espelhos": [["https://a.example"]]})", "campo \"espelhos\": esperado texto em cada item, veio lista" },
        { "null among espelhos", R"({"espelhos": [null]})", "campo \"espelhos\": esperado texto em cada item, veio nulo" },
        { "first type fault wins", R"({"arquivos": [{"caminho": 1}], "versao": 2})", "\"caminho\"" },
        { "fault reported after a later good member", R"({"versao": 2, "principal": "p"})", "\"versao\"" },
        { "syntax fault beats an earlier type fault", R"({"versao": 2, "principal": })", "syntax error" },
        { "invalid UTF-8 in a string", "{\"versao\": \"\xFF\"}", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = cm::update::decode_manifest(c.json);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido()));
        EXPECT_TRUE(r.error().text().starts_with("manifesto invalido: ")) << r.error().text();
        EXPECT_NE(r.error().text().find(c.fault), std::string::npos) << r.error().text();
    }
}

}

// delta.json's sources are read from the game folder: a signed document that names one outside it, or
// in any form the manifest's paths may not take, is refused whole, as an unsigned one is.
namespace {

TEST(CheckDelta, RefusesUnsafeSourcesAndForeignSignatures)
{
    auto const keys = cm::crypto::ed25519_generate().value();
    auto const other = cm::crypto::ed25519_generate().value();
    auto const signed_by = [](cm::crypto::Ed25519Keys const& k, std::string const& doc) {
        return cm::crypto::base64_encode(cm::crypto::ed25519_sign(k.seed, cm::crypto::bytes_of(doc)).value()) + "\n";
    };
    auto const doc_with = [](std::string const& source) {
        cm::delta::DeltaDoc doc { "1", { { "dados/a.pak", k_digest, 1 << 20, {}, k_digest, { "dados/b.pak", source } } }, std::nullopt };
        return cm::delta::encode_delta_doc(doc);
    };
    std::string const good = doc_with("dados/velho.pak");
    auto const accepted = cm::update::check_delta(good, signed_by(keys, good), keys.public_key, k_any_segment);
    ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
    EXPECT_EQ(accepted->files.at(0).sources, (std::vector<std::string> { "dados/b.pak", "dados/velho.pak" }));
    EXPECT_FALSE(cm::update::check_delta(good, signed_by(other, good), keys.public_key, k_any_segment).has_value());
    for (std::string const source : { "../fora.pak", "/etc/passwd", "dados/../../fora.pak", "C:/Windows/win.ini", "dados\\b.pak", "NUL", "" }) {
        SCOPED_TRACE(source);
        std::string const doc = doc_with(source);
        auto const refused = cm::update::check_delta(doc, signed_by(keys, doc), keys.public_key, k_any_segment);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().text().find("fonte insegura"), std::string::npos) << refused.error().text();
    }
}

// delta.json names its segment as the manifest does, and is judged by the same rule.
TEST(CheckDelta, JudgesTheSegmentAsTheManifests)
{
    auto const keys = cm::crypto::ed25519_generate().value();
    auto const doc_for = [](std::optional<std::string> segment) {
        cm::delta::DeltaDoc doc { "1", { { "dados/a.pak", k_digest, 1 << 20, {}, k_digest, {} } }, std::move(segment) };
        return cm::delta::encode_delta_doc(doc);
    };
    cm::update::SegmentRule const fresh { "linux-amd64", cm::update::Unbound::Accepted };
    cm::update::SegmentRule const bound { "linux-amd64", cm::update::Unbound::Refused };
    struct Case {
        char const* label;
        std::optional<std::string> segment;
        cm::update::SegmentRule rule;
        char const* error; // empty when taken
    } const cases[] = {
        { "own", "linux-amd64", bound, "" },
        { "other", "windows-amd64", fresh, "manifesto invalido: delta.json é do segmento \"windows-amd64\", não do \"linux-amd64\"" },
        { "unbound, fresh folder", std::nullopt, fresh, "" },
        { "unbound, bound folder", std::nullopt, bound, "manifesto invalido: delta.json não diz o seu segmento e a pasta já instalou uma release com segmento" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string const doc = doc_for(c.segment);
        auto const r = cm::update::check_delta(doc, cm::crypto::base64_encode(cm::crypto::ed25519_sign(keys.seed, cm::crypto::bytes_of(doc)).value()),
            keys.public_key, c.rule);
        if (*c.error == '\0') {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(r->segment, c.segment);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), c.error);
            EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido()));
        }
    }
}

}
