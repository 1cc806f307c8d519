// Reads the executable's own resources the way Explorer and the window shell do, and exits with 0
// when the icon group loads at every size and the version details are the launcher's.

#include <windows.h>

#include <cwchar>
#include <initializer_list>

namespace {

bool icon_loads(HINSTANCE instance, int side)
{
    HANDLE icon = ::LoadImageW(instance, MAKEINTRESOURCEW(3), IMAGE_ICON, side, side, LR_DEFAULTCOLOR);
    if (!icon)
        return false;
    ICONINFO info {};
    bool ok = ::GetIconInfo(static_cast<HICON>(icon), &info) != 0;
    if (ok) {
        BITMAP bitmap {};
        ok = ::GetObjectW(info.hbmColor, sizeof(bitmap), &bitmap) != 0 && bitmap.bmWidth == side && bitmap.bmHeight == side;
        ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);
    }
    ::DestroyIcon(static_cast<HICON>(icon));
    return ok;
}

bool version_string_is(void* block, wchar_t const* key, wchar_t const* expected)
{
    wchar_t query[128];
    std::swprintf(query, 128, L"\\StringFileInfo\\040904b0\\%ls", key);
    void* value = nullptr;
    UINT length = 0;
    return ::VerQueryValueW(block, query, &value, &length) && value && std::wcscmp(static_cast<wchar_t*>(value), expected) == 0;
}

}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    int failures = 0;
    for (int side : { 256, 64, 48, 32, 16 })
        failures += icon_loads(instance, side) ? 0 : 1;

    wchar_t path[MAX_PATH];
    if (::GetModuleFileNameW(nullptr, path, MAX_PATH) == 0)
        return 100;
    DWORD ignored = 0;
    DWORD const size = ::GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0)
        return 101;
    auto* block = new unsigned char[size];
    if (!::GetFileVersionInfoW(path, 0, size, block)) {
        delete[] block;
        return 102;
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block, L"\\", reinterpret_cast<void**>(&fixed), &length) || length < sizeof(*fixed)
        || fixed->dwFileVersionMS != 0x00000001 || fixed->dwFileVersionLS != 0)
        failures += 10;
    if (!version_string_is(block, L"FileDescription", L"Cindermark Launcher")
        || !version_string_is(block, L"ProductName", L"Cindermark"))
        failures += 20;
    delete[] block;
    return failures;
}
