; CindermarkSetup.exe: a per-user installation of the launcher, without administrator rights.
;
; makensis defines (installer/CMakeLists.txt passes them):
;   VERSION    the product version, three numbers (0.1.0)
;   LAUNCHER   CindermarkLauncher.exe to install
;   UPDATER    cindermark-update.exe to install
;   ICON       the launcher's .ico
;   OUTFILE    where CindermarkSetup.exe is written
;   SIGN       optional: a command that signs the file named by %1 (scripts/sign-windows.sh); the
;              uninstaller is signed before it is packed, the installer once it is written.

; A 64-bit installer for a 64-bit program: it needs no 32-bit subsystem and reads the same registry
; view as the launcher.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "WordFunc.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Cindermark"
!define PUBLISHER "Cindermark"
!define EXE "CindermarkLauncher.exe"
!define UNINSTALLER "Desinstalar Cindermark.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Cindermark"
; Written by the installer into the folder it installs into: the folder is the launcher's. A name among
; the folder's own records ("atualizacao.*"), which no release may list.
!define MARKER "atualizacao.instalador"
; Where the launcher looks for the WebView2 runtime (src/shell/windows/runtime_rules.cpp and
; runtime_windows.cpp): the same keys and values, default folders, minimum version and DLL. The
; browser's preview channels, which only the launcher's environment overrides bring forward, are left
; to the launcher.
!define WEBVIEW2_GUID "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_MINIMUM "94.0.992.31"
!define WEBVIEW2_DOWNLOAD "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Cindermark"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1046 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1046 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1046 "FileDescription" "Instalador do ${PRODUCT}"
VIAddVersionKey /LANG=1046 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1046 "LegalCopyright" "© ${PUBLISHER}"

!ifdef SIGN
  !finalize '${SIGN} "%1"' = 0
  !uninstfinalize '${SIGN} "%1"' = 0
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "PortugueseBR"

; --- WebView2 -----------------------------------------------------------------------------------

Var WvPv
Var WvFolder
Var WvFound

; Whether "$WvFolder\$WvPv" holds a usable runtime: a version not older than the minimum (and not the
; 0.0.0.0 an uninstalled runtime leaves behind) with the runtime's 64-bit DLL in place. Sets $WvFound.
Function WebView2NaPasta
  ${If} $WvPv == ""
  ${OrIf} $WvPv == "0.0.0.0"
  ${OrIf} $WvFolder == ""
    Return
  ${EndIf}
  ${VersionCompare} "$WvPv" "${WEBVIEW2_MINIMUM}" $3
  ${If} $3 == 2
    Return
  ${EndIf}
  ${If} ${FileExists} "$WvFolder\$WvPv\EBWebView\x64\EmbeddedBrowserWebView.dll"
    StrCpy $WvFound 1
  ${EndIf}
FunctionEnd

; One "Clients" registration ($0: "HKLM" or "HKCU", $1: the key): its "location", then the folders
; where installers put the runtime by default.
Function WebView2NaChave
  ${If} $0 == "HKLM"
    ReadRegStr $WvPv HKLM "$1" "pv"
    ReadRegStr $2 HKLM "$1" "location"
  ${Else}
    ReadRegStr $WvPv HKCU "$1" "pv"
    ReadRegStr $2 HKCU "$1" "location"
  ${EndIf}
  StrCpy $WvFolder $2
  Call WebView2NaPasta
  StrCpy $WvFolder "$PROGRAMFILES32\Microsoft\EdgeWebView\Application"
  Call WebView2NaPasta
  StrCpy $WvFolder "$LOCALAPPDATA\Microsoft\EdgeWebView\Application"
  Call WebView2NaPasta
FunctionEnd

; The "EBWebView" value of a "ClientState" key ($0, $1 as above): the folder of the installed version,
; possibly followed by "\EBWebView".
Function WebView2NoEstado
  ${If} $0 == "HKLM"
    ReadRegStr $2 HKLM "$1" "EBWebView"
  ${Else}
    ReadRegStr $2 HKCU "$1" "EBWebView"
  ${EndIf}
  ${If} $2 == ""
    Return
  ${EndIf}
  ; Without trailing separators and a final "\EBWebView".
  ${Do}
    StrCpy $3 $2 1 -1
    ${If} $3 != "\"
      ${Break}
    ${EndIf}
    StrCpy $2 $2 -1
  ${Loop}
  StrCpy $3 $2 "" -10
  ${If} $3 == "\EBWebView"
    StrCpy $2 $2 -10
  ${EndIf}
  ${GetFileName} "$2" $WvPv
  ${GetParent} "$2" $WvFolder
  Call WebView2NaPasta
FunctionEnd

; "1" on the stack when a usable WebView2 runtime is installed.
Function WebView2Instalado
  StrCpy $WvFound 0
  SetRegView 64
  StrCpy $0 "HKLM"
  StrCpy $1 "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_GUID}"
  Call WebView2NaChave
  StrCpy $1 "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_GUID}"
  Call WebView2NaChave
  StrCpy $1 "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\ClientState\${WEBVIEW2_GUID}"
  Call WebView2NoEstado
  StrCpy $0 "HKCU"
  StrCpy $1 "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_GUID}"
  Call WebView2NaChave
  StrCpy $1 "Software\Microsoft\EdgeUpdate\ClientState\${WEBVIEW2_GUID}"
  Call WebView2NoEstado
  SetRegView default
  Push $WvFound
