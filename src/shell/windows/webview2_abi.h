/*
 * Declares the C-style layout of the WebView2 COM interfaces the shell uses, with their IIDs, two
 * small value types, the runtime's environment entry point and a release helper. Each interface
 * object is a struct holding only a vtable pointer, so a call reads p->lpVtbl->Method(p, ...) with
 * the object passed explicitly as the first argument. Derived tables embed their base table as the
 * first member, so a pointer to a newer table can be read through the older layout. The slot
 * macros at the end turn every layout slip into a compile error.
 */
#pragma once

// The few WebView2 COM interfaces that the window shell calls or implements, declared from the
// runtime's published reference (the Win32 reference pages of each interface and the interface
// definitions that the language bindings are generated from). No SDK file is used.
//
// Every interface is a plain C vtable: a struct of function pointers in the exact order of the
// published interface definition, IUnknown's three slots first, and a derived interface starts with
// its base's whole table. A mistake in the order would call the wrong method of the runtime, so each
// table's size is checked against the published slot count, and the offset of every method that we
// call or implement is checked against its published slot number.
//
// Only the files of this folder (and the Wine tests' stand-in runtime) see these declarations.

#include <cstddef>

#include <objidl.h>
#include <windows.h>

// The vtables keep one slot a line; clang-format would split each at its calling-convention macro.
// clang-format off
namespace cm::shell::webview2 {

// IIDs, in the byte layout of a GUID.
inline constexpr IID IID_ICoreWebView2 = { 0x76eceacb, 0x0462, 0x4d94, { 0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e } };
// Each IID is a GUID aggregate in Data1, Data2, Data3, Data4 order; inline constexpr gives every
// file that includes this header one shared definition.
inline constexpr IID IID_ICoreWebView2Controller = { 0x4d00c0d1, 0x9434, 0x4eb6, { 0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f } };
// A derived interface is obtained from its base object through QueryInterface with its own IID;
// the same object then answers through both tables.
inline constexpr IID IID_ICoreWebView2Controller2 = { 0xc979903e, 0xd4ca, 0x4228, { 0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab } };
inline constexpr IID IID_ICoreWebView2Environment = { 0xb96d755e, 0x0319, 0x4e92, { 0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc } };
inline constexpr IID IID_ICoreWebView2EnvironmentOptions = { 0x2fde08a8, 0x1e9a, 0x4766, { 0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5 } };
// Only Settings, Settings3, Settings6 and Settings8 have IIDs here; Settings2, 4, 5 and 7 appear
// only as embedded base tables that keep the later slots in place.
inline constexpr IID IID_ICoreWebView2Settings = { 0xe562e4f0, 0xd7fa, 0x43ac, { 0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00 } };
inline constexpr IID IID_ICoreWebView2Settings3 = { 0xfdb5ab74, 0xaf33, 0x4854, { 0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba } };
inline constexpr IID IID_ICoreWebView2Settings6 = { 0x11cb3acd, 0x9bc8, 0x43b8, { 0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87 } };
inline constexpr IID IID_ICoreWebView2Settings8 = { 0x9e6b0e8f, 0x86ad, 0x4e81, { 0x81, 0x47, 0xa9, 0xb5, 0xed, 0xb6, 0x86, 0x50 } };
// The handler IIDs identify the callback interfaces declared below, each with a single Invoke
// slot.
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
    = { 0x4e8a3389, 0xc9d8, 0x4bd2, { 0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d } };
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
    = { 0x6c4819f3, 0xc9b7, 0x4260, { 0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c } };
inline constexpr IID IID_ICoreWebView2NavigationCompletedEventHandler
    = { 0xd33a35bf, 0x1c49, 0x4f98, { 0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c } };
inline constexpr IID IID_ICoreWebView2WebMessageReceivedEventHandler
    = { 0x57213f19, 0x00e6, 0x49fa, { 0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2 } };
// Identifies the handler registered through add_WebResourceRequested at slot 55.
inline constexpr IID IID_ICoreWebView2WebResourceRequestedEventHandler
    = { 0xab00b74c, 0x15f1, 0x4646, { 0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71 } };
inline constexpr IID IID_ICoreWebView2ExecuteScriptCompletedHandler
    = { 0x49511172, 0xcc67, 0x4bca, { 0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc } };
// Identifies the handler registered through add_ProcessFailed at slot 25.
inline constexpr IID IID_ICoreWebView2ProcessFailedEventHandler
    = { 0x79e0aea4, 0x990b, 0x42d9, { 0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1 } };

// EventRegistrationToken of the interface definitions.
struct EventRegistrationToken {
    // One 64-bit value, so a remove_ method taking the token by value passes it in one argument
    // register, like the Opaque slots.
    __int64 value;
};

// COREWEBVIEW2_COLOR: four bytes in the order alpha, red, green, blue.
struct WebViewColor {
    // The member order fixes the byte order the runtime reads; { 255, 0, 0, 0 } sets A to 255 and
    // R, G and B to 0.
    BYTE A;
    BYTE R;
    BYTE G;
    BYTE B;
};
// Four bytes with no padding, so put_DefaultBackgroundColor receives it by value in one register,
// as the x64 convention passes 1-, 2-, 4- and 8-byte structs.
static_assert(sizeof(WebViewColor) == 4);

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL.
inline constexpr int k_web_resource_context_all = 0;

// IUnknown's slots, typed for the interface that they start.
template<typename Self>
struct UnknownSlots {
    // Self types the first argument, so unknown.Release(p) on an ICoreWebView2* needs no cast; the
    // three pointers fill slots 0 to 2, which is why every table's first own method sits at slot
    // 3.
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(Self*);
    ULONG(STDMETHODCALLTYPE* Release)(Self*);
};

// The object struct's only member is the vtable pointer at offset 0, the COM object layout, so a
// pointer from the runtime can be used directly as Name*, and an object the shell implements must
// begin with such a pointer.
#define CM_WEBVIEW2_INTERFACE(Name) \
    struct Name##Vtbl;              \
    struct Name {                   \
        Name##Vtbl const* lpVtbl;   \
    };

// All interfaces are declared before any table, so every function pointer can name an interface
// whose table is defined later, such as the handler types in ICoreWebView2Vtbl.
CM_WEBVIEW2_INTERFACE(ICoreWebView2)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Controller)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Controller2)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Environment)
CM_WEBVIEW2_INTERFACE(ICoreWebView2EnvironmentOptions)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Settings)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Settings2)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Settings3)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Settings4)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Settings5)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Settings6)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Settings7)
CM_WEBVIEW2_INTERFACE(ICoreWebView2Settings8)
CM_WEBVIEW2_INTERFACE(ICoreWebView2WebResourceRequest)
CM_WEBVIEW2_INTERFACE(ICoreWebView2WebResourceResponse)
CM_WEBVIEW2_INTERFACE(ICoreWebView2WebResourceRequestedEventArgs)
CM_WEBVIEW2_INTERFACE(ICoreWebView2WebMessageReceivedEventArgs)
CM_WEBVIEW2_INTERFACE(ICoreWebView2NavigationCompletedEventArgs)
CM_WEBVIEW2_INTERFACE(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler)
CM_WEBVIEW2_INTERFACE(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler)
CM_WEBVIEW2_INTERFACE(ICoreWebView2NavigationCompletedEventHandler)
CM_WEBVIEW2_INTERFACE(ICoreWebView2WebMessageReceivedEventHandler)
CM_WEBVIEW2_INTERFACE(ICoreWebView2WebResourceRequestedEventHandler)
CM_WEBVIEW2_INTERFACE(ICoreWebView2ExecuteScriptCompletedHandler)
CM_WEBVIEW2_INTERFACE(ICoreWebView2ProcessFailedEventHandler)

