#include "launcher/self_update.h"

#include "core/log.h"
#include "platform/restart.h"
#include "support/served_release.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "net/flow.h"
#include "update/launcher_doc.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <stdlib.h>

namespace {

namespace stdfs = std::filesystem;
using cm::update::DocumentoLauncher;
using namespace std::chrono_literals;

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

    cm::launcher::LauncherFiles files() const { return cm::launcher::launcher_files(m_exe); }

    // Stages `content` as the given version, with a document signed by `signer`.
    void stage(std::string const& content, std::string const& versao, cm::crypto::Bytes const& signer, std::string const& staged_content = {})
    {
        auto const a = files();
        std::string const json = cm::update::texto_do_documento_launcher(doc_for(content, versao));
        std::ofstream(a.document) << json;
        std::ofstream(a.signature) << sign(signer, json);
        std::ofstream(a.staged) << (staged_content.empty() ? content : staged_content);
    }

    struct Call {
        std::string preparado, programa;
        std::vector<std::string> args;
        std::string staged_content;
        std::string marker; // the trial marker's content when the staged launcher was run
    };

    // Runs the start-up step as `self` (the launcher by default) with a run that records its call
    // instead of running anything, and fails as an exec of a broken file does.
    cm::launcher::LauncherStart apply(std::vector<Call>& calls, std::string self = {})
    {
        auto const key = *cm::crypto::ed25519_public_key(seed_of(7));
        return cm::launcher::apply_staged_launcher(self.empty() ? m_exe : self, key, "0.1.0", "CindermarkLauncher",
            { "--servidor", "https://x" },
            [&](std::string const& preparado, std::string const& programa, std::vector<std::string> const& args) -> cm::Status {
                calls.push_back({ preparado, programa, args, content_of(preparado), content_of(files().trial) });
                return cm::fail(cm::Error("exec: Exec format error"));
            });
    }
    std::vector<Call> apply()
    {
        std::vector<Call> calls;
        apply(calls);
        return calls;
    }

