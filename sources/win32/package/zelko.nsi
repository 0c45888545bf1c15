; The Windows installer: zelko-<version>-setup.exe, made by Debian's makensis (the `installer`
; target of sources/win32/package/CMakeLists.txt, which passes the defines below).
;
;   VERSION   the program's version (project() in the top CMakeLists.txt)
;   STAGE     the folder `cmake --install` filled: zelko.exe and data\
;   OUTFILE   where the installer is written
;
; Per user: no administrator rights, the program under %LOCALAPPDATA%\Programs\Zelko, a
; start-menu entry, start at sign-in, and an uninstaller listed under the user's installed
; programs. Command line:
;   /S        silent (the update flow starts the downloaded installer with its feed's
;             arguments, normally "/S /RUN")
;   /RUN      start the program once it is installed (the program closed itself for the update)
;   /D=PATH   another folder (the last argument, unquoted)

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define PRODUCT "Zelko"
!define EXE "zelko.exe"
; The start-at-login value the program itself writes and reads (SetStartAtLogin in
; sources/win32/os_access_win32/os_access_win32.cpp): same key, name and quoted path, so the tray
; menu's switch shows and turns off what the installer set.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Zelko"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zelko"
; How long an installer waits for the program it replaces to close (the update flow closes it
; right after starting the installer): 60 tries, a quarter of a second apart.
!define WAIT_TRIES 60

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An update goes where the first install went, /D= included.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey "LegalCopyright" "Zelko maintainers"

!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Waits until the program's file can be written, that is until a running copy has closed. One
; that stays open (the user's, during a manual install) is moved aside: Windows lets the file of
; a running program be renamed, not replaced; the next install or the uninstaller removes it.
!macro WAIT_FOR_PROGRAM prefix
Function ${prefix}WaitForProgram
  Delete "$INSTDIR\${EXE}.old"
  ${IfNot} ${FileExists} "$INSTDIR\${EXE}"
    Return
  ${EndIf}
  StrCpy $R0 0
  ${Do}
    ClearErrors
    FileOpen $R1 "$INSTDIR\${EXE}" a
    ${IfNot} ${Errors}
      FileClose $R1
      Return
    ${EndIf}
    IntOp $R0 $R0 + 1
    ${If} $R0 >= ${WAIT_TRIES}
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
  DetailPrint "${PRODUCT} is still running: its old file is moved aside"
  Rename "$INSTDIR\${EXE}" "$INSTDIR\${EXE}.old"
FunctionEnd
!macroend
!insertmacro WAIT_FOR_PROGRAM ""
!insertmacro WAIT_FOR_PROGRAM "un."

Section "Install"
  SetShellVarContext current
  ; An update keeps the user's choice about start at sign-in: only a first install sets it.
  ClearErrors
  ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} ${Errors}
    StrCpy $R3 "first"
  ${Else}
    StrCpy $R3 "update"
  ${EndIf}

  Call WaitForProgram
  SetOverwrite on
  SetOutPath "$INSTDIR"
  File "${STAGE}\${EXE}"
  ; The deployment files the program reads beside itself (TLS material, update feed); the
  ; folder is replaced whole, so files a newer version dropped do not linger.
  RMDir /r "$INSTDIR\data"
  SetOutPath "$INSTDIR\data"
  File /r "${STAGE}\data\*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

  ClearErrors
  ReadRegStr $R4 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $R3 == "first"
  ${OrIfNot} ${Errors}
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE}"'
  ${EndIf}

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Zelko maintainers"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ${GetParameters} $R5
  ClearErrors
  ${GetOptions} $R5 "/RUN" $R6
  ${IfNot} ${Errors}
    Exec '"$INSTDIR\${EXE}"'
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.WaitForProgram
  ; The start-at-login value goes only when it names this copy of the program.
  ReadRegStr $R0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $R0 == '"$INSTDIR\${EXE}"'
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\${EXE}.old"
  ; The log the program writes beside itself.
  Delete "$INSTDIR\log.txt"
  Delete "$INSTDIR\log.1.txt"
  RMDir /r "$INSTDIR\data"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: the folder may have been one the user chose (/D) and keeps other files.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