#undef CM_WEBVIEW2_INTERFACE

// Slots whose types we never use are declared with the right arity and opaque pointers; a pointer,
// an int, a BOOL and a token all take one argument register, so only the count and the order matter
// for them.
using Opaque = void*;

// ICoreWebView2 (SDK 0.9.488 and later): 58 methods.
struct ICoreWebView2Vtbl {
    UnknownSlots<ICoreWebView2> unknown;
    // By COM convention the caller owns the returned reference and must release it; the newer
    // Settings interfaces are reached from this object through QueryInterface.
    HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2*, ICoreWebView2Settings**);
    // Strings returned through LPWSTR* are freed by the caller with CoTaskMemFree, by COM
    // convention.
    HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* NavigateToString)(ICoreWebView2*, LPCWSTR);
    // Each event takes an add_ and a remove_ slot, so one missing method would shift every later
    // slot by one.
    HRESULT(STDMETHODCALLTYPE* add_NavigationStarting)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_NavigationStarting)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_ContentLoading)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_ContentLoading)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_SourceChanged)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_SourceChanged)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_HistoryChanged)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_HistoryChanged)(ICoreWebView2*, EventRegistrationToken);
    // Slot 15: three IUnknown slots, four methods from get_Settings to NavigateToString, and four
    // add/remove pairs: 3 + 4 + 8 = 15.
    HRESULT(STDMETHODCALLTYPE* add_NavigationCompleted)(
        ICoreWebView2*, ICoreWebView2NavigationCompletedEventHandler*, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_NavigationCompleted)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_FrameNavigationStarting)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_FrameNavigationStarting)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_FrameNavigationCompleted)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_FrameNavigationCompleted)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_ScriptDialogOpening)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_ScriptDialogOpening)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_PermissionRequested)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_PermissionRequested)(ICoreWebView2*, EventRegistrationToken);
    // Slot 25: from 15, five add/remove pairs for NavigationCompleted, FrameNavigationStarting,
    // FrameNavigationCompleted, ScriptDialogOpening and PermissionRequested take 15 to 24.
    HRESULT(STDMETHODCALLTYPE* add_ProcessFailed)(
        ICoreWebView2*, ICoreWebView2ProcessFailedEventHandler*, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_ProcessFailed)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)(ICoreWebView2*, LPCWSTR, Opaque);
    HRESULT(STDMETHODCALLTYPE* RemoveScriptToExecuteOnDocumentCreated)(ICoreWebView2*, LPCWSTR);
    // Slot 29, after remove_ProcessFailed and the two script-registration methods; the result
    // reaches the handler's Invoke as an HRESULT and a string.
    HRESULT(STDMETHODCALLTYPE* ExecuteScript)(ICoreWebView2*, LPCWSTR, ICoreWebView2ExecuteScriptCompletedHandler*);
    HRESULT(STDMETHODCALLTYPE* CapturePreview)(ICoreWebView2*, int, Opaque, Opaque);
    HRESULT(STDMETHODCALLTYPE* Reload)(ICoreWebView2*);
    HRESULT(STDMETHODCALLTYPE* PostWebMessageAsJson)(ICoreWebView2*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* PostWebMessageAsString)(ICoreWebView2*, LPCWSTR);
    // Slot 34, after CapturePreview, Reload and the two Post methods at 30 to 33.
    HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(
        ICoreWebView2*, ICoreWebView2WebMessageReceivedEventHandler*, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_WebMessageReceived)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* CallDevToolsProtocolMethod)(ICoreWebView2*, LPCWSTR, LPCWSTR, Opaque);
    HRESULT(STDMETHODCALLTYPE* get_BrowserProcessId)(ICoreWebView2*, UINT32*);
    HRESULT(STDMETHODCALLTYPE* get_CanGoBack)(ICoreWebView2*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* get_CanGoForward)(ICoreWebView2*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* GoBack)(ICoreWebView2*);
    HRESULT(STDMETHODCALLTYPE* GoForward)(ICoreWebView2*);
    HRESULT(STDMETHODCALLTYPE* GetDevToolsProtocolEventReceiver)(ICoreWebView2*, LPCWSTR, Opaque*);
    HRESULT(STDMETHODCALLTYPE* Stop)(ICoreWebView2*);
    HRESULT(STDMETHODCALLTYPE* add_NewWindowRequested)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_NewWindowRequested)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_DocumentTitleChanged)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_DocumentTitleChanged)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* get_DocumentTitle)(ICoreWebView2*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* AddHostObjectToScript)(ICoreWebView2*, LPCWSTR, VARIANT*);
    HRESULT(STDMETHODCALLTYPE* RemoveHostObjectFromScript)(ICoreWebView2*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* OpenDevToolsWindow)(ICoreWebView2*);
    HRESULT(STDMETHODCALLTYPE* add_ContainsFullScreenElementChanged)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_ContainsFullScreenElementChanged)(ICoreWebView2*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* get_ContainsFullScreenElement)(ICoreWebView2*, BOOL*);
    // Slot 55: from 35 to 54 come remove_WebMessageReceived, eleven single methods and four
    // add/remove pairs, plus get_ContainsFullScreenElement at 54.
    HRESULT(STDMETHODCALLTYPE* add_WebResourceRequested)(
        ICoreWebView2*, ICoreWebView2WebResourceRequestedEventHandler*, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_WebResourceRequested)(ICoreWebView2*, EventRegistrationToken);
    // Slot 57; the int is the resource context, which k_web_resource_context_all fits.
    HRESULT(STDMETHODCALLTYPE* AddWebResourceRequestedFilter)(ICoreWebView2*, LPCWSTR, int);
    HRESULT(STDMETHODCALLTYPE* RemoveWebResourceRequestedFilter)(ICoreWebView2*, LPCWSTR, int);
    HRESULT(STDMETHODCALLTYPE* add_WindowCloseRequested)(ICoreWebView2*, Opaque, EventRegistrationToken*);
    // The last slot, 60, so the table holds 61 pointers.
    HRESULT(STDMETHODCALLTYPE* remove_WindowCloseRequested)(ICoreWebView2*, EventRegistrationToken);
};

