/*
 * Table tests for the Windows shell's rules. They cover the window style, how a base size scales
 * with the monitor's DPI, and how a window is centred in a work area. Then come the web view
 * runtime checks: strict four-part version parsing, a minimum usable version, the registry keys
 * searched, choosing the newest usable installation, building DLL paths, the per-executable
 * profile folder, and the installer's signer. Most tests are tables whose rows carry a label for
 * SCOPED_TRACE. The last test checks that the not-installed error keeps its text when wrapped.
 */
#include "core/format.h"
#include "shell/windows/runtime_rules.h"
#include "shell/windows/window_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace cm::shell::win;

TEST(ShellWindowsWindow, StyleHasNoSizingBorderNorMaximiseBoxWhenFixed)
{
    // A fixed window has only caption, system menu and minimise box. Resizable sets exactly two
    // more bits: the sizing border and the maximise box.
    std::uint32_t const fixed = window_style(Sizing::Fixed);
    EXPECT_EQ(fixed, k_ws_caption | k_ws_sysmenu | k_ws_minimizebox);
    EXPECT_EQ(fixed & (k_ws_thickframe | k_ws_maximizebox), 0u);
    EXPECT_EQ(window_style(Sizing::Resizable), fixed | k_ws_thickframe | k_ws_maximizebox);
}