    static std::string content_of(std::string const& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    bool no_staged_files() const
    {
        auto const a = files();
        return !stdfs::exists(a.staged) && !stdfs::exists(a.document) && !stdfs::exists(a.signature);
    }
    bool all_staged_files() const
    {
        auto const a = files();
        return stdfs::exists(a.staged) && stdfs::exists(a.document) && stdfs::exists(a.signature);
    }

    std::string notes() const
    {
        std::string all;
        for (auto const& n : m_notes)
            all += n;
        return all;
    }

    std::string m_dir, m_exe;
    std::vector<std::string> m_notes;
};

TEST_F(StagedLauncher, AVerifiedNewerLauncherRunsOnTrialWithTheSameArguments)
{
    stage("launcher novo", "0.2.0", seed_of(7));
    std::vector<Call> calls;
    auto const start = apply(calls);
    ASSERT_EQ(calls.size(), 1u);
    // It runs from where it was staged, marked as on trial; the running launcher keeps its name.
    EXPECT_EQ(calls[0].preparado, m_exe + ".new");
    EXPECT_EQ(calls[0].programa, "CindermarkLauncher");
    EXPECT_EQ(calls[0].args, (std::vector<std::string> { "--servidor", "https://x" }));
    EXPECT_EQ(calls[0].staged_content, "launcher novo");
    EXPECT_EQ(calls[0].marker, "0.2.0\n");
    EXPECT_EQ(content_of(m_exe), "launcher atual");
    // It could not be run: this launcher goes on, the other one is gone and its version refused.
    EXPECT_TRUE(no_staged_files());
    EXPECT_FALSE(stdfs::exists(files().trial));
    EXPECT_EQ(content_of(files().refused), "0.2.0\n");
    EXPECT_NE(notes().find("launcher 0.2.0 não pôde ser iniciado: exec: Exec format error; fica o 0.1.0"), std::string::npos) << notes();
    EXPECT_EQ(start.exe, m_exe);
    EXPECT_FALSE(start.trial);
    EXPECT_TRUE(start.may_stage);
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
        // A staged file that fails its checks was never run: nothing is on trial, nothing refused.
        EXPECT_FALSE(stdfs::exists(files().trial));
        EXPECT_FALSE(stdfs::exists(files().refused));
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

// What a start does with the trial marker, by who starts (the launcher, or its staged copy on
// trial) and what is beside it.
TEST_F(StagedLauncher, TheTrialMarkerDecidesBetweenTrialRollBackAndHandsOff)
{
    enum class Self { Launcher,
        Staged };
    struct Case {
        char const* label;
        Self self;
        bool staged;      // a verified "0.2.0" is staged
        bool marker;      // the trial marker says "0.2.0"
        bool held;        // another open file holds the marker's lock: a trial runs now
        std::size_t runs; // how many times the staged launcher is run
        bool on_trial;
        bool may_stage;
        bool staged_after;
        bool marker_after;
        char const* refused; // the refused version afterwards
        char const* note;
    };
    Case const cases[] = {
        { "staged, then run; the run fails", Self::Launcher, true, false, false, 1, false, true, false, false, "0.2.0\n",
            "não pôde ser iniciado" },
        { "the trial ended before confirming: roll back", Self::Launcher, true, true, false, 0, false, true, false, false,
            "0.2.0\n", "launcher 0.2.0 começou e fechou antes de abrir a tela (falhou, travou ou foi encerrado); fica o 0.1.0" },
        { "a trial runs now: hands off", Self::Launcher, true, true, true, 0, false, false, true, true, "", "launcher em teste aberto agora" },
        { "the trial confirmed, its marker was left", Self::Launcher, false, true, false, 0, false, true, false, false, "", "" },
        { "the staged copy starts on trial", Self::Staged, true, true, false, 0, true, false, true, true, "",
            "launcher 0.1.0 em teste; o anterior fica em" },
        { "a second staged copy while one runs on trial", Self::Staged, true, true, true, 0, false, false, true, true, "",
            "em teste sem a trava" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        m_notes.clear();
        for (auto const& p : { files().staged, files().document, files().signature, files().trial, files().refused })
            stdfs::remove(p);
        if (c.staged)
            stage("launcher novo", "0.2.0", seed_of(7));
        if (c.marker)
            std::ofstream(files().trial) << "0.2.0\n";
        std::optional<cm::platform::fs::File> other;
        if (c.held)
            other.emplace(cm::platform::fs::lock_exclusive(files().trial).value());

        std::vector<Call> calls;
        auto start = apply(calls, c.self == Self::Staged ? files().staged : m_exe);
        EXPECT_EQ(calls.size(), c.runs);
        EXPECT_EQ(start.exe, m_exe);
        EXPECT_EQ(start.trial.has_value(), c.on_trial);
        EXPECT_EQ(start.may_stage, c.may_stage);
        EXPECT_EQ(all_staged_files(), c.staged_after);
        if (!c.staged_after) {
            EXPECT_TRUE(no_staged_files());
        }
        EXPECT_EQ(stdfs::exists(files().trial), c.marker_after);
        EXPECT_EQ(content_of(files().refused), c.refused);
        EXPECT_EQ(content_of(m_exe), "launcher atual");
        if (*c.note)
            EXPECT_NE(notes().find(c.note), std::string::npos) << notes();
        else
            EXPECT_TRUE(m_notes.empty()) << notes();
        if (c.on_trial) {
            // The trial holds the lock until it confirms.
            auto again = cm::platform::fs::lock_exclusive(files().trial);
            ASSERT_FALSE(again);
            EXPECT_TRUE(cm::is(again.error(), cm::platform::fs::err_locked()));
        }
    }
}

TEST_F(StagedLauncher, AConfirmedTrialTakesThePreviousLaunchersName)
{
    stage("launcher novo", "0.2.0", seed_of(7));
    std::ofstream(files().trial) << "0.2.0\n";
    std::ofstream(files().refused) << "0.1.5\n";
    std::vector<Call> calls;
    auto start = apply(calls, files().staged);
    ASSERT_TRUE(start.trial);
    ASSERT_TRUE(cm::launcher::confirm_launcher(*start.trial, cm::platform::put_in_place));
    EXPECT_EQ(content_of(m_exe), "launcher novo");
    EXPECT_TRUE(no_staged_files());
    EXPECT_FALSE(stdfs::exists(files().trial));
    EXPECT_FALSE(stdfs::exists(files().refused));
    EXPECT_NE(notes().find("launcher 0.1.0 confirmado"), std::string::npos) << notes();

    // The next start finds nothing to do.
    m_notes.clear();
    EXPECT_TRUE(apply().empty());
    EXPECT_TRUE(m_notes.empty()) << notes();
    EXPECT_EQ(content_of(m_exe), "launcher novo");
}

TEST_F(StagedLauncher, AConfirmationThatCannotRenameIsTriedAgainNotRefused)
{
    stage("launcher novo", "0.2.0", seed_of(7));
    std::ofstream(files().trial) << "0.2.0\n";
    std::vector<Call> calls;
    auto start = apply(calls, files().staged);
    ASSERT_TRUE(start.trial);
    auto r = cm::launcher::confirm_launcher(*start.trial,
        [](std::string const&, std::string const&) -> cm::Status { return cm::fail(cm::Error("rename: Permission denied")); });
    ASSERT_FALSE(r);
    EXPECT_NE(notes().find("não tomou o lugar do anterior: rename: Permission denied"), std::string::npos) << notes();
    EXPECT_EQ(content_of(m_exe), "launcher atual");
    EXPECT_TRUE(all_staged_files());
    EXPECT_FALSE(stdfs::exists(files().trial));
    EXPECT_FALSE(stdfs::exists(files().refused));

    // The next start runs the staged launcher on trial again.
    EXPECT_EQ(apply().size(), 1u);
}

// Fetching and staging a newer launcher from the test server, with and without a refused version.
class StagingServer : public cm::test::ServedRelease {
protected:
    StagingServer()
        : ServedRelease("1.0", "cm-staging")
    {
    }

    void publish_launcher(std::string const& content, std::string const& versao)
    {
        auto const d = doc_for(content, versao);
        std::string const json = cm::update::texto_do_documento_launcher(d);
        m_server->route(cm::test::k_release_prefix + "launcher.json", cm::test::Reply::text(json));
        m_server->route(cm::test::k_release_prefix + "launcher.sig", cm::test::Reply::text(m_release->sign(json) + "\n"));
        m_server->route(cm::test::k_release_prefix + d.Caminho, cm::test::Reply::text(content));
    }

    std::size_t executable_requests() const
    {
        std::size_t n = 0;
        for (auto const& r : m_server->requests())
            n += r.target.find("/launcher/") != std::string::npos ? 1 : 0;
        return n;
    }
};

TEST_F(StagingServer, ARefusedVersionIsNeverStagedAgain)
{
    struct Case {
        char const* label;
        char const* refused; // nullptr: no refused version
        bool staged;
    };
    Case const cases[] = {
        { "nothing refused", nullptr, true },
        { "another version refused", "0.1.5\n", true },
        { "this version refused", "0.2.0\n", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string const dir = m_root + "/" + c.label;
        stdfs::create_directories(dir);
        std::string const exe = dir + "/CindermarkLauncher";
        auto const files = cm::launcher::launcher_files(exe);
        if (c.refused)
            std::ofstream(files.refused) << c.refused;
        publish_launcher("launcher novo", "0.2.0");
        std::size_t const before = executable_requests();

        auto const at = updater_of(dir);
        auto r = cm::launcher::stage_launcher(cm::Context(), at, exe, "0.1.0");
        if (c.staged) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, "0.2.0");
            EXPECT_EQ(cm::test::read_file(files.staged), "launcher novo");
            EXPECT_EQ(executable_requests(), before + 1);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find("o launcher 0.2.0 já foi recusado aqui"), std::string::npos) << r.error().text();
            EXPECT_FALSE(stdfs::exists(files.staged));
            EXPECT_EQ(executable_requests(), before) << "the refused launcher was downloaded";
        }
    }
}

// The executable comes as the game's files do: a passing failure is tried again after a back-off, a
// body cut off midway resumes with a byte range from where it stopped, and the staged launcher is the
// whole verified file with nothing of the download left beside it.
TEST_F(StagingServer, AnExecutableCutOffMidwayResumesWhereItStopped)
{
    std::string content;
    for (int i = 0; content.size() < 300000; ++i)
        content += "launcher novo, parte " + std::to_string(i) + "\n";
    std::size_t const cut = content.size() / 2;
    auto const full = cm::test::Reply::file(content, "launcher-0.2.0");
    auto reset = full;
    reset.send_only = cut;
    reset.reset = true;
    auto closed = full;
    closed.send_only = cut;
    struct Case {
        char const* label;
        cm::test::Reply first;
        bool resumes; // the second request continues the first one's bytes
    };
    Case const cases[] = {
        { "connection reset mid-body", reset, true },
        { "connection closed mid-body", closed, true },
        { "503", cm::test::Reply::text("", 503), false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string const dir = m_root + "/" + c.label;
        stdfs::create_directories(dir);
        publish_launcher(content, "0.2.0");
        std::string const target = cm::test::k_release_prefix + doc_for(content, "0.2.0").Caminho;
        auto served = std::make_shared<std::atomic<int>>(0);
        m_server->route(target, [&, served](cm::test::Request const&) { return (*served)++ == 0 ? c.first : full; });
        std::size_t const before = m_server->requests_for(target).size();

        std::string const exe = dir + "/CindermarkLauncher";
        auto const files = cm::launcher::launcher_files(exe);
        auto r = cm::launcher::stage_launcher(cm::Context(), updater_of(dir), exe, "0.1.0");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, "0.2.0");
        EXPECT_EQ(cm::test::read_file(files.staged), content);

        auto const asked = m_server->requests_for(target);
        ASSERT_EQ(asked.size() - before, 2u);
        std::string const range = asked.back().header("Range").value_or("");
        if (c.resumes) {
            // A reset may drop bytes that were sent but not yet read: the range starts where the
            // launcher's bytes end, at most where the server's ended.
            ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
            auto const from = std::stoll(range.substr(6));
            EXPECT_GT(from, 0);
            EXPECT_LE(from, static_cast<long long>(cut));
            EXPECT_TRUE(asked.back().header("If-Range"));
        } else {
            EXPECT_EQ(range, "");
        }
        EXPECT_FALSE(stdfs::exists(files.download));
        EXPECT_FALSE(stdfs::exists(files.download + ".validador"));
    }
}

// A pause while a document of the launcher comes drops its transfer, as it does the manifest's: the
// document is asked for again once resumed, and the launcher is staged as if nothing had happened.
TEST_F(StagingServer, APauseWhileADocumentComesAsksForItAgain)
{
    for (char const* nome : { "launcher.json", "launcher.sig" }) {
        SCOPED_TRACE(nome);
        std::string const dir = m_root + "/" + nome;
        stdfs::create_directories(dir);
        publish_launcher("launcher novo", "0.2.0");
        std::string const json = cm::update::texto_do_documento_launcher(doc_for("launcher novo", "0.2.0"));
        std::string const target = cm::test::k_release_prefix + nome;
        // The body stops early for a while, so that the pause finds its read in progress.
        auto slow = cm::test::Reply::text(std::string_view(nome) == "launcher.json" ? json : m_release->sign(json) + "\n");
        slow.stall_after = 10;
        slow.stall = 1500ms;
        m_server->route(target, slow);
        auto const at = updater_of(dir);
        std::string const exe = dir + "/CindermarkLauncher";
        std::size_t const before = m_server->requests_for(target).size();
        std::thread pauser([&] {
            std::this_thread::sleep_for(300ms);
            at.flow->pause();
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(m_server->requests_for(target).size(), before + 1) << "no request while paused";
            at.flow->resume();
        });
        auto r = cm::launcher::stage_launcher(cm::Context(), at, exe, "0.1.0");
        pauser.join();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(cm::test::read_file(cm::launcher::launcher_files(exe).staged), "launcher novo");
        EXPECT_EQ(m_server->requests_for(target).size(), before + 2);
    }
}

}