// ICoreWebView2Controller (SDK 0.9.488 and later): 23 methods.
struct ICoreWebView2ControllerVtbl {
    UnknownSlots<ICoreWebView2Controller> unknown;
    HRESULT(STDMETHODCALLTYPE* get_IsVisible)(ICoreWebView2Controller*, BOOL*);
    // Slot 4, after get_IsVisible at 3; BOOL is passed by value.
    HRESULT(STDMETHODCALLTYPE* put_IsVisible)(ICoreWebView2Controller*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_Bounds)(ICoreWebView2Controller*, RECT*);
    // Slot 6. RECT is 16 bytes, so under the x64 convention the caller passes a pointer to a
    // temporary copy; declaring it by value lets the compiler do that, and it still takes one
    // argument position.
    HRESULT(STDMETHODCALLTYPE* put_Bounds)(ICoreWebView2Controller*, RECT);
    HRESULT(STDMETHODCALLTYPE* get_ZoomFactor)(ICoreWebView2Controller*, double*);
    // The double travels in a floating-point register at its argument position.
    HRESULT(STDMETHODCALLTYPE* put_ZoomFactor)(ICoreWebView2Controller*, double);
    HRESULT(STDMETHODCALLTYPE* add_ZoomFactorChanged)(ICoreWebView2Controller*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_ZoomFactorChanged)(ICoreWebView2Controller*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* SetBoundsAndZoomFactor)(ICoreWebView2Controller*, RECT, double);
    // Slot 12: the three visibility and bounds pairs, the zoom pair, the ZoomFactorChanged pair
    // and SetBoundsAndZoomFactor fill 3 to 11.
    HRESULT(STDMETHODCALLTYPE* MoveFocus)(ICoreWebView2Controller*, int);
    HRESULT(STDMETHODCALLTYPE* add_MoveFocusRequested)(ICoreWebView2Controller*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_MoveFocusRequested)(ICoreWebView2Controller*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_GotFocus)(ICoreWebView2Controller*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_GotFocus)(ICoreWebView2Controller*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_LostFocus)(ICoreWebView2Controller*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_LostFocus)(ICoreWebView2Controller*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_AcceleratorKeyPressed)(ICoreWebView2Controller*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_AcceleratorKeyPressed)(ICoreWebView2Controller*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* get_ParentWindow)(ICoreWebView2Controller*, HWND*);
    HRESULT(STDMETHODCALLTYPE* put_ParentWindow)(ICoreWebView2Controller*, HWND);
    // Slot 23: the MoveFocusRequested, GotFocus, LostFocus and AcceleratorKeyPressed pairs and the
    // ParentWindow pair fill 13 to 22.
    HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(ICoreWebView2Controller*);
    HRESULT(STDMETHODCALLTYPE* Close)(ICoreWebView2Controller*);
    // Slot 25, the last one, so the table holds 26 pointers.
    HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(ICoreWebView2Controller*, ICoreWebView2**);
};

