#include "launcher/self_update.h"

#include "core/log.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "update/launcher_doc.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdlib.h>

namespace {

namespace stdfs = std::filesystem;
using cm::update::DocumentoLauncher;

cm::crypto::Bytes seed_of(std::uint8_t fill) { return cm::crypto::Bytes(32, fill); }

std::string sign(cm::crypto::Bytes const& seed, std::string const& json)
{
    return cm::crypto::base64_encode(*cm::crypto::ed25519_sign(seed, cm::crypto::bytes_of(json))) + "\n";
}

// The rule of a Linux launcher whose folder never installed a release that names its segment.
cm::update::SegmentRule const k_this_segment { "linux-amd64", cm::update::Unbound::Accepted };

DocumentoLauncher doc_for(std::string const& content, std::string versao)
{
    DocumentoLauncher d;
    d.Versao = std::move(versao);
    d.Caminho = "launcher/" + d.Versao + "/CindermarkLauncher";
    d.SHA256 = cm::crypto::hex_encode(*cm::crypto::sha256(content));
    d.Tamanho = static_cast<std::int64_t>(content.size());
    return d;
}

TEST(LauncherVersion, OnlyAStrictlyNewerVersionCounts)
{
    struct Case {
        char const* candidata;
        char const* atual;
        bool newer;
    };
    Case const cases[] = {
        { "0.2.0", "0.1.0", true },
        { "0.1.0.1", "0.1.0", true },
        { "0.10.0", "0.9.9", true },
        { "1", "0.99.99", true },
        { "0.1.0", "0.1.0", false },
        { "0.1", "0.1.0", false },
        { "0.0.9", "0.1.0", false },
        { "0.2.0-beta", "0.1.0", false },
        { "", "0.1.0", false },
        { "0.2..0", "0.1.0", false },
        { "1234567890", "0", false },
        { "9.9.9", "garbage", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.candidata) + " vs " + c.atual);
        EXPECT_EQ(cm::update::versao_mais_nova(c.candidata, c.atual), c.newer);
    }
}

TEST(LauncherDocument, SignatureAndFieldsAreChecked)
{
    auto const seed = seed_of(7);
    auto const key = *cm::crypto::ed25519_public_key(seed);
    DocumentoLauncher const good = doc_for("novo launcher", "0.2.0");
    std::string const json = cm::update::texto_do_documento_launcher(good);

    auto ok = cm::update::verifica_documento_launcher(key, json, sign(seed, json), k_this_segment);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->Versao, "0.2.0");
    EXPECT_EQ(ok->Caminho, good.Caminho);
    EXPECT_EQ(ok->Tamanho, good.Tamanho);

    auto other_key = cm::update::verifica_documento_launcher(*cm::crypto::ed25519_public_key(seed_of(8)), json, sign(seed, json), k_this_segment);
    ASSERT_FALSE(other_key);
    EXPECT_TRUE(cm::is(other_key.error(), cm::update::ErrAssinaturaInvalida()));
    auto changed = cm::update::verifica_documento_launcher(key, json + " ", sign(seed, json), k_this_segment);
    ASSERT_FALSE(changed);
    EXPECT_TRUE(cm::is(changed.error(), cm::update::ErrAssinaturaInvalida()));

    struct Case {
        char const* label;
        DocumentoLauncher d;
    };
    auto with = [&](auto change) {
        DocumentoLauncher d = good;
        change(d);
        return d;
    };
    Case const bad[] = {
        { "unsafe path", with([](DocumentoLauncher& d) { d.Caminho = "../CindermarkLauncher"; }) },
        { "device name", with([](DocumentoLauncher& d) { d.Caminho = "launcher/CON"; }) },
        { "short digest", with([](DocumentoLauncher& d) { d.SHA256.pop_back(); }) },
        { "empty file", with([](DocumentoLauncher& d) { d.Tamanho = 0; }) },
        { "huge file", with([](DocumentoLauncher& d) { d.Tamanho = cm::update::k_limite_executavel_launcher + 1; }) },
        { "version with text", with([](DocumentoLauncher& d) { d.Versao = "0.2.0-rc1"; }) },
    };
    for (auto const& c : bad) {
        SCOPED_TRACE(c.label);
        std::string const j = cm::update::texto_do_documento_launcher(c.d);
        auto r = cm::update::verifica_documento_launcher(key, j, sign(seed, j), k_this_segment);
        ASSERT_FALSE(r);
        EXPECT_FALSE(cm::is(r.error(), cm::update::ErrAssinaturaInvalida()));
        EXPECT_TRUE(r.error().text().starts_with("launcher.json: ")) << r.error().text();
    }
}

