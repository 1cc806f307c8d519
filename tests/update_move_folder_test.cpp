/*
 * Tests for moving the game folder with cm::update::move_game_folder and for choosing where it
 * goes with move_target. The fixture builds a game folder in a fresh temporary directory: files in
 * nested folders, an empty folder, the updater's record files and a partial download. snapshot
 * records files and folders relative to a root, so a tree can be compared before and after a move.
 * options() supplies MoveOptions whose callbacks record each adoption and check that progress
 * never goes backwards or past its total. Rows that need another volume mount a tmpfs and skip
 * when the mount fails; TearDown unmounts it before removing the root.
 */
#include "update/move_folder.h"

#include "platform/fs.h"
#include "update/update.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdlib.h>

namespace {

namespace stdfs = std::filesystem;
using cm::update::MoveKind;
using cm::update::MoveOptions;

// Every file under `root` with its content, and every folder, relative to it.
struct Tree {
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    // The defaulted equality compares both the contents map and the folder set, so one EXPECT_EQ
    // on two Trees checks names, bytes and empty folders together.
    bool operator==(Tree const&) const = default;
};

Tree snapshot(std::string const& root)
{
    Tree t;
    // A missing root gives an empty Tree, so comparing a destination to Tree {} passes whether it
    // is absent or empty.
    if (!stdfs::exists(root))
        return t;
    // Folders are visited as well, including empty ones, and generic_string keeps '/' separators
    // so keys match the paths given to put(), such as "data/sub/deep.txt".
    for (auto const& e : stdfs::recursive_directory_iterator(root)) {
        std::string const rel = stdfs::relative(e.path(), root).generic_string();
        if (e.is_directory()) {
            t.folders.insert(rel);
        } else {
            std::ifstream in(e.path(), std::ios::binary);
            t.files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return t;
}

std::string const k_launcher = "CindermarkLauncher";

class MoveFolder : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place; a fatal failure here stops the test before its
        // body runs.
        char tmpl[] = "/tmp/cm-move-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_game = m_root + "/game";
        // The game as a run leaves it: files in folders, an empty folder, the updater's records and
        // a partial download that the next run resumes.
        std::string big(300 * 1000, '\0');
        // 300000 bytes that are not all alike, so a copy that drops, repeats or shifts bytes shows
        // up in the comparison.
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7 % 251);
        put("Cindermark", "game executable");
        put("data/pak0.bin", big);
        put("data/sub/deep.txt", "deep");
        // The partial holds the first 1000 bytes of the same content.
        put("data/pak1.bin.baixando", big.substr(0, 1000));
        put(cm::update::k_arquivo_versao, "1.2.3\n");
        put(cm::update::k_arquivo_estado, "{}");
        // The lock file is empty; MovesTheWholeGame expects it not to arrive at the destination.
        put(cm::update::k_arquivo_trava, "");
        stdfs::create_directories(m_game + "/empty-folder");
    }
    void TearDown() override
    {
        // The tmpfs is unmounted first, so that remove_all finds a plain folder at the mount
        // point.
        if (!m_volume.empty())
            (void)std::system(("umount " + m_volume).c_str());
        stdfs::remove_all(m_root);
    }

    void put(std::string const& relative, std::string const& content)
    {
        stdfs::path const p = stdfs::path(m_game) / relative;
        stdfs::create_directories(p.parent_path());
        // The stream is a temporary, closed at the end of the statement, so the bytes are written
        // before the next step looks at them.
        std::ofstream(p, std::ios::binary) << content;
    }

    // A tmpfs of `megabytes` mounted under the test's root: another volume than the game's.
    bool other_volume(int megabytes)
    {
        std::string const mount = m_root + "/vol";
        stdfs::create_directories(mount);
        // Mounting needs privileges; on failure m_volume stays empty, so TearDown unmounts nothing
        // and callers skip.
        if (std::system(("mount -t tmpfs -o size=" + std::to_string(megabytes) + "m tmpfs " + mount + " 2>/dev/null").c_str()) != 0)
            return false;
        m_volume = mount;
        return true;
    }

    MoveOptions options()
    {
        MoveOptions o;
        // A 1 MiB margin: the game holds about 601000 bytes, which together with the margin is
        // more than a 1 MB tmpfs offers, so the "volume without room" row is refused.
        o.free_space_margin = 1024 * 1024;
        o.stays = [](std::string const& name) { return name == k_launcher; };
        // Each adoption is recorded and succeeds; a successful move must adopt exactly once, with
        // `to`, and a refused one never.
        o.adopt = [this](std::string const& to) {
            m_adopted.push_back(to);
            return cm::Status {};
        };
        // Progress must never pass its total or go backwards; the last values are kept so that a
        // test can check the run ended at its total.
        o.report = [this](std::int64_t done, std::int64_t total) {
            EXPECT_LE(done, total);
            EXPECT_GE(done, m_last_done);
            m_last_done = done;
            m_last_total = total;
        };
        return o;
    }