// ICoreWebView2Controller2 (SDK 1.0.774.44): the default background colour.
struct ICoreWebView2Controller2Vtbl {
    // The whole Controller table comes first, so the two new methods take slots 26 and 27.
    ICoreWebView2ControllerVtbl base;
    HRESULT(STDMETHODCALLTYPE* get_DefaultBackgroundColor)(ICoreWebView2Controller2*, WebViewColor*);
    // Takes the four-byte colour by value.
    HRESULT(STDMETHODCALLTYPE* put_DefaultBackgroundColor)(ICoreWebView2Controller2*, WebViewColor);
};

// ICoreWebView2Environment (SDK 0.9.488 and later): 5 methods.
struct ICoreWebView2EnvironmentVtbl {
    UnknownSlots<ICoreWebView2Environment> unknown;
    // Slot 3; the controller is delivered later to the handler's Invoke with an HRESULT.
    HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(
        ICoreWebView2Environment*, HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*);
    // Slot 4; its out parameter is the response type that put_Response of the request arguments
    // accepts.
    HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)(
        ICoreWebView2Environment*, IStream*, int, LPCWSTR, LPCWSTR, ICoreWebView2WebResourceResponse**);
    HRESULT(STDMETHODCALLTYPE* get_BrowserVersionString)(ICoreWebView2Environment*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* add_NewBrowserVersionAvailable)(ICoreWebView2Environment*, Opaque, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_NewBrowserVersionAvailable)(ICoreWebView2Environment*, EventRegistrationToken);
};

// ICoreWebView2EnvironmentOptions (SDK 0.9.488 and later): 8 methods. We implement it; the strings it
// hands out are allocated with CoTaskMemAlloc and owned by the caller.
struct ICoreWebView2EnvironmentOptionsVtbl {
    UnknownSlots<ICoreWebView2EnvironmentOptions> unknown;
    HRESULT(STDMETHODCALLTYPE* get_AdditionalBrowserArguments)(ICoreWebView2EnvironmentOptions*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_AdditionalBrowserArguments)(ICoreWebView2EnvironmentOptions*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* get_Language)(ICoreWebView2EnvironmentOptions*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_Language)(ICoreWebView2EnvironmentOptions*, LPCWSTR);
    // The only checked slot here: 3 + 2 + 2 = 7, after the browser-argument and language pairs.
    HRESULT(STDMETHODCALLTYPE* get_TargetCompatibleBrowserVersion)(ICoreWebView2EnvironmentOptions*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_TargetCompatibleBrowserVersion)(ICoreWebView2EnvironmentOptions*, LPCWSTR);
    HRESULT(STDMETHODCALLTYPE* get_AllowSingleSignOnUsingOSPrimaryAccount)(ICoreWebView2EnvironmentOptions*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AllowSingleSignOnUsingOSPrimaryAccount)(ICoreWebView2EnvironmentOptions*, BOOL);
};

// ICoreWebView2Settings (SDK 0.9.488 and later): 18 methods.
struct ICoreWebView2SettingsVtbl {
    UnknownSlots<ICoreWebView2Settings> unknown;
    HRESULT(STDMETHODCALLTYPE* get_IsScriptEnabled)(ICoreWebView2Settings*, BOOL*);
    // Slot 4; each setting is a get/put pair, so the put of the n-th setting sits at 2n + 2.
    HRESULT(STDMETHODCALLTYPE* put_IsScriptEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsWebMessageEnabled)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_AreDefaultScriptDialogsEnabled)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultScriptDialogsEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsStatusBarEnabled)(ICoreWebView2Settings*, BOOL*);
    // The fourth setting: 2 × 4 + 2 = 10.
    HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_AreDevToolsEnabled)(ICoreWebView2Settings*, BOOL*);
    // The fifth setting, slot 12.
    HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_AreDefaultContextMenusEnabled)(ICoreWebView2Settings*, BOOL*);
    // The sixth setting, slot 14.
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_AreHostObjectsAllowed)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsZoomControlEnabled)(ICoreWebView2Settings*, BOOL*);
    // The eighth setting, slot 18.
    HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsBuiltInErrorPageEnabled)(ICoreWebView2Settings*, BOOL*);
    // Slot 20, the last, so the table holds 21 pointers.
    HRESULT(STDMETHODCALLTYPE* put_IsBuiltInErrorPageEnabled)(ICoreWebView2Settings*, BOOL);
};

