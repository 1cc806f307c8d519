// Where the requests of a release's files go: the choice among the settled origin and the manifest's
// mirrors (a table of its decisions on a fake clock), and the updater that sets it up from a verified
// manifest, against two TLS test servers.

#include "core/format.h"
#include "support/served_release.h"
#include "transfer/mirrors.h"
#include "transfer/request.h"
#include "transfer/retry.h"
#include "platform/fs.h"
#include "net/client.h"
#include "update/state_record.h"
#include "update/release_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <variant>

namespace {

using namespace std::chrono_literals;
using cm::test::payload;
using cm::test::read_file;
using cm::test::Reply;
using cm::transfer::MirrorSet;
using Outcome = MirrorSet::Outcome;

// One step of a scenario, and what it must show.
struct Choose {
    std::size_t expected;
    std::optional<std::size_t> failed_at = std::nullopt;
};
struct Report {
    std::size_t source;
    Outcome outcome;
};
struct Advance {
    std::chrono::milliseconds by;
};
struct Healthy {
    std::vector<bool> expected; // one per source, in order
};
struct AnotherFirst {
    std::size_t source;
    bool expected;
};
using Step = std::variant<Choose, Report, Advance, Healthy, AnotherFirst>;

TEST(MirrorSet, Decisions)
{
    // Source 0 is the settled origin; 1 and 2 are mirrors. Back-off 100 ms, doubled, at most 400 ms.
    struct Case {
        char const* label;
        std::size_t mirrors;
        std::vector<Step> steps;
    } const cases[] = {
        { "requests take turns over healthy sources", 2, { Choose { 0 }, Choose { 1 }, Choose { 2 }, Choose { 0 }, Choose { 1 } } },
        { "the source with the fewest in flight goes first", 2,
            { Choose { 0 }, Choose { 1 }, Choose { 2 }, Report { 1, Outcome::Success }, Choose { 1 }, Report { 0, Outcome::Success },
                Report { 2, Outcome::Success }, Choose { 2 }, Choose { 0 }, Choose { 1 } } },
        { "a failing mirror is set aside and comes back after its back-off", 2,
            { Choose { 0 }, Choose { 1 }, Report { 1, Outcome::Failure }, Healthy { { true, false, true } }, Choose { 2 }, Choose { 0 },
                Choose { 2 }, Advance { 99ms }, Healthy { { true, false, true } }, Advance { 1ms }, Healthy { { true, true, true } }, Choose { 1 } } },
        { "wrong bytes are a failure of the source they came from", 1,
            { Choose { 0 }, Choose { 1 }, Report { 1, Outcome::WrongBytes }, Healthy { { true, false } }, Choose { 0 }, Choose { 0 } } },
        { "a request the run abandoned says nothing of its source", 1,
            { Choose { 0 }, Choose { 1 }, Report { 1, Outcome::Abandoned }, Healthy { { true, true } }, Choose { 1 } } },
        { "the back-off doubles with failures in a row, up to its maximum", 1,
            { Choose { 1, 0 }, Report { 1, Outcome::Failure }, Advance { 100ms }, Healthy { { true, true } }, Choose { 1, 0 }, Report { 1, Outcome::Failure },
                Advance { 199ms }, Healthy { { true, false } }, Advance { 1ms }, Choose { 1, 0 }, Report { 1, Outcome::Failure }, Advance { 399ms },
                Healthy { { true, false } }, Advance { 1ms }, Choose { 1, 0 }, Report { 1, Outcome::Failure }, Advance { 399ms }, Healthy { { true, false } },
                Advance { 1ms }, Healthy { { true, true } } } },
        { "a success clears the count of failures", 1,
            { Choose { 1, 0 }, Report { 1, Outcome::Failure }, Advance { 100ms }, Choose { 1, 0 }, Report { 1, Outcome::Failure }, Advance { 200ms },
                Choose { 1, 0 }, Report { 1, Outcome::Success }, Choose { 1, 0 }, Report { 1, Outcome::Failure }, Advance { 100ms },
                Healthy { { true, true } } } },
        { "a failing origin is set aside too while mirrors serve", 2,
            { Choose { 0 }, Report { 0, Outcome::Failure }, Healthy { { false, true, true } }, Choose { 1 }, Choose { 2 }, Choose { 1 }, Advance { 100ms },
                Healthy { { true, true, true } } } },
        { "never all aside: the origin comes back as the last resort", 2,
            { Choose { 0 }, Choose { 1 }, Choose { 2 }, Report { 0, Outcome::Failure }, Report { 1, Outcome::Failure },
                Healthy { { false, false, true } }, Report { 2, Outcome::Failure }, Healthy { { true, false, false } }, Choose { 0 },
                Choose { 0, 0 }, AnotherFirst { 0, false } } },
        { "a lone origin is never aside", 0,
            { Choose { 0 }, Report { 0, Outcome::Failure }, Healthy { { true } }, AnotherFirst { 0, false }, Choose { 0, 0 } } },
        { "a retry goes to another healthy source first", 2,
            { Choose { 0 }, Choose { 1 }, Choose { 2 }, Report { 0, Outcome::Abandoned }, AnotherFirst { 0, true }, Choose { 1, 0 },
                Report { 1, Outcome::Failure }, AnotherFirst { 1, true }, Choose { 0, 1 } } },
        { "no other source, no going elsewhere", 1,
            { Choose { 0 }, Choose { 1 }, Report { 1, Outcome::Failure }, AnotherFirst { 0, false }, AnotherFirst { 1, true }, Choose { 0, 0 } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto now = cm::Clock::time_point {} + 1h;
        std::vector<std::string> mirrors;
        for (std::size_t i = 1; i <= c.mirrors; ++i)
            mirrors.push_back(cm::format("https://m%d/", i));
        MirrorSet set("unused", {}, [&now] { return now; });
        set.reset("https://origin/", mirrors, { 100ms, 400ms });
        ASSERT_EQ(set.size(), c.mirrors + 1);
        for (std::size_t n = 0; n < c.steps.size(); ++n) {
            SCOPED_TRACE(cm::format("step %d", n + 1));
            auto const& step = c.steps[n];
            if (auto const* s = std::get_if<Choose>(&step)) {
                EXPECT_EQ(set.choose(s->failed_at), s->expected);
            } else if (auto const* s = std::get_if<Report>(&step)) {
                set.report(s->source, s->outcome);
            } else if (auto const* s = std::get_if<Advance>(&step)) {
                now += s->by;
            } else if (auto const* s = std::get_if<Healthy>(&step)) {
                std::vector<bool> healthy;
                for (std::size_t i = 0; i < set.size(); ++i)
                    healthy.push_back(set.healthy(i));
                EXPECT_EQ(healthy, s->expected);
            } else if (auto const* s = std::get_if<AnotherFirst>(&step)) {
                EXPECT_EQ(set.another_first(s->source), s->expected);
            }
        }
    }
}

TEST(MirrorSet, ResetForgetsHistoryAndCountsTheOriginOnce)
{
    auto now = cm::Clock::time_point {} + 1h;
    MirrorSet set("", {}, [&now] { return now; });
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set.source(0), "");

    set.reset("https://o/x/", { "https://a/x/", "https://o/x/", "https://a/x/", "https://b/x/" }, { 100ms, 400ms });
    ASSERT_EQ(set.size(), 3u);
    EXPECT_EQ(set.source(0), "https://o/x/");
    EXPECT_EQ(set.source(1), "https://a/x/");
    EXPECT_EQ(set.source(2), "https://b/x/");
    EXPECT_EQ(set.find("https://b/x/"), std::optional<std::size_t>(2));
    EXPECT_EQ(set.find("https://c/x/"), std::nullopt);

    EXPECT_EQ(set.choose(), 0u);
    EXPECT_EQ(set.choose(), 1u);
    set.report(1, Outcome::Failure);
    EXPECT_FALSE(set.healthy(1));
    // The next run's set starts afresh: nobody aside, nothing in flight, the turn at the origin.
    set.reset("https://o/x/", { "https://a/x/" }, { 100ms, 400ms });
    EXPECT_TRUE(set.healthy(1));
    EXPECT_EQ(set.choose(), 0u);
    EXPECT_EQ(set.choose(), 1u);
}

// A release served by two TLS servers: the settled origin (the fixture's) and a mirror.
class Mirrors : public cm::test::ServedRelease {
protected:
    Mirrors()
        : ServedRelease("3.0", "cm-mirrors")
    {
    }

    void SetUp() override
    {
        ServedRelease::SetUp();
        auto mirror = cm::test::HttpsServer::start();
        ASSERT_TRUE(mirror.has_value()) << mirror.error().text();
        m_mirror = std::move(*mirror);
        m_release->add("bin/game", payload(3000, 1)).add("data/a.pak", payload(20000, 2)).add("data/b.pak", payload(20000, 3));
    }

    std::string pasta() const { return m_root + "/jogo"; }

    std::unique_ptr<cm::test::HttpsServer> m_mirror;
};

// The base URL that the next request for `request` goes to (transfer::origin_for), told at once how it
// ended.
std::string next_base(cm::update::Atualizador const& at, cm::transfer::ReleaseRequest const& request, Outcome outcome = Outcome::Success)
{
    auto use = cm::transfer::origin_for(at.release(), request);
    std::string const base = use.base();
    use.report(outcome);
    return base;
}

cm::transfer::ReleaseRequest request_for(std::string path, cm::transfer::Kind kind = cm::transfer::Kind::File, bool settled_origin = false)
{
    cm::transfer::ReleaseRequest request;
    request.path = std::move(path);
    request.kind = kind;
    request.settled_origin = settled_origin;
    return request;
}

TEST_F(Mirrors, RunSpreadsRequestsOverTheOriginAndTheManifestsMirrors)
{
    m_release->espelhos({ m_mirror->origin() });
    publish();
    m_release->publish(*m_mirror, cm::test::k_release_prefix);
    auto at = updater_of(pasta());
    auto const file = request_for("data/a.pak");

    // Before a run has verified a manifest, every request goes to the settled origin.
    EXPECT_EQ(next_base(at, file), at.Base);

    auto r = at.Atualiza(cm::Context(), nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->Espelhos, std::vector<std::string> { m_mirror->origin() });

    std::string const mirror_base = m_mirror->url(cm::test::k_release_prefix);
    ASSERT_EQ(at.mirrors->size(), 2u);
    std::map<std::string, int> chosen;
    for (int i = 0; i < 4; ++i)
        chosen[next_base(at, file)] += 1;
    EXPECT_EQ(chosen, (std::map<std::string, int> { { at.Base, 2 }, { mirror_base, 2 } }));
    // Documents, and a file's bytes asked of the settled origin, never go to a mirror.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(next_base(at, request_for("manifest.json", cm::transfer::Kind::Document)), at.Base);
        EXPECT_EQ(next_base(at, request_for("data/a.pak", cm::transfer::Kind::File, true)), at.Base);
    }

    // Two requests in flight, one at each source.
    auto first = cm::transfer::origin_for(at.release(), file);
    auto second = cm::transfer::origin_for(at.release(), file);
    ASSERT_NE(first.is_mirror(), second.is_mirror());
    auto& at_mirror = first.is_mirror() ? first : second;
    auto& at_origin = first.is_mirror() ? second : first;
    ASSERT_EQ(at_mirror.base(), mirror_base);
    ASSERT_EQ(at_origin.base(), at.Base);

    // A failure of the run's own side says nothing of the source; a run that has ended neither.
    cm::Context const running;
    cm::Context ended;
    ended.cancel();
    struct Ending {
        char const* label;
        cm::Context const& ctx;
        cm::Error err;
    } const endings[] = {
        { "a full disk", running, cm::Error::wrapping("write: no space", cm::platform::fs::err_disk_full()) },
        { "a run that has ended", ended, cm::Error::wrapping("reset", cm::net::err_connection()) },
    };
    for (auto const& e : endings) {
        SCOPED_TRACE(e.label);
        auto use = cm::transfer::origin_for(at.release(), file);
        cm::transfer::Attempt attempt;
        EXPECT_TRUE(use.failed(e.ctx, e.err, attempt).same(e.err));
        EXPECT_EQ(attempt.failed_source, std::nullopt);
        EXPECT_TRUE(at.mirrors->healthy(0) && at.mirrors->healthy(1));
    }

    // A mirror whose bytes failed their digest is set aside: its error stays whole, the attempt notes
    // that the origin can take the retry at once, and the next requests go there.
    cm::Error const corrupted = cm::Error::wrapping("data/a.pak chegou corrompido, tente de novo", cm::update::err_corrupted());
    cm::transfer::Attempt attempt;
    EXPECT_TRUE(at_mirror.failed(cm::Context(), corrupted, attempt, Outcome::WrongBytes).same(corrupted));
    EXPECT_EQ(attempt.failed_source, std::optional<std::string>(mirror_base));
    EXPECT_FALSE(at.mirrors->healthy(1));
    EXPECT_EQ(next_base(at, file), at.Base);
    EXPECT_EQ(next_base(at, file), at.Base);

    // The origin failing while the mirror is aside: no other source takes the retry, and the origin,
    // the last resort, still takes requests.
    cm::Error const busy = cm::Error::wrapping("servidor respondeu 503 para data/a.pak", cm::transfer::err_passing_status());
    cm::transfer::Attempt last;
    EXPECT_TRUE(at_origin.failed(cm::Context(), busy, last).same(busy));
    EXPECT_EQ(last.failed_source, std::nullopt);
    EXPECT_EQ(next_base(at, file), at.Base);
}

TEST_F(Mirrors, TheSettledOriginListedAsAMirrorIsOneSource)
{
    m_release->espelhos({ m_server->origin() });
    publish();
    auto at = updater_of(pasta());
    auto r = at.Atualiza(cm::Context(), nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(at.mirrors->size(), 1u);
    // A lone source is never failed over.
    auto use = cm::transfer::origin_for(at.release(), request_for("data/a.pak"));
    EXPECT_EQ(use.base(), at.Base);
    EXPECT_FALSE(use.is_mirror());
    cm::transfer::Attempt attempt;
    (void)use.failed(cm::Context(), cm::Error::wrapping("reset", cm::net::err_connection()), attempt);
    EXPECT_EQ(attempt.failed_source, std::nullopt);
}

TEST_F(Mirrors, AManifestWithABadMirrorIsRefusedBeforeTheFolderIsTouched)
{
    m_release->espelhos({ m_mirror->origin(), "http://mirror.example" });
    publish();
    auto at = updater_of(pasta());
    auto r = at.Atualiza(cm::Context(), nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(cm::is(r.error(), cm::update::ErrManifestoInvalido())) << r.error().text();
    EXPECT_NE(r.error().text().find("espelho \"http://mirror.example\""), std::string::npos) << r.error().text();
    EXPECT_FALSE(std::filesystem::exists(pasta() + "/bin/game"));
    EXPECT_EQ(at.mirrors->size(), 1u);
}

// A mirror that is down and a mirror that serves wrong bytes: every file still comes, from a source
// that serves the release, and passes its digest.
TEST_F(Mirrors, FilesFailOverToASourceThatServesTheRelease)
{
    auto wrong = cm::test::HttpsServer::start();
    ASSERT_TRUE(wrong.has_value()) << wrong.error().text();
    auto down = cm::test::HttpsServer::start();
    ASSERT_TRUE(down.has_value()) << down.error().text();
    std::string const down_origin = (*down)->origin();
    (*down)->stop();

    m_release->espelhos({ down_origin, (*wrong)->origin() });
    publish();
    // The wrong mirror serves the files at their paths, each with other bytes of the same size.
    for (auto const& f : m_release->files())
        (*wrong)->route(cm::test::k_release_prefix + f.caminho, Reply::file(payload(f.content.size(), 99), "wrong"));

    auto at = updater_of(pasta());
    at.limits.parallel_transfers = 1;
    auto r = at.Atualiza(cm::Context(), nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    for (auto const& f : m_release->files()) {
        SCOPED_TRACE(f.caminho);
        EXPECT_EQ(read_file(pasta() + "/" + f.caminho), f.content);
    }
    // The wrong mirror was asked, and the settled origin served every file in the end.
    EXPECT_FALSE((*wrong)->requests().empty());
    for (auto const& f : m_release->files()) {
        SCOPED_TRACE(f.caminho);
        auto const requests = m_server->requests();
        EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](auto const& q) { return q.target == cm::test::k_release_prefix + f.caminho; }));
    }
}

// Retries that run out while another source could still take the file: the run's error is the
// failure itself, with its cause in the chain, not a note that some source failed. A file that kept
// arriving corrupted leaves the next run a full check, as it does without mirrors.
TEST_F(Mirrors, AFailoverKeepsTheFailuresOwnError)
{
    struct Case {
        char const* label;
        Reply reply;
        cm::Error const& cause;
        char const* text;
        bool full_check_due;
    };
    Reply reset = Reply::text(payload(20000, 7));
    reset.send_only = 100;
    reset.reset = true;
    Case const cases[] = {
        { "wrong bytes", Reply::file(payload(20000, 99), "wrong"), cm::update::err_corrupted(), "chegou corrompido, tente de novo", true },
        { "a passing status", Reply::text("", 503), cm::transfer::err_passing_status(), "servidor respondeu 503 para ", false },
        { "a reset connection", reset, cm::net::err_connection(), "", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        std::string const pasta = m_root + "/" + c.label;
        m_release->espelhos({ m_mirror->origin() });
        publish();
        m_release->publish(*m_mirror, cm::test::k_release_prefix);
        // The settled origin takes the first request of a run, and fails every file; the mirror
        // serves them all.
        for (auto const& f : m_release->files())
            m_server->route(cm::test::k_release_prefix + f.caminho, c.reply);

        auto at = updater_of(pasta);
        at.limits.parallel_transfers = 1;
        at.limits.max_retries = 0;
        auto r = at.Atualiza(cm::Context(), nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(at.mirrors->healthy(1)) << "the mirror could have taken the file";
        EXPECT_TRUE(cm::is(r.error(), c.cause)) << r.error().text();
        EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
        EXPECT_EQ(cm::update::load_state(pasta).full_check_due, c.full_check_due);
    }
}

}