    std::string m_root;
    std::string m_game;
    std::string m_volume;
    std::vector<std::string> m_adopted;
    std::int64_t m_last_done = 0;
    // Starts at -1 so that a move that never reports fails the final comparison with m_last_done,
    // which starts at 0.
    std::int64_t m_last_total = -1;
};

// GTEST_SKIP returns from the whole test body, so a failed mount also skips every row after it.
#define SKIP_WITHOUT_VOLUME(mb) \
    if (!other_volume(mb))      \
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root): the move to another volume is not tested"

// The whole game reaches the new folder, by renames on one volume and by a checked copy onto another;
// the old folder is gone unless it keeps the launcher.
TEST_F(MoveFolder, MovesTheWholeGame)
{
    struct Case {
        char const* label;
        bool other_volume;
        bool launcher_beside;
        MoveKind kind;
    };
    // Same-volume rows come first, so they have already run by the time a missing tmpfs skips the
    // rest.
    for (Case const& c : { Case { "same volume", false, false, MoveKind::Renamed }, Case { "same volume, launcher stays", false, true, MoveKind::Renamed },
             Case { "other volume", true, false, MoveKind::Copied }, Case { "other volume, launcher stays", true, true, MoveKind::Copied } }) {
        SCOPED_TRACE(c.label);
        // The volume is mounted once, by the first row that needs it, and reused by the later
        // rows.
        if (c.other_volume && m_volume.empty())
            SKIP_WITHOUT_VOLUME(16);
        // Each row begins without a launcher and with the lock file, which the restore below does
        // not bring back because it never moves.
        stdfs::remove_all(m_game + "/" + k_launcher);
        put(cm::update::k_arquivo_trava, "");
        if (c.launcher_beside)
            put(k_launcher, "launcher");
        Tree const before = snapshot(m_game);
        // On the same volume the move is expected to rename, and onto the tmpfs to copy.
        std::string const to = (c.other_volume ? m_volume : m_root) + "/moved";
        stdfs::remove_all(to);
        m_adopted.clear();
        m_last_done = 0;

        auto kind = cm::update::move_game_folder(cm::Context {}, m_game, to, options());
        ASSERT_TRUE(kind) << kind.error().text();
        EXPECT_EQ(*kind, c.kind);
        EXPECT_EQ(m_adopted, std::vector<std::string> { to });
        EXPECT_EQ(m_last_done, m_last_total);

        // The launcher and the lock stay behind; everything else must arrive byte for byte, empty
        // folder included.
        Tree expected = before;
        expected.files.erase(k_launcher);
        expected.files.erase(cm::update::k_arquivo_trava);
        Tree const moved = snapshot(to);
        EXPECT_EQ(moved.files, expected.files);
        EXPECT_EQ(moved.folders, expected.folders);
        if (c.launcher_beside) {
            // When the launcher stays, the old folder keeps only the launcher and the lock.
            EXPECT_EQ(snapshot(m_game).files, (std::map<std::string, std::string> { { k_launcher, "launcher" }, { cm::update::k_arquivo_trava, "" } }));
        } else {
            EXPECT_FALSE(stdfs::exists(m_game));
        }

        // Back where it was, for the next row.
        stdfs::remove_all(m_game);
        // The moved tree is copied back so that the next row starts from the same game.
        stdfs::create_directories(m_game);
        stdfs::copy(to, m_game, stdfs::copy_options::recursive);
        stdfs::remove_all(to);
    }
}