FunctionEnd

; --- Folder -------------------------------------------------------------------------------------

; The chosen folder must be new, empty, or an earlier installation of the launcher (its marker, or the
; folder that the Uninstall key names); a folder that holds anything else, such as a game folder set up
; by other means, is refused.
Function .onVerifyInstDir
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    Return
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${MARKER}"
    Return
  ${EndIf}
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} $0 == $INSTDIR
    Return
  ${EndIf}
  FindFirst $0 $1 "$INSTDIR\*.*"
  ${DoWhile} $1 != ""
    ${If} $1 != "."
    ${AndIf} $1 != ".."
      FindClose $0
      Abort
    ${EndIf}
    FindNext $0 $1
  ${Loop}
  FindClose $0
FunctionEnd

Function .onInit
  Call .onVerifyInstDir
FunctionEnd

; --- Sections -----------------------------------------------------------------------------------

Section "Cindermark" SecPrincipal
  SectionIn RO
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; Only the installer's own files are written: whatever the game folder holds stays as it is.
  File "/oname=${EXE}" "${LAUNCHER}"
  File "/oname=cindermark-update.exe" "${UPDATER}"
  FileOpen $0 "$INSTDIR\${MARKER}" w
  FileWrite $0 "${PRODUCT} ${VERSION}$\r$\n"
  FileClose $0
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecPrincipal} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call WebView2Instalado
  Pop $0
  ${If} $0 != 1
    DetailPrint "O Microsoft Edge WebView2 Runtime não está instalado."
    MessageBox MB_YESNO|MB_ICONQUESTION "O ${PRODUCT} precisa do Microsoft Edge WebView2 Runtime, que não está instalado neste computador.$\r$\n$\r$\nBaixar o instalador da Microsoft agora? (O launcher também oferece a instalação quando é aberto.)" /SD IDNO IDNO sem_webview2
      ExecShell "open" "${WEBVIEW2_DOWNLOAD}"
    sem_webview2:
  ${EndIf}
SectionEnd

Section "Atalho na área de trabalho" SecAtalho
  SetShellVarContext current
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
SectionEnd

; --- Uninstaller --------------------------------------------------------------------------------

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXE}"
  ; What the launcher keeps beside its executable: a staged update ("<exe>.new", ".new.json", ".new.sig",
  ; ".new.baixando") and the previous executable ("<exe>.old").
  Delete "$INSTDIR\${EXE}.*"
  Delete "$INSTDIR\${UNINSTALLER}"
  Delete "$INSTDIR\${MARKER}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The log file and its older copies (platform/log_file.h), and the web view's profile folder, named
  ; after the executable (shell/windows/runtime_rules.h).
  Delete "$LOCALAPPDATA\Cindermark\logs\launcher.log"
  Delete "$LOCALAPPDATA\Cindermark\logs\launcher.log.*"
  RMDir "$LOCALAPPDATA\Cindermark\logs"
  RMDir "$LOCALAPPDATA\Cindermark"
  RMDir /r "$APPDATA\${EXE}"

  ; The updater knows which of the folder's files the launcher installed; it runs from a copy, so that
  ; the folder's own goes with the rest.
  InitPluginsDir
  ${If} ${FileExists} "$INSTDIR\cindermark-update.exe"
    CopyFiles /SILENT "$INSTDIR\cindermark-update.exe" "$PLUGINSDIR\cindermark-update.exe"
  ${EndIf}
  Delete "$INSTDIR\cindermark-update.exe"

  ; What is left is the game folder that the launcher filled. Its files go only when the player says so
  ; (/REMOVERJOGO on the command line, for a silent uninstallation), and then only those the launcher
  ; installed: saves, screenshots, mods and anything else of the player's stay.
  RMDir "$INSTDIR"
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    Return
  ${EndIf}
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVERJOGO" $1
  ${If} ${Errors}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Remover também os arquivos do jogo em $INSTDIR?$\r$\n$\r$\nSó saem os arquivos que o launcher instalou; jogos salvos, capturas de tela, mods e outros arquivos seus ficam." /SD IDNO IDYES remover_jogo
    Return
  ${EndIf}
  remover_jogo:
  ${IfNot} ${FileExists} "$PLUGINSDIR\cindermark-update.exe"
    StrCpy $1 "Os arquivos do jogo em $INSTDIR foram mantidos: o cindermark-update.exe, que sabe quais deles o launcher instalou, não estava na pasta."
  ${Else}
    nsExec::ExecToStack '"$PLUGINSDIR\cindermark-update.exe" --desinstalar "$INSTDIR"'
    Pop $0
    Pop $1
    ; The updater writes UTF-16 after a byte-order mark, which nsExec passes on.
    StrCpy $2 $1 1
    ${If} $2 == "${U+FEFF}"
      StrCpy $1 $1 "" 1
    ${EndIf}
    ${If} $0 == "error"
    ${OrIf} $0 == "timeout"
      StrCpy $1 "Os arquivos do jogo em $INSTDIR foram mantidos: o cindermark-update.exe não pôde ser executado."
    ${EndIf}
  ${EndIf}
  DetailPrint "$1"
  RMDir "$INSTDIR"
  MessageBox MB_OK|MB_ICONINFORMATION "$1" /SD IDOK
SectionEnd
