/*
 * Provides the Windows desktop services: a folder chooser shown over the launcher's window, and a
 * check of whether the current network connection is charged by use. Each call opens a
 * single-threaded COM apartment for its own duration, and goes on if the thread is already in
 * another mode. It then creates a shell COM object and holds each interface in an owner that
 * releases it at the end of the scope. pick_folder returns an empty optional when the user cancels
 * and an error for any other failure. connection_metered answers false whenever it cannot tell.
 */
#include "shell/desktop.h"

#include "shell/windows/com_objects.h"
#include "shell/windows/win_text.h"

#include <windows.h>

#include <netlistmgr.h>
#include <shobjidl.h>

namespace cm::shell {

namespace {

using Answer = Expected<std::optional<std::string>>;

// Owns one COM interface pointer.
template<typename T>
class Com {
public:
    Com() = default;
    Com(Com const&) = delete;
    Com& operator=(Com const&) = delete;
    ~Com()
    {
        if (m_pointer != nullptr)
            m_pointer->Release();
    }
    T* operator->() const { return m_pointer; }
    T** out() { return &m_pointer; }
    void** out_void() { return reinterpret_cast<void**>(&m_pointer); }

private:
    T* m_pointer = nullptr;
};

// The launcher's own window: a visible top-level window of this process.
HWND launcher_window()
{
    struct Search {
        DWORD process;
        HWND found;
    } search { ::GetCurrentProcessId(), nullptr };
    ::EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            // EnumWindows hands the Search through LPARAM; returning FALSE stops the walk at the
            // first window that matches.
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            // Windows of other processes, hidden windows and owned windows such as dialogs are
            // skipped, so only a visible, unowned top-level window is picked.
            if (owner != s->process || !::IsWindowVisible(window) || ::GetWindow(window, GW_OWNER) != nullptr)
                return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

class WindowsDesktop final : public Desktop {
public:
    Answer pick_folder(std::string const& title, std::string const& start) override
    {
        HWND owner = launcher_window();
        // A launcher without a window (a silent run) has no one to ask.
        if (owner == nullptr)
            return fail(Error("seletor de pastas indisponivel: o launcher nao tem janela"));
        // The chooser needs a single-threaded apartment on the thread that shows it.
        webview2::ComApartment apartment;
        // RPC_E_CHANGED_MODE means the thread already has a multithreaded apartment; the code goes
        // on with it, and the guard then skips CoUninitialize.
        if (FAILED(apartment.result()) && apartment.result() != RPC_E_CHANGED_MODE)
            return fail(Error(win::hresult_text("CoInitializeEx", apartment.result())));
        Com<IFileOpenDialog> dialog;
        if (HRESULT hr = ::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog, dialog.out_void()); FAILED(hr))
            return fail(Error(win::hresult_text("seletor de pastas indisponivel", hr)));
        FILEOPENDIALOGOPTIONS options = 0;
        // The folder flags are added to the dialog's current options. If those options can't be
        // read, the dialog keeps its defaults.
        if (SUCCEEDED(dialog->GetOptions(&options)))
            (void)dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
        (void)dialog->SetTitle(win::widen_lossy(title).c_str());
        if (!start.empty()) {
            Com<IShellItem> folder;
            // A start path that doesn't parse is ignored, and the dialog opens in a folder of its
            // own choosing.
            if (SUCCEEDED(::SHCreateItemFromParsingName(win::widen_lossy(start).c_str(), nullptr, IID_IShellItem, folder.out_void())))
                (void)dialog->SetFolder(folder.operator->());
        }
        HRESULT const shown = dialog->Show(owner);
        // Cancelling is not an error: the caller gets a successful answer that holds no path.
        if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED))
            return std::optional<std::string> {};
        if (FAILED(shown))
            return fail(Error(win::hresult_text("seletor de pastas", shown)));
        Com<IShellItem> result;
        if (HRESULT hr = dialog->GetResult(result.out()); FAILED(hr))
            return fail(Error(win::hresult_text("seletor de pastas", hr)));
        PWSTR path = nullptr;
        if (HRESULT hr = result->GetDisplayName(SIGDN_FILESYSPATH, &path); FAILED(hr))
            return fail(Error(win::hresult_text("seletor de pastas", hr)));
        // GetDisplayName returns memory allocated with CoTaskMemAlloc, so it is freed once it has
        // been copied into a std::string.
        std::string folder = win::narrow(path);
        ::CoTaskMemFree(path);
        return std::optional<std::string>(std::move(folder));
    }

    bool connection_metered() override
    {
        webview2::ComApartment apartment;
        if (FAILED(apartment.result()) && apartment.result() != RPC_E_CHANGED_MODE)
            return false;
        Com<INetworkCostManager> costs;
        if (FAILED(::CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkCostManager, costs.out_void())))
            return false;
        DWORD cost = 0;
        if (FAILED(costs->GetCost(&cost, nullptr)))
            return false;
        // A connection paid by the byte, or over or near its plan's limit, or roaming.
        DWORD const metered = NLM_CONNECTION_COST_FIXED | NLM_CONNECTION_COST_VARIABLE | NLM_CONNECTION_COST_OVERDATALIMIT | NLM_CONNECTION_COST_ROAMING;
        // An unknown cost counts as not metered even when other bits are set. For example,
        // VARIABLE alone gives true, but VARIABLE|UNKNOWN gives false.
        return (cost & NLM_CONNECTION_COST_UNKNOWN) == 0 && (cost & metered) != 0;
    }
};

}

// Each call makes a new WindowsDesktop; the object keeps no state between calls.
std::shared_ptr<Desktop> system_desktop() { return std::make_shared<WindowsDesktop>(); }

}