// A move that fails half way, or whose new folder is not adopted, leaves the old folder whole and no
// copy behind.
TEST_F(MoveFolder, FailureLeavesTheOldFolderWhole)
{
    struct Case {
        char const* label;
        bool other_volume;
        bool refuse_adoption; // otherwise the second step fails
    };
    for (Case const& c : { Case { "rename fails", false, false }, Case { "not adopted after renames", false, true }, Case { "copy fails", true, false },
             Case { "not adopted after the copy", true, true } }) {
        SCOPED_TRACE(c.label);
        if (c.other_volume && m_volume.empty())
            SKIP_WITHOUT_VOLUME(16);
        Tree const before = snapshot(m_game);
        std::string const to = (c.other_volume ? m_volume : m_root) + "/moved";
        m_adopted.clear();
        m_last_done = 0;
        int steps = 0;
        MoveOptions o = options();
        if (c.refuse_adoption) {
            // The adoption fails after all of the move's work is done, so the move must undo the
            // whole of it.
            o.adopt = [](std::string const&) { return cm::Status(cm::fail(cm::Error("configuracao nao gravada"))); };
        } else {
            // steps counts the calls, and only the second returns an error, so one step has
            // already gone through when the move fails.
            o.before_step = [&steps](std::string const& relative) {
                return ++steps == 2 ? cm::Status(cm::fail(cm::Error("falha em " + relative))) : cm::Status {};
            };
        }

        auto kind = cm::update::move_game_folder(cm::Context {}, m_game, to, o);
        ASSERT_FALSE(kind);
        EXPECT_EQ(snapshot(m_game).files, before.files);
        EXPECT_EQ(snapshot(m_game).folders, before.folders);
        // Tree {} accepts both a removed and an empty destination.
        EXPECT_EQ(snapshot(to), Tree {});
        if (!c.refuse_adoption) {
            // A move that fails at a step never reaches adoption; with a refused adoption the
            // callback ran but records nothing.
            EXPECT_TRUE(m_adopted.empty());
        }
        stdfs::remove_all(to);
    }
}

// Moves refused before anything is written: the old folder and the destination stay as they were.
TEST_F(MoveFolder, RefusesBeforeWriting)
{
    struct Case {
        char const* label;
        std::function<std::string()> destination;
        // Each row names its expected error by a function returning the sentinel, which cm::is
        // compares against the error chain.
        cm::Error const& (*sentinel)();
        bool needs_volume = false;
    };
    cm::Error const& (*disk_full)() = cm::platform::fs::err_disk_full;
    for (Case const& c : {
             Case { "inside the game folder", [this] { return m_game + "/sub/moved"; }, cm::update::err_move_into_itself },
             Case { "the game folder itself", [this] { return m_game + "/./"; }, cm::update::err_move_into_itself },
             Case { "a folder with files", [this] {
                       std::ofstream(m_root + "/full/note.txt") << "mine";
                       return m_root + "/full"; }, cm::update::err_target_not_empty },
             Case { "a volume without room", [this] { return m_volume + "/moved"; }, disk_full, true },
         }) {
        SCOPED_TRACE(c.label);
        if (c.needs_volume && m_volume.empty())
            SKIP_WITHOUT_VOLUME(1);
        // Created before destination() runs, so the third row's lambda can write note.txt into it.
        stdfs::create_directories(m_root + "/full");
        Tree const before = snapshot(m_game);
        std::string const to = c.destination();
        // Taken after destination() so that a prepared folder's own contents are what must
        // survive.
        Tree const target_before = snapshot(to);

        auto kind = cm::update::move_game_folder(cm::Context {}, m_game, to, options());
        ASSERT_FALSE(kind);
        EXPECT_TRUE(cm::is(kind.error(), c.sentinel())) << kind.error().text();
        EXPECT_EQ(snapshot(m_game), before);
        EXPECT_EQ(snapshot(to), target_before);
        EXPECT_TRUE(m_adopted.empty());
    }
}

// An update run holds the folder: the move waits for no one and changes nothing.
TEST_F(MoveFolder, RefusedWhileAnUpdateRuns)
{
    // The lock is held for the whole test, so the move finds the folder busy and fails at once
    // without changing anything.
    auto lock = cm::platform::fs::lock_exclusive(m_game + "/" + cm::update::k_arquivo_trava);
    ASSERT_TRUE(lock);
    Tree const before = snapshot(m_game);
    auto kind = cm::update::move_game_folder(cm::Context {}, m_game, m_root + "/moved", options());
    ASSERT_FALSE(kind);
    EXPECT_TRUE(cm::is(kind.error(), cm::update::err_update_running())) << kind.error().text();
    EXPECT_EQ(snapshot(m_game), before);
    EXPECT_FALSE(stdfs::exists(m_root + "/moved"));
}

// The game goes into the chosen folder when it holds nothing, else into a folder of its own there.
TEST_F(MoveFolder, TargetOfAChoice)
{
    stdfs::create_directories(m_root + "/empty");
    stdfs::create_directories(m_root + "/games/other");
    struct Case {
        std::string chosen;
        std::string target;
    };
    // A missing folder and an empty one are used as they are; "games" already holds "other", so
    // the game gets a folder of its own there named Cindermark.
    for (Case const& c : { Case { m_root + "/missing", m_root + "/missing" }, Case { m_root + "/empty", m_root + "/empty" },
             Case { m_root + "/games", m_root + "/games/Cindermark" } }) {
        SCOPED_TRACE(c.chosen);
        EXPECT_EQ(cm::update::move_target(c.chosen), c.target);
    }
}

}