TEST(ShellWindowsWindow, SizeScalesWithTheMonitorsDpi)
{
    struct Row {
        char const* label;
        unsigned dpi;
        Size expected;
    };
    // Each side is multiplied by dpi/96. At 120 DPI, 760*120/96 = 950 and 580*120/96 = 725. A DPI
    // of 0 is treated as 96, which leaves 760 x 580 unchanged.
    Row const rows[] = {
        { "100 %", 96, { 760, 580 } },
        { "unknown DPI counts as 96", 0, { 760, 580 } },
        { "125 %", 120, { 950, 725 } },
        { "150 %", 144, { 1140, 870 } },
        { "175 %: 1330 x 1015", 168, { 1330, 1015 } },
        { "200 %", 192, { 1520, 1160 } },
        // 760 * 97 / 96 = 767.9 and 580 * 97 / 96 = 586.04: rounded, not truncated.
        { "an odd DPI rounds to the nearest pixel", 97, { 768, 586 } },
        // 580 * 108 / 96 = 652.5: a half rounds up, as MulDiv does.
        { "a half rounds up", 108, { 855, 653 } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(scale_for_dpi({ 760, 580 }, row.dpi), row.expected);
    }
}

TEST(ShellWindowsWindow, CentresInTheWorkArea)
{
    struct Row {
        char const* label;
        Rect work_area;
        Size size;
        Rect expected;
    };
    // The spare room is halved, with the odd pixel going right and below. For 1920 x 1040,
    // (1920-760)/2 = 580 and (1040-580)/2 = 230. On 1001 x 601 the spare 241 and 21 split as
    // 120/121 and 10/11. Negative monitor coordinates work the same way. A window larger than the
    // area is pinned to the area's top-left corner instead of being centred off it.
    Row const rows[] = {
        { "1080p with a taskbar at the bottom", { 0, 0, 1920, 1040 }, { 760, 580 }, { 580, 230, 1340, 810 } },
        { "taskbar at the top shifts the area", { 0, 40, 1920, 1080 }, { 760, 580 }, { 580, 270, 1340, 850 } },
        { "a second monitor left of the primary", { -1280, 0, 0, 984 }, { 760, 580 }, { -1020, 202, -260, 782 } },
        { "odd room leaves the extra pixel below and right", { 0, 0, 1001, 601 }, { 760, 580 }, { 120, 10, 880, 590 } },
        { "larger than the area keeps the title bar reachable", { 100, 50, 900, 650 }, { 1140, 870 },
            { 100, 50, 1240, 920 } },
        { "exactly the area's size", { 0, 0, 760, 580 }, { 760, 580 }, { 0, 0, 760, 580 } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(centre_in(row.work_area, row.size), row.expected);
    }
}

TEST(ShellWindowsRuntime, VersionParsingIsStrict)
{
    struct Row {
        char const* text;
        std::optional<RuntimeVersion> expected;
    };
    // A version needs exactly four dot-separated decimal parts, with no sign, spaces or other
    // characters. A ten-digit part is rejected. A default RuntimeVersion equals 0.0.0.0.
    Row const rows[] = {
        { "94.0.992.31", RuntimeVersion { { 94, 0, 992, 31 } } },
        { "120.0.2210.144", RuntimeVersion { { 120, 0, 2210, 144 } } },
        { "0.0.0.0", RuntimeVersion {} },
        { "", std::nullopt },
        { "94.0.992", std::nullopt },
        { "94.0.992.31.1", std::nullopt },
        { "94..992.31", std::nullopt },
        { "94.0.992.31 ", std::nullopt },
        { " 94.0.992.31", std::nullopt },
        { "94.0.992.3a", std::nullopt },
        { "-94.0.992.31", std::nullopt },
        { "1234567890.0.0.0", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_runtime_version(row.text), row.expected);
    }
    // to_string writes the four parts back with dots, so a parsed version round-trips to its text.
    EXPECT_EQ(to_string(RuntimeVersion { { 94, 0, 992, 31 } }), "94.0.992.31");
}

TEST(ShellWindowsRuntime, UsableFromTheMinimumVersionOn)
{
    struct Row {
        char const* pv;
        bool usable;
    };
    // The minimum accepted version is 94.0.992.31. Parts compare from the left, so 93.9.9999.9999
    // is older despite its large later parts. Text that does not parse is never usable.
    Row const rows[] = {
        { "94.0.992.31", true },
        { "94.0.992.32", true },
        { "94.0.1000.0", true },
        { "120.0.2210.144", true },
        // Each part compares as a number: 100 is newer than 99.
        { "100.0.0.0", true },
        { "94.0.992.30", false },
        { "94.0.991.99", false },
        { "93.9.9999.9999", false },
        { "9.0.992.31", false },
        { "0.0.0.0", false },
        { "", false },
        { "not a version", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.pv);
        EXPECT_EQ(runtime_version_usable(row.pv), row.usable);
    }
}

TEST(ShellWindowsRuntime, RegistryLocationsCoverMachineAndUserInstalls)
{
    // The three locations are checked in this order: machine-wide under the WOW6432Node branch,
    // machine-wide without it, then per-user. The keys are compared as exact strings, so the
    // per-user "Software" spelling matters here.
    auto const locations = runtime_registry_locations();
    ASSERT_EQ(locations.size(), 3u);
    EXPECT_EQ(locations[0].root, RegistryRoot::LocalMachine);
    EXPECT_EQ(locations[0].key,
        "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
    EXPECT_EQ(locations[1].root, RegistryRoot::LocalMachine);
    EXPECT_EQ(locations[1].key, "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
    EXPECT_EQ(locations[2].root, RegistryRoot::CurrentUser);
    EXPECT_EQ(locations[2].key, "Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
    for (auto const& location : locations)
        EXPECT_TRUE(location.key.ends_with(k_runtime_client_guid)) << location.key;
}

TEST(ShellWindowsRuntime, ChoosesTheNewestUsableInstallation)
{
    struct Row {
        char const* label;
        std::vector<RuntimeCandidate> candidates;
        std::optional<std::string> folder;
    };
    Row const rows[] = {
        { "nothing installed", {}, std::nullopt },
        { "an uninstalled runtime leaves 0.0.0.0", { { "C:\\m", "0.0.0.0" } }, std::nullopt },
        { "too old", { { "C:\\m", "90.0.818.66" } }, std::nullopt },
        { "no folder", { { "", "120.0.2210.144" } }, std::nullopt },
        { "per-user newer than machine-wide",
            { { "C:\\m", "110.0.1587.41" }, { "C:\\o", "" }, { "C:\\u", "120.0.2210.144" } }, "C:\\u" },
        { "machine-wide newer", { { "C:\\m", "120.0.2210.144" }, { "C:\\u", "99.0.1150.30" } }, "C:\\m" },
        { "an old one beside a usable one", { { "C:\\m", "90.0.1.1" }, { "C:\\u", "94.0.992.31" } }, "C:\\u" },
        { "equal versions keep the first", { { "C:\\m", "120.0.1.1" }, { "C:\\u", "120.0.1.1" } }, "C:\\m" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        auto chosen = choose_runtime(row.candidates);
        ASSERT_EQ(chosen.has_value(), row.folder.has_value());
        if (chosen) {
            EXPECT_EQ(chosen->folder, *row.folder);
        }
    }
}

TEST(ShellWindowsRuntime, DllPathUnderTheVersionFolder)
{
    // The DLL path is folder\version\EBWebView\x64\EmbeddedBrowserWebView.dll. A folder that
    // already ends in a backslash does not get a second one.
    EXPECT_EQ(runtime_dll_path("C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application", "120.0.2210.144"),
        "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.144\\EBWebView\\x64\\"
        "EmbeddedBrowserWebView.dll");
    EXPECT_EQ(runtime_dll_path("C:\\r\\", "94.0.992.31"), "C:\\r\\94.0.992.31\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

TEST(ShellWindowsRuntime, ARegistrationAlsoPointsAtTheDefaultFolders)
{
    std::vector<std::string> const defaults { "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application",
        "C:\\Users\\ana\\AppData\\Local\\Microsoft\\EdgeWebView\\Application" };
    struct Row {
        char const* label;
        char const* location;
        std::vector<std::string> folders;
    };
    // Each candidate carries the registered pv. The folders come as the registration's own
    // location first (when it has one), then each default folder not already listed. So a location
    // equal to a default is moved to the front instead of appearing twice.
    Row const rows[] = {
        { "no location", "", { defaults[0], defaults[1] } },
        { "a location of its own comes first", "D:\\wv", { "D:\\wv", defaults[0], defaults[1] } },
        { "a default location is not repeated", defaults[1].c_str(), { defaults[1], defaults[0] } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        auto const candidates = registration_candidates("120.0.2210.144", row.location, defaults);
        std::vector<std::string> folders;
        for (auto const& c : candidates) {
            EXPECT_EQ(c.pv, "120.0.2210.144");
            folders.push_back(c.folder);
        }
        EXPECT_EQ(folders, row.folders);
    }
}

TEST(ShellWindowsRuntime, ClientStateValueNamesTheVersionFolder)
{
    struct Row {
        char const* value;
        std::optional<RuntimeCandidate> candidate;
    };
    // The value is a path ending in the version folder, optionally followed by a backslash or an
    // EBWebView component in any case. The folder is the part before the version. A path whose
    // last part is not a version, or a bare version with no parent, gives nothing.
    Row const rows[] = {
        { "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.144",
            RuntimeCandidate { "C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application", "120.0.2210.144" } },
        { "C:\\wv\\Application\\121.0.1.2\\", RuntimeCandidate { "C:\\wv\\Application", "121.0.1.2" } },
        { "C:\\wv\\Application\\121.0.1.2\\EBWebView", RuntimeCandidate { "C:\\wv\\Application", "121.0.1.2" } },
        { "C:\\wv\\Application\\121.0.1.2\\ebwebview\\", RuntimeCandidate { "C:\\wv\\Application", "121.0.1.2" } },
        { "C:\\wv\\Application", std::nullopt },
        { "121.0.1.2", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.value);
        auto const c = client_state_candidate(row.value);
        ASSERT_EQ(c.has_value(), row.candidate.has_value());
        if (c) {
            EXPECT_EQ(c->folder, row.candidate->folder);
            EXPECT_EQ(c->pv, row.candidate->pv);
        }
    }
}

TEST(ShellWindowsRuntime, ChannelsKeysAndOverrides)
{
    // An empty override and "0" give the same four channel GUIDs, with the stable runtime's GUID
    // first. "1" gives the same four in reverse order.
    auto const normal = runtime_channel_guids("");
    ASSERT_EQ(normal.size(), 4u);
    EXPECT_EQ(normal.front(), k_runtime_client_guid);
    auto const reversed = runtime_channel_guids("1");
    EXPECT_EQ(std::vector<std::string_view>(reversed.rbegin(), reversed.rend()), normal);
    EXPECT_EQ(runtime_channel_guids("0"), normal);

    // clients_key rebuilds the strings of runtime_registry_locations. Its boolean selects the
    // WOW6432Node branch, and ClientState keys differ only in that one path component.
    EXPECT_EQ(clients_key(RegistryRoot::LocalMachine, true, k_runtime_client_guid), runtime_registry_locations()[0].key);
    EXPECT_EQ(clients_key(RegistryRoot::LocalMachine, false, k_runtime_client_guid), runtime_registry_locations()[1].key);
    EXPECT_EQ(clients_key(RegistryRoot::CurrentUser, false, k_runtime_client_guid), runtime_registry_locations()[2].key);
    EXPECT_EQ(client_state_key(RegistryRoot::LocalMachine, true, k_runtime_client_guid),
        "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
    EXPECT_EQ(client_state_key(RegistryRoot::CurrentUser, false, k_runtime_client_guid),
        "Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");

    // An absolute drive path or a UNC path is used as given. A relative folder is joined under the
    // second argument. Either way the DLL's tail below the folder is the same as for installed
    // runtimes.
    EXPECT_EQ(browser_folder_dll_path("D:\\wv\\130.0.1.1", "C:\\Jogos\\Cindermark"),
        "D:\\wv\\130.0.1.1\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    EXPECT_EQ(browser_folder_dll_path("runtime", "C:\\Jogos\\Cindermark"),
        "C:\\Jogos\\Cindermark\\runtime\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    EXPECT_EQ(browser_folder_dll_path("\\\\servidor\\wv", "C:\\Jogos"), "\\\\servidor\\wv\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
}

TEST(ShellWindowsRuntime, ProfileFolderIsNamedAfterTheExecutable)
{
    struct Row {
        char const* label;
        char const* app_data;
        char const* executable;
        char const* expected; // nullptr: an error
    };
    // The result is AppData joined with the executable's file name, keeping its extension and its
    // case. Forward slashes, a long-path prefix and a trailing separator on AppData are all
    // normalised. A trailing .new is dropped so that a pending update maps to the same folder.
    // Empty AppData, or an executable path ending in a separator, is an error.
    Row const rows[] = {
        { "extension included", "C:\\Users\\ana\\AppData\\Roaming", "C:\\Jogos\\CindermarkLauncher.exe",
            "C:\\Users\\ana\\AppData\\Roaming\\CindermarkLauncher.exe" },
        { "a renamed copy gets its own folder", "C:\\R", "D:\\x\\Launcher (2).EXE", "C:\\R\\Launcher (2).EXE" },
        { "trailing separator of AppData", "C:\\R\\", "C:\\a\\b.exe", "C:\\R\\b.exe" },
        { "forward slashes", "C:\\R", "C:/a/b.exe", "C:\\R\\b.exe" },
        { "long path form", "C:\\R", "\\\\?\\C:\\a\\b.exe", "C:\\R\\b.exe" },
        { "a launcher on trial shares the profile it will take", "C:\\R", "C:\\a\\b.exe.new", "C:\\R\\b.exe" },
        { "no AppData", "", "C:\\a\\b.exe", nullptr },
        { "no file name", "C:\\R", "C:\\a\\", nullptr },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        auto folder = profile_folder(row.app_data, row.executable);
        if (!row.expected) {
            EXPECT_FALSE(folder.has_value());
            continue;
        }
        ASSERT_TRUE(folder.has_value()) << folder.error().text();
        EXPECT_EQ(*folder, row.expected);
    }
}

TEST(ShellWindowsRuntime, OnlyMicrosoftSignsTheInstaller)
{
    struct Row {
        char const* label;
        SignerName signer;
        bool accepted;
    };
    // Both the common name and the organisation must equal the expected publisher exactly,
    // including case. A longer name, a different case or a missing field is refused.
    Row const rows[] = {
        { "Microsoft", { "Microsoft Corporation", "Microsoft Corporation" }, true },
        { "another publisher", { "Cindermark Ltda", "Cindermark Ltda" }, false },
        { "look-alike name", { "Microsoft Corporation Ltd", "Microsoft Corporation" }, false },
        { "case differs", { "microsoft corporation", "Microsoft Corporation" }, false },
        { "organisation missing", { "Microsoft Corporation", "" }, false },
        { "common name missing", { "", "Microsoft Corporation" }, false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(is_runtime_publisher(row.signer), row.accepted);
    }
}

TEST(ShellWindowsRuntime, NotInstalledErrorKeepsItsTextThroughWrapping)
{
    EXPECT_EQ(err_runtime_not_installed().text(), "WebView2 runtime not installed");
    // Start-up logs the text that `run` returns; a failed installation wraps the same sentinel.
    cm::Error const failed = cm::errorf("%w: the installer ended with status %d", err_runtime_not_installed(), 5);
    // With %w, the wrapped error is still found by is(). Its text leads the message, followed by
    // ": " and the added detail.
    EXPECT_TRUE(cm::is(failed, err_runtime_not_installed()));
    EXPECT_TRUE(failed.text().starts_with("WebView2 runtime not installed: "));
}

}