// Every platform's launcher.json is signed with the same key: only its `segmento` keeps a Windows
// executable from replacing a Linux launcher. A document without one is from before segments and is
// taken unless the game folder installed a release that names its segment.
TEST(LauncherDocument, OnlyThisSegmentsDocumentIsTaken)
{
    auto const seed = seed_of(7);
    auto const key = *cm::crypto::ed25519_public_key(seed);
    cm::update::SegmentRule const bound_folder { "linux-amd64", cm::update::Unbound::Refused };
    struct Case {
        char const* label;
        std::optional<std::string> segmento;
        cm::update::SegmentRule rule;
        bool taken;
    };
    Case const cases[] = {
        { "this segment", "linux-amd64", k_this_segment, true },
        { "this segment, bound folder", "linux-amd64", bound_folder, true },
        { "another segment", "windows-amd64", k_this_segment, false },
        { "another segment, bound folder", "windows-amd64", bound_folder, false },
        { "this segment in capitals", "LINUX-AMD64", k_this_segment, false },
        { "empty segment", "", k_this_segment, false },
        { "no segment", std::nullopt, k_this_segment, true },
        { "no segment, bound folder", std::nullopt, bound_folder, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        DocumentoLauncher d = doc_for("novo launcher", "0.2.0");
        d.Segmento = c.segmento;
        std::string const j = cm::update::texto_do_documento_launcher(d);
        EXPECT_EQ(j.find("segmento") != std::string::npos, c.segmento.has_value()) << j;
        auto r = cm::update::verifica_documento_launcher(key, j, sign(seed, j), c.rule);
        ASSERT_EQ(r.has_value(), c.taken) << (r ? j : r.error().text());
        if (r)
            EXPECT_EQ(r->Segmento, c.segmento);
        else
            EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido())) << r.error().text();
    }
    // A segment that is not text is a malformed document.
    std::string const j = R"({"versao":"0.2.0","caminho":"launcher/0.2.0/CindermarkLauncher","sha256":")" + doc_for("x", "0.2.0").SHA256
        + R"(","tamanho":1,"segmento":7})";
    auto r = cm::update::verifica_documento_launcher(key, j, sign(seed, j), k_this_segment);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "launcher.json: segmento não é texto");
}