// ICoreWebView2Settings2 (SDK 1.0.864.35): the user agent.
struct ICoreWebView2Settings2Vtbl {
    // Two slots at 21 and 22; the shell calls neither, but they must be present so that
    // Settings3's methods land at 23 and 24.
    ICoreWebView2SettingsVtbl base;
    HRESULT(STDMETHODCALLTYPE* get_UserAgent)(ICoreWebView2Settings2*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_UserAgent)(ICoreWebView2Settings2*, LPCWSTR);
};

// ICoreWebView2Settings3 (SDK 1.0.864.35): the browser's accelerator keys.
struct ICoreWebView2Settings3Vtbl {
    ICoreWebView2Settings2Vtbl base;
    // Slot 23.
    HRESULT(STDMETHODCALLTYPE* get_AreBrowserAcceleratorKeysEnabled)(ICoreWebView2Settings3*, BOOL*);
    // Slot 24, checked below.
    HRESULT(STDMETHODCALLTYPE* put_AreBrowserAcceleratorKeysEnabled)(ICoreWebView2Settings3*, BOOL);
};

// ICoreWebView2Settings4 (SDK 1.0.902.49): password and form autofill.
struct ICoreWebView2Settings4Vtbl {
    // Adds slots 25 to 28, placing Settings5 at 29.
    ICoreWebView2Settings3Vtbl base;
    HRESULT(STDMETHODCALLTYPE* get_IsPasswordAutosaveEnabled)(ICoreWebView2Settings4*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsPasswordAutosaveEnabled)(ICoreWebView2Settings4*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsGeneralAutofillEnabled)(ICoreWebView2Settings4*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsGeneralAutofillEnabled)(ICoreWebView2Settings4*, BOOL);
};

// ICoreWebView2Settings5 (SDK 1.0.902.49): pinch zoom.
struct ICoreWebView2Settings5Vtbl {
    // Adds slots 29 and 30.
    ICoreWebView2Settings4Vtbl base;
    HRESULT(STDMETHODCALLTYPE* get_IsPinchZoomEnabled)(ICoreWebView2Settings5*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsPinchZoomEnabled)(ICoreWebView2Settings5*, BOOL);
};

// ICoreWebView2Settings6 (SDK 1.0.992.28): swipe navigation.
struct ICoreWebView2Settings6Vtbl {
    // Adds slots 31 and 32.
    ICoreWebView2Settings5Vtbl base;
    HRESULT(STDMETHODCALLTYPE* get_IsSwipeNavigationEnabled)(ICoreWebView2Settings6*, BOOL*);
    // Slot 32, checked below.
    HRESULT(STDMETHODCALLTYPE* put_IsSwipeNavigationEnabled)(ICoreWebView2Settings6*, BOOL);
};

// ICoreWebView2Settings7 (SDK 1.0.1185.39): hidden PDF toolbar items (a flags enum).
struct ICoreWebView2Settings7Vtbl {
    // Adds slots 33 and 34 with no method checked, so only the table sizes catch an error here.
    ICoreWebView2Settings6Vtbl base;
    HRESULT(STDMETHODCALLTYPE* get_HiddenPdfToolbarItems)(ICoreWebView2Settings7*, int*);
    // The flags enum is carried as an int.
    HRESULT(STDMETHODCALLTYPE* put_HiddenPdfToolbarItems)(ICoreWebView2Settings7*, int);
};

// ICoreWebView2Settings8 (SDK 1.0.1722.45): SmartScreen reputation checking.
struct ICoreWebView2Settings8Vtbl {
    // The last level of the chain: 21 + 2 slots for each of seven derived levels = 35, so its own
    // methods take 35 and 36.
    ICoreWebView2Settings7Vtbl base;
    HRESULT(STDMETHODCALLTYPE* get_IsReputationCheckingRequired)(ICoreWebView2Settings8*, BOOL*);
    // Slot 36, checked below.
    HRESULT(STDMETHODCALLTYPE* put_IsReputationCheckingRequired)(ICoreWebView2Settings8*, BOOL);
};

// ICoreWebView2WebResourceRequest (SDK 0.9.488 and later): 7 methods.
struct ICoreWebView2WebResourceRequestVtbl {
    UnknownSlots<ICoreWebView2WebResourceRequest> unknown;
    // Slot 3; the caller frees the returned string.
    HRESULT(STDMETHODCALLTYPE* get_Uri)(ICoreWebView2WebResourceRequest*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_Uri)(ICoreWebView2WebResourceRequest*, LPCWSTR);
    // Slot 5, after put_Uri at 4.
    HRESULT(STDMETHODCALLTYPE* get_Method)(ICoreWebView2WebResourceRequest*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_Method)(ICoreWebView2WebResourceRequest*, LPCWSTR);
    // Content is a stream; by COM convention the caller releases the returned reference.
    HRESULT(STDMETHODCALLTYPE* get_Content)(ICoreWebView2WebResourceRequest*, IStream**);
    HRESULT(STDMETHODCALLTYPE* put_Content)(ICoreWebView2WebResourceRequest*, IStream*);
    HRESULT(STDMETHODCALLTYPE* get_Headers)(ICoreWebView2WebResourceRequest*, Opaque*);
};

