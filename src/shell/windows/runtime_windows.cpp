/*
 * Locates an installed WebView2 runtime and, when none is usable, downloads, verifies and runs its
 * installer with the user's consent. find_runtime tries the WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
 * override first. It then walks the release channels, pools the registry candidates of each and
 * keeps the newest whose DLL exists on disk. ensure_runtime chains that search with a yes/no
 * dialog, install_runtime and a second search. Installing runs in a fixed order: a per-process
 * temporary path, a size-capped download, a reopen that denies writers, the signature and
 * publisher check on that handle, then the installer, with the file deleted after its handle
 * closes.
 */
#include "shell/windows/runtime_windows.h"

#include "core/context.h"
#include "core/format.h"
#include "core/log.h"
#include "net/client.h"
#include "platform/executable.h"
#include "shell/windows/runtime_rules.h"
#include "shell/windows/win_text.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <windows.h>

#include <shellapi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace cm::shell::win {

namespace {

// The bootstrapper is about 2 MB; anything far larger is not what we asked for.
constexpr std::uint64_t k_max_bootstrapper_size = 64ull * 1024 * 1024;
// Deadline carried by the Context that download() passes to the client's get.
constexpr auto k_download_timeout = std::chrono::minutes(10);

using platform::win32::UniqueHandle;

// A downloaded file that is removed when it goes out of scope, on every path.
class TemporaryFile {
public:
    // Takes ownership of the name only; the file need not exist yet, since download() creates it
    // later under this path.
    explicit TemporaryFile(std::wstring path)
        : m_path(std::move(path))
    {
    }
    // Runs on success and on every early return through TRY, so each exit path attempts the
    // removal; a DeleteFileW failure is ignored.
    ~TemporaryFile()
    {
        // An empty path owns no file, so nothing is deleted.
        if (!m_path.empty())
            ::DeleteFileW(m_path.c_str());
    }
    // Copying is forbidden so that exactly one object deletes the file.
    TemporaryFile(TemporaryFile const&) = delete;
    TemporaryFile& operator=(TemporaryFile const&) = delete;
    std::wstring const& path() const { return m_path; }

private:
    std::wstring m_path;
};

// Reads a REG_SZ value in two calls, the first for its size and the second for its text;
// RRF_RT_REG_SZ makes a value of any other type fail like a missing one.
std::optional<std::wstring> registry_string(HKEY root, std::wstring const& key, wchar_t const* name)
{
    DWORD size = 0;
    // A missing key or value, a wrong type or a zero size gives nullopt.
    if (::RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0)
        return std::nullopt;
    // The byte count includes the terminator, and one spare character is added: a stored "1.0" is
    // 8 bytes, so the buffer holds 4 + 1 = 5 wide characters.
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    // If the value grew between the two calls, this read fails and nullopt is returned; there is
    // no retry.
    if (::RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // Cuts at the first null, so "1.0" in the 5-character buffer ends with size 3.
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

// Where installers put the runtime: machine-wide, then per user.
std::vector<std::string> default_runtime_folders()
{
    std::vector<std::string> folders;
    // Machine-wide folder first; an unset variable is skipped, so the list has zero to two
    // entries.
    for (wchar_t const* base : { L"ProgramFiles(x86)", L"LOCALAPPDATA" }) {
        std::string const value = environment(base);
        if (!value.empty())
            folders.push_back(value + "\\Microsoft\\EdgeWebView\\Application");
    }
    return folders;
}

std::string executable_folder()
{
    auto const path = platform::executable_path();
    if (!path)
        return {};
    // Accepts both separators: "C:\a\b.exe" gives "C:\a". A path with neither, or a failed
    // executable_path, gives an empty string.
    auto const slash = path->find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path->substr(0, slash);
}

bool is_file(std::wstring const& path)
{
    DWORD const attributes = ::GetFileAttributesW(path.c_str());
    // False for a missing path, any other query error, or a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}

// The shell loads the runtime's DLL from its x64 folder only.
static_assert(sizeof(void*) == 8, "the WebView2 runtime is loaded from its x64 folder: build for 64-bit Windows");

// Rereads the three variables on every call; nothing is cached.
RuntimeOverrides runtime_overrides()
{
    return { environment(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"), environment(L"WEBVIEW2_USER_DATA_FOLDER"),
        environment(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE") };
}

std::optional<InstalledRuntime> find_runtime()
{
    RuntimeOverrides const overrides = runtime_overrides();
    // An override folder that lacks the DLL is only logged, and the registry search runs as if no
    // override were set.
    if (!overrides.browser_executable_folder.empty()) {
        std::wstring dll = widen_lossy(browser_folder_dll_path(overrides.browser_executable_folder, executable_folder()));
        if (is_file(dll))
            return InstalledRuntime { std::move(dll), overrides.browser_executable_folder };
        logf("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER names %s, which holds no %s; looking for an installed runtime",
            overrides.browser_executable_folder, narrow(dll));
    }

    std::vector<std::string> const defaults = default_runtime_folders();
    struct View {
        RegistryRoot root;
        bool wow6432;
    };
    // Clients registrations are read from HKLM's 32-bit view, native HKLM, then HKCU; ClientState
    // from HKLM's 32-bit view and HKCU. Every candidate of a channel is pooled before choosing, so
    // this order does not decide the winner.
    static constexpr View clients_views[] = { { RegistryRoot::LocalMachine, true }, { RegistryRoot::LocalMachine, false },
        { RegistryRoot::CurrentUser, false } };
    static constexpr View client_state_views[] = { { RegistryRoot::LocalMachine, true }, { RegistryRoot::CurrentUser, false } };

    // The first channel with a working installation wins; within a channel, the newest version.
    for (std::string_view const guid : runtime_channel_guids(overrides.release_channel_preference)) {
        // Only the runtime channel's registrations get the default folders as fallback locations;
        // other channels pass an empty span.
        bool const runtime_channel = guid == k_runtime_client_guid;
        std::vector<RuntimeCandidate> candidates;
        for (auto const& view : clients_views) {
            HKEY const root = view.root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
            std::wstring const key = widen_lossy(clients_key(view.root, view.wow6432, guid));
            auto pv = registry_string(root, key, L"pv");
            // A registration without "pv" is skipped even when it names a "location".
            if (!pv)
                continue;
            auto folder = registry_string(root, key, L"location");
            // A missing "location" is passed as an empty string.
            auto found = registration_candidates(narrow(*pv), folder ? narrow(*folder) : std::string(),
                runtime_channel ? std::span<std::string const>(defaults) : std::span<std::string const>());
            candidates.insert(candidates.end(), found.begin(), found.end());
        }
        for (auto const& view : client_state_views) {
            HKEY const root = view.root == RegistryRoot::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
            auto value = registry_string(root, widen_lossy(client_state_key(view.root, view.wow6432, guid)), widen_lossy(k_client_state_value).c_str());
            // An absent value, or one client_state_candidate rejects, adds nothing.
            if (auto candidate = value ? client_state_candidate(narrow(*value)) : std::nullopt)
                candidates.push_back(*candidate);
        }
        // The newest installation whose files are really there; an entry left behind by an uninstaller
        // must not hide an older one that works.
        while (auto chosen = choose_runtime(candidates)) {
            std::wstring dll = widen_lossy(runtime_dll_path(chosen->folder, chosen->pv));
            if (is_file(dll))
                return InstalledRuntime { std::move(dll), chosen->pv };
            logf("WebView2 runtime %s is registered but %s is missing", chosen->pv, narrow(dll));
            // Drops every candidate with the same folder and version, including duplicates from
            // other registry views, so choose_runtime cannot return it again.
            std::erase_if(candidates, [&](RuntimeCandidate const& c) { return c.folder == chosen->folder && c.pv == chosen->pv; });
        }
    }
    // Reached only after every channel's candidates are exhausted.
    return std::nullopt;
}

namespace {

Expected<std::wstring> temporary_path()
{
    std::array<wchar_t, MAX_PATH + 1> folder {};
    DWORD const n = ::GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    // GetTempPathW returns 0 on failure, or the needed size when the 261-character buffer is too
    // small, which is then larger than the buffer.
    if (n == 0 || n > folder.size())
        return fail(errorf("find the temporary folder: %s", system_text(::GetLastError())));
    // The process ID keeps two running launchers apart; a leftover from an earlier process with
    // the same ID is overwritten by CREATE_ALWAYS.
    return std::wstring(folder.data(), n) + L"CindermarkWebView2Setup-" + std::to_wstring(::GetCurrentProcessId()) + L".exe";
}

// Through the launcher's client when there is one, so that the installer is held to the player's speed
// cap as the game's files are.
Status download(std::shared_ptr<net::Client> client, std::wstring const& path)
{
    // Without a caller's client, a new one is built from the updater settings.
    if (!client)
        client = net::make_client(net::updater_client_settings());
    Context const ctx = Context().with_timeout(k_download_timeout);
    auto response = TRY(client->get(ctx, std::string(k_bootstrapper_url)));
    // Any status other than 200, including other 2xx codes, fails.
    if (response.status() != 200)
        return fail(errorf("download %s: HTTP status %d", k_bootstrapper_url, response.status()));

    // Share mode 0 blocks every other opener while writing; the handle closes on return, before
    // install_runtime reopens the file.
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!file.valid())
        return fail(errorf("create %s: %s", narrow(path), system_text(::GetLastError())));
    std::vector<char> buffer(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        // Read errors propagate through TRY; a zero-byte read ends the body.
        std::size_t const n = TRY(response.read(std::span<char>(buffer)));
        if (n == 0)
            break;
        total += n;
        // Checked before writing: with full 64 KiB reads, the 1024th read reaches exactly 64 MiB
        // and is still written, while any further data fails without being written.
        if (total > k_max_bootstrapper_size)
            return fail(errorf("download %s: more than %d bytes", k_bootstrapper_url, k_max_bootstrapper_size));
        DWORD written = 0;
        // A short write counts as failure too.
        if (!::WriteFile(file.get(), buffer.data(), static_cast<DWORD>(n), &written, nullptr) || written != n)
            return fail(errorf("write %s: %s", narrow(path), system_text(::GetLastError())));
    }
    // Flushing surfaces a pending write error here, while it can still be reported against the
    // path.
    if (!::FlushFileBuffers(file.get()))
        return fail(errorf("write %s: %s", narrow(path), system_text(::GetLastError())));
    return {};
}

std::string certificate_name(PCCERT_CONTEXT certificate, char const* oid)
{
    std::array<wchar_t, 512> name {};
    // CERT_NAME_ATTR_TYPE reads the subject attribute named by oid; the API takes that argument as
    // a void pointer, hence the const_cast.
    DWORD const n = ::CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(oid), name.data(),
        static_cast<DWORD>(name.size()));
    // The count includes the terminator, so 1 means the attribute is absent or empty; n = 4 gives
    // three characters.
    return n > 1 ? narrow(std::wstring_view(name.data(), n - 1)) : std::string();
}

// Verifies the file's Authenticode signature through the system's trust providers and checks that the
// leaf certificate of the signer belongs to the runtime's publisher. `file` stays open, denying writes,
// from here until the installer has run, so what runs is what was verified.
Status verify_publisher(std::wstring const& path, HANDLE file)
{
    WINTRUST_FILE_INFO file_info {};
    file_info.cbStruct = sizeof(file_info);
    file_info.pcwszFilePath = path.c_str();
    // With the handle set, the trust check reads the file through the handle that install_runtime
    // holds open.
    file_info.hFile = file;

    WINTRUST_DATA data {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    // VERIFY keeps provider state in hWVTStateData so that the signer chain can be read
    // afterwards; the CLOSE call below frees it.
    data.dwStateAction = WTD_STATEACTION_VERIFY;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window means no interactive user, so no trust dialog can appear.
    LONG const trust = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    SignerName signer;
    if (trust == ERROR_SUCCESS) {
        CRYPT_PROVIDER_DATA* provider = ::WTHelperProvDataFromStateData(data.hWVTStateData);
        // Signer 0 of the primary signature, not a countersigner.
        CRYPT_PROVIDER_SGNR* signer_data = provider ? ::WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        // Any missing link leaves both names empty, and is_runtime_publisher then judges empty
        // names.
        if (signer_data && signer_data->csCertChain > 0 && signer_data->pasCertChain && signer_data->pasCertChain[0].pCert) {
            PCCERT_CONTEXT const leaf = signer_data->pasCertChain[0].pCert;
            signer.common_name = certificate_name(leaf, szOID_COMMON_NAME);
            signer.organization = certificate_name(leaf, szOID_ORGANIZATION_NAME);
        }
    }
    // CLOSE runs whatever the trust result, before either early return, so the provider state is
    // always released.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    if (trust != ERROR_SUCCESS)
        return fail(hresult_text("the installer's signature is not valid", static_cast<HRESULT>(trust)));
    // Reached only with a valid signature.
    if (!is_runtime_publisher(signer))
        return fail(errorf("the installer is signed by %q of %q, not by Microsoft", signer.common_name, signer.organization));
    return {};
}

Status run_installer(std::wstring const& path)
{
    SHELLEXECUTEINFOW info {};
    info.cbSize = sizeof(info);
    // NOCLOSEPROCESS hands back the process handle to wait on; NOASYNC makes the call finish
    // launching before it returns.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = path.c_str();
    info.lpParameters = L"/install";
    info.nShow = SW_SHOWNORMAL;
    // hProcess can be null even when ShellExecuteExW succeeds, if no new process was started; that
    // counts as failure here.
    if (!::ShellExecuteExW(&info) || !info.hProcess)
        return fail(errorf("start the installer: %s", system_text(::GetLastError())));
    UniqueHandle process(info.hProcess);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.get(), &code);
    // A nonzero exit code is only logged; ensure_runtime's second search decides whether the
    // installation worked.
    if (code != 0)
        logf("the WebView2 runtime installer ended with status %d", static_cast<unsigned>(code));
    return {};
}

Status install_runtime(std::shared_ptr<net::Client> client)
{
    // setup is declared before file, so it is destroyed after it: the read handle closes first,
    // and DeleteFileW then runs on a closed file.
    TemporaryFile const setup(TRY(temporary_path()));
    logf("downloading the WebView2 runtime installer from %s", k_bootstrapper_url);
    TRY(download(std::move(client), setup.path()));

    // FILE_SHARE_READ lets the installer be opened for reading and running while every writer is
    // refused, so the content cannot change between verification and launch.
    UniqueHandle file(::CreateFileW(setup.path().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return fail(errorf("open %s: %s", narrow(setup.path()), system_text(::GetLastError())));
    TRY(verify_publisher(setup.path(), file.get()));
    // The file stays open through the installer's whole run.
    return run_installer(setup.path());
}

enum class Answer { Install,
    Decline };

Answer ask_to_install(Catalog const& texts)
{
    // The question's "version" placeholder is filled with the minimum runtime version.
    std::wstring const text = widen_lossy(fill(texts.runtime_question, "version", to_string(k_minimum_runtime)));
    int const answer = ::MessageBoxW(nullptr, text.c_str(), L"Cindermark", MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND);
    // Any result other than IDYES, including 0 from a failed MessageBoxW, counts as a refusal.
    return answer == IDYES ? Answer::Install : Answer::Decline;
}

void report_failed_installation(Catalog const& texts, Error const& error)
{
    std::wstring const text = widen_lossy(fill(texts.runtime_failed, "error", error.text()));
    ::MessageBoxW(nullptr, text.c_str(), L"Cindermark", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}

Expected<InstalledRuntime> ensure_runtime(Catalog const& texts, std::shared_ptr<net::Client> client)
{
    // An already usable runtime is returned without any dialog.
    if (auto runtime = find_runtime())
        return *runtime;
    // A refusal shows no second dialog.
    if (ask_to_install(texts) == Answer::Decline)
        return fail(err_runtime_not_installed());
    if (auto installed = install_runtime(std::move(client)); !installed) {
        report_failed_installation(texts, installed.error());
        // The failure reaches the user through the dialog above and the caller through this
        // wrapped error.
        return fail(errorf("%w: %v", err_runtime_not_installed(), installed.error()));
    }
    // Searched again because a zero exit code alone is not taken as proof of a usable runtime.
    if (auto runtime = find_runtime())
        return *runtime;
    return fail(errorf("%w: the installer finished but no usable runtime was found", err_runtime_not_installed()));
}

}