class StagedLauncher : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cm-self-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_exe = m_dir + "/CindermarkLauncher";
        std::ofstream(m_exe) << "launcher atual";
        cm::set_log_copy([this](std::string_view line) { m_notes.emplace_back(line); });
    }
    void TearDown() override
    {
        cm::set_log_copy({});
        stdfs::remove_all(m_dir);
    }

    // Stages `content` as the given version, with a document signed by `signer`.
    void stage(std::string const& content, std::string const& versao, cm::crypto::Bytes const& signer, std::string const& staged_content = {})
    {
        auto const a = cm::launcher::launcher_files(m_exe);
        std::string const json = cm::update::texto_do_documento_launcher(doc_for(content, versao));
        std::ofstream(a.document) << json;
        std::ofstream(a.signature) << sign(signer, json);
        std::ofstream(a.staged) << (staged_content.empty() ? content : staged_content);
    }

    struct Call {
        std::string exe, preparado, programa;
        std::vector<std::string> args;
        std::string staged_content;
    };

    // Runs the start-up step with a replacement that records its call instead of running anything.
    std::vector<Call> apply()
    {
        std::vector<Call> calls;
        auto const key = *cm::crypto::ed25519_public_key(seed_of(7));
        cm::launcher::apply_staged_launcher(m_exe, key, "0.1.0", "CindermarkLauncher", { "--servidor", "https://x" },
            [&](std::string const& exe, std::string const& preparado, std::string const& programa, std::vector<std::string> const& args) -> cm::Status {
                std::ifstream in(preparado);
                calls.push_back({ exe, preparado, programa, args, std::string(std::istreambuf_iterator<char>(in), {}) });
                return cm::fail(cm::Error("stopped by the test"));
            });
        return calls;
    }

    bool no_staged_files() const
    {
        auto const a = cm::launcher::launcher_files(m_exe);
        return !stdfs::exists(a.staged) && !stdfs::exists(a.document) && !stdfs::exists(a.signature);
    }

    std::string m_dir, m_exe;
    std::vector<std::string> m_notes;
};

TEST_F(StagedLauncher, AVerifiedNewerLauncherIsPutInPlaceWithTheSameArguments)
{
    stage("launcher novo", "0.2.0", seed_of(7));
    auto const calls = apply();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].exe, m_exe);
    EXPECT_EQ(calls[0].preparado, m_exe + ".new");
    EXPECT_EQ(calls[0].programa, "CindermarkLauncher");
    EXPECT_EQ(calls[0].args, (std::vector<std::string> { "--servidor", "https://x" }));
    EXPECT_EQ(calls[0].staged_content, "launcher novo");
    // The replacement failed here, so the running launcher goes on and the staged files are gone.
    EXPECT_TRUE(no_staged_files());
}

TEST_F(StagedLauncher, EveryFaultKeepsTheRunningLauncherAndSaysWhy)
{
    struct Case {
        char const* label;
        std::function<void()> prepare;
        char const* note;
    };
    Case const cases[] = {
        { "another key signed it", [&] { stage("launcher novo", "0.2.0", seed_of(9)); }, "manifesto com assinatura invalida" },
        { "same version", [&] { stage("launcher novo", "0.1.0", seed_of(7)); }, "não é mais nova" },
        { "older version", [&] { stage("launcher velho", "0.0.9", seed_of(7)); }, "não é mais nova" },
        { "content changed after staging", [&] { stage("launcher novo", "0.2.0", seed_of(7), "launcher NOVO"); }, "sha256" },
        { "size changed after staging", [&] { stage("launcher novo", "0.2.0", seed_of(7), "launcher novo!"); }, "tem 14 bytes, o documento diz 13" },
        { "document missing", [&] {
             stage("launcher novo", "0.2.0", seed_of(7));
             stdfs::remove(m_exe + ".new.json");
         },
            "CindermarkLauncher.new.json" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_notes.clear();
        c.prepare();
        EXPECT_TRUE(apply().empty());
        EXPECT_TRUE(no_staged_files());
        ASSERT_EQ(m_notes.size(), 1u);
        EXPECT_NE(m_notes[0].find("launcher preparado descartado: "), std::string::npos) << m_notes[0];
        EXPECT_NE(m_notes[0].find(c.note), std::string::npos) << m_notes[0];
    }
}

TEST_F(StagedLauncher, LeftoversOfAReplacementOrADownloadAreRemoved)
{
    std::ofstream(m_exe + ".old") << "launcher anterior";
    std::ofstream(m_exe + ".new.baixando") << "metade";
    EXPECT_TRUE(apply().empty());
    EXPECT_FALSE(stdfs::exists(m_exe + ".old"));
    EXPECT_FALSE(stdfs::exists(m_exe + ".new.baixando"));
    EXPECT_TRUE(stdfs::exists(m_exe));
    EXPECT_TRUE(m_notes.empty());
}

}