// ICoreWebView2WebResourceResponse (SDK 0.9.488 and later): 7 methods; the headers sit between the
// content and the status code.
struct ICoreWebView2WebResourceResponseVtbl {
    UnknownSlots<ICoreWebView2WebResourceResponse> unknown;
    HRESULT(STDMETHODCALLTYPE* get_Content)(ICoreWebView2WebResourceResponse*, IStream**);
    HRESULT(STDMETHODCALLTYPE* put_Content)(ICoreWebView2WebResourceResponse*, IStream*);
    // Slot 5, so the status code pair sits at 6 and 7 and the reason phrase at 8 and 9.
    HRESULT(STDMETHODCALLTYPE* get_Headers)(ICoreWebView2WebResourceResponse*, Opaque*);
    HRESULT(STDMETHODCALLTYPE* get_StatusCode)(ICoreWebView2WebResourceResponse*, int*);
    HRESULT(STDMETHODCALLTYPE* put_StatusCode)(ICoreWebView2WebResourceResponse*, int);
    HRESULT(STDMETHODCALLTYPE* get_ReasonPhrase)(ICoreWebView2WebResourceResponse*, LPWSTR*);
    HRESULT(STDMETHODCALLTYPE* put_ReasonPhrase)(ICoreWebView2WebResourceResponse*, LPCWSTR);
};

// ICoreWebView2WebResourceRequestedEventArgs (SDK 0.9.488 and later): 5 methods.
struct ICoreWebView2WebResourceRequestedEventArgsVtbl {
    UnknownSlots<ICoreWebView2WebResourceRequestedEventArgs> unknown;
    // Slot 3; the request is returned with a reference the caller releases.
    HRESULT(STDMETHODCALLTYPE* get_Request)(ICoreWebView2WebResourceRequestedEventArgs*, ICoreWebView2WebResourceRequest**);
    HRESULT(STDMETHODCALLTYPE* get_Response)(ICoreWebView2WebResourceRequestedEventArgs*, ICoreWebView2WebResourceResponse**);
    // Slot 5, after get_Response at 4; the runtime uses the response handed in here for the
    // request.
    HRESULT(STDMETHODCALLTYPE* put_Response)(ICoreWebView2WebResourceRequestedEventArgs*, ICoreWebView2WebResourceResponse*);
    // Slot 6; the deferral is opaque here.
    HRESULT(STDMETHODCALLTYPE* GetDeferral)(ICoreWebView2WebResourceRequestedEventArgs*, Opaque*);
    HRESULT(STDMETHODCALLTYPE* get_ResourceContext)(ICoreWebView2WebResourceRequestedEventArgs*, int*);
};

// ICoreWebView2WebMessageReceivedEventArgs (SDK 0.9.488 and later): 3 methods.
struct ICoreWebView2WebMessageReceivedEventArgsVtbl {
    UnknownSlots<ICoreWebView2WebMessageReceivedEventArgs> unknown;
    HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR*);
    // Slot 4, after get_Source at 3; the caller frees the string.
    HRESULT(STDMETHODCALLTYPE* get_WebMessageAsJson)(ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR*);
    // Slot 5, the last of the six.
    HRESULT(STDMETHODCALLTYPE* TryGetWebMessageAsString)(ICoreWebView2WebMessageReceivedEventArgs*, LPWSTR*);
};

// ICoreWebView2NavigationCompletedEventArgs (SDK 0.9.488 and later): 3 methods.
struct ICoreWebView2NavigationCompletedEventArgsVtbl {
    UnknownSlots<ICoreWebView2NavigationCompletedEventArgs> unknown;
    // Slot 3; the success flag arrives as a BOOL.
    HRESULT(STDMETHODCALLTYPE* get_IsSuccess)(ICoreWebView2NavigationCompletedEventArgs*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* get_WebErrorStatus)(ICoreWebView2NavigationCompletedEventArgs*, int*);
    // The navigation ID is 64-bit even in a 32-bit table layout.
    HRESULT(STDMETHODCALLTYPE* get_NavigationId)(ICoreWebView2NavigationCompletedEventArgs*, UINT64*);
};

// The handlers that we implement: each is IUnknown and one Invoke (SDK 0.9.488 and later).
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandlerVtbl {
    // Invoke follows the three IUnknown slots at slot 3.
    UnknownSlots<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> unknown;
    // The HRESULT reports how the creation went; the environment pointer follows it.
    HRESULT(STDMETHODCALLTYPE* Invoke)(
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*, HRESULT, ICoreWebView2Environment*);
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandlerVtbl {
    UnknownSlots<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> unknown;
    // The controller arrives after the HRESULT, in the same pattern as the environment handler.
    HRESULT(STDMETHODCALLTYPE* Invoke)(
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*, HRESULT, ICoreWebView2Controller*);
};
struct ICoreWebView2NavigationCompletedEventHandlerVtbl {
    UnknownSlots<ICoreWebView2NavigationCompletedEventHandler> unknown;
    // The sender comes first, then the event arguments.
    HRESULT(STDMETHODCALLTYPE* Invoke)(
        ICoreWebView2NavigationCompletedEventHandler*, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*);
};
struct ICoreWebView2WebMessageReceivedEventHandlerVtbl {
    UnknownSlots<ICoreWebView2WebMessageReceivedEventHandler> unknown;
    // The arguments give the message through get_WebMessageAsJson at slot 4.
    HRESULT(STDMETHODCALLTYPE* Invoke)(
        ICoreWebView2WebMessageReceivedEventHandler*, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*);
};
struct ICoreWebView2WebResourceRequestedEventHandlerVtbl {
    UnknownSlots<ICoreWebView2WebResourceRequestedEventHandler> unknown;
    // The arguments give the request at slot 3 and take the response at slot 5.
    HRESULT(STDMETHODCALLTYPE* Invoke)(
        ICoreWebView2WebResourceRequestedEventHandler*, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*);
};
struct ICoreWebView2ExecuteScriptCompletedHandlerVtbl {
    UnknownSlots<ICoreWebView2ExecuteScriptCompletedHandler> unknown;
    // The string is lent for the call only, by COM convention for input parameters.
    HRESULT(STDMETHODCALLTYPE* Invoke)(ICoreWebView2ExecuteScriptCompletedHandler*, HRESULT, LPCWSTR);
};
// The process-failed arguments are read through no method of ours, so they stay opaque.
struct ICoreWebView2ProcessFailedEventHandlerVtbl {
    UnknownSlots<ICoreWebView2ProcessFailedEventHandler> unknown;
    // Typed IUnknown*, so only the IUnknown slots can be called on the arguments.
    HRESULT(STDMETHODCALLTYPE* Invoke)(ICoreWebView2ProcessFailedEventHandler*, ICoreWebView2*, IUnknown*);
};

// Slot counts (IUnknown's three included) and the slot of every method that we use, as published.
#define CM_WEBVIEW2_SLOTS(Name, count) static_assert(sizeof(Name##Vtbl) == (count) * sizeof(void*), #Name " slot count")
// offsetof gives the byte offset of the named pointer: slot 57 is 57 × 8 = 456 bytes in a 64-bit
// build.
#define CM_WEBVIEW2_SLOT(Name, method, slot)                                                          \
    static_assert(offsetof(Name##Vtbl, method) == (slot) * sizeof(void*), #Name "::" #method " slot")

// 61 slots, 488 bytes in a 64-bit build; the size matches only when no pointer was dropped or
// added.
CM_WEBVIEW2_SLOTS(ICoreWebView2, 61);
CM_WEBVIEW2_SLOT(ICoreWebView2, get_Settings, 3);
CM_WEBVIEW2_SLOT(ICoreWebView2, Navigate, 5);
CM_WEBVIEW2_SLOT(ICoreWebView2, add_NavigationCompleted, 15);
CM_WEBVIEW2_SLOT(ICoreWebView2, add_ProcessFailed, 25);
CM_WEBVIEW2_SLOT(ICoreWebView2, ExecuteScript, 29);
CM_WEBVIEW2_SLOT(ICoreWebView2, add_WebMessageReceived, 34);
CM_WEBVIEW2_SLOT(ICoreWebView2, add_WebResourceRequested, 55);
CM_WEBVIEW2_SLOT(ICoreWebView2, AddWebResourceRequestedFilter, 57);

// 26 = 3 + 23 methods.
CM_WEBVIEW2_SLOTS(ICoreWebView2Controller, 26);
CM_WEBVIEW2_SLOT(ICoreWebView2Controller, put_IsVisible, 4);
CM_WEBVIEW2_SLOT(ICoreWebView2Controller, put_Bounds, 6);
CM_WEBVIEW2_SLOT(ICoreWebView2Controller, MoveFocus, 12);
CM_WEBVIEW2_SLOT(ICoreWebView2Controller, NotifyParentWindowPositionChanged, 23);
CM_WEBVIEW2_SLOT(ICoreWebView2Controller, Close, 24);
CM_WEBVIEW2_SLOT(ICoreWebView2Controller, get_CoreWebView2, 25);
// 28 = the 26 base slots + 2.
CM_WEBVIEW2_SLOTS(ICoreWebView2Controller2, 28);
CM_WEBVIEW2_SLOT(ICoreWebView2Controller2, put_DefaultBackgroundColor, 27);

// 8 = 3 + 5 methods.
CM_WEBVIEW2_SLOTS(ICoreWebView2Environment, 8);
CM_WEBVIEW2_SLOT(ICoreWebView2Environment, CreateCoreWebView2Controller, 3);
CM_WEBVIEW2_SLOT(ICoreWebView2Environment, CreateWebResourceResponse, 4);
// 11 = 3 + 8 methods.
CM_WEBVIEW2_SLOTS(ICoreWebView2EnvironmentOptions, 11);
CM_WEBVIEW2_SLOT(ICoreWebView2EnvironmentOptions, get_TargetCompatibleBrowserVersion, 7);

// 21 = 3 + 18 methods; each derived level below adds 2 except Settings4, which adds 4.
CM_WEBVIEW2_SLOTS(ICoreWebView2Settings, 21);
CM_WEBVIEW2_SLOT(ICoreWebView2Settings, put_IsStatusBarEnabled, 10);
CM_WEBVIEW2_SLOT(ICoreWebView2Settings, put_AreDevToolsEnabled, 12);
CM_WEBVIEW2_SLOT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled, 14);
CM_WEBVIEW2_SLOT(ICoreWebView2Settings, put_IsZoomControlEnabled, 18);
// From here the sizes pin each derived level: 23, 25, 29, 31, 33, 35, 37.
CM_WEBVIEW2_SLOTS(ICoreWebView2Settings2, 23);
CM_WEBVIEW2_SLOTS(ICoreWebView2Settings3, 25);
CM_WEBVIEW2_SLOT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled, 24);
CM_WEBVIEW2_SLOTS(ICoreWebView2Settings4, 29);
CM_WEBVIEW2_SLOTS(ICoreWebView2Settings5, 31);
CM_WEBVIEW2_SLOTS(ICoreWebView2Settings6, 33);
CM_WEBVIEW2_SLOT(ICoreWebView2Settings6, put_IsSwipeNavigationEnabled, 32);
CM_WEBVIEW2_SLOTS(ICoreWebView2Settings7, 35);
CM_WEBVIEW2_SLOTS(ICoreWebView2Settings8, 37);
CM_WEBVIEW2_SLOT(ICoreWebView2Settings8, put_IsReputationCheckingRequired, 36);

// 10 = 3 + 7 methods, the same count as the response table below.
CM_WEBVIEW2_SLOTS(ICoreWebView2WebResourceRequest, 10);
CM_WEBVIEW2_SLOT(ICoreWebView2WebResourceRequest, get_Uri, 3);
CM_WEBVIEW2_SLOT(ICoreWebView2WebResourceRequest, get_Method, 5);
CM_WEBVIEW2_SLOTS(ICoreWebView2WebResourceResponse, 10);
// 8 = 3 + 5 methods.
CM_WEBVIEW2_SLOTS(ICoreWebView2WebResourceRequestedEventArgs, 8);
CM_WEBVIEW2_SLOT(ICoreWebView2WebResourceRequestedEventArgs, get_Request, 3);
CM_WEBVIEW2_SLOT(ICoreWebView2WebResourceRequestedEventArgs, put_Response, 5);
// 6 = 3 + 3 methods, as for the navigation arguments.
CM_WEBVIEW2_SLOTS(ICoreWebView2WebMessageReceivedEventArgs, 6);
CM_WEBVIEW2_SLOT(ICoreWebView2WebMessageReceivedEventArgs, get_WebMessageAsJson, 4);
CM_WEBVIEW2_SLOTS(ICoreWebView2NavigationCompletedEventArgs, 6);
CM_WEBVIEW2_SLOT(ICoreWebView2NavigationCompletedEventArgs, get_IsSuccess, 3);

// Each handler table is IUnknown plus Invoke: 3 + 1 = 4 slots.
CM_WEBVIEW2_SLOTS(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, 4);
CM_WEBVIEW2_SLOTS(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, 4);
CM_WEBVIEW2_SLOTS(ICoreWebView2NavigationCompletedEventHandler, 4);
CM_WEBVIEW2_SLOTS(ICoreWebView2WebMessageReceivedEventHandler, 4);
CM_WEBVIEW2_SLOTS(ICoreWebView2WebResourceRequestedEventHandler, 4);
CM_WEBVIEW2_SLOTS(ICoreWebView2ExecuteScriptCompletedHandler, 4);
CM_WEBVIEW2_SLOTS(ICoreWebView2ProcessFailedEventHandler, 4);

#undef CM_WEBVIEW2_SLOTS
#undef CM_WEBVIEW2_SLOT

// The runtime's environment-creation entry point inside EmbeddedBrowserWebView.dll.
//
// What is documented: the SDK's loader (WebView2Loader.dll, or its static library) exports
// CreateCoreWebView2EnvironmentWithOptions(browserExecutableFolder, userDataFolder, options,
// handler); the loader finds the installed runtime through the EdgeUpdate "pv" values and loads it.
// What is inferred, not documented: the runtime's own DLL (EmbeddedBrowserWebView.dll in the EBWebView
// and x64 sub-folders of the version folder) exports the function below, which the loader calls with the same
// user data folder, options and handler; the leading flag asks it to look for a browser process that
// already uses the folder, and the runtime kind 0 is an installed (Evergreen) runtime. Its name and
// arguments come from the DLL's export table and the loader's observed behaviour.
using CreateWebViewEnvironmentWithOptionsInternal = HRESULT(STDMETHODCALLTYPE*)(bool check_running_instance,
    int runtime_kind, LPCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
// A narrow string because GetProcAddress takes export names as char; the name must match the
// export exactly, case included.
inline constexpr char k_create_environment_export[] = "CreateWebViewEnvironmentWithOptionsInternal";
// Passed as the int runtime_kind argument.
inline constexpr int k_runtime_kind_installed = 0;

// Releases any of the interfaces above (all of them start with IUnknown's slots).
template<typename Interface>
void release(Interface*& p)
{
    // A null pointer is skipped, so calling this on an unset member does nothing.
    if (p) {
        // Release's return value, the remaining count, is ignored.
        reinterpret_cast<IUnknown*>(p)->Release();
        // Nulling through the reference makes a second call a no-op and leaves no dangling pointer
        // in the caller's variable.
        p = nullptr;
    }
}

}
// clang-format on
