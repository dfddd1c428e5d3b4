; The Windows installer of the client. Built by the build's target
; "windows_installer" (packaging/windows/CMakeLists.txt):
;   makensis -DSTAGE=<staged program folder> -DOUTFILE=<setup.exe>
;            -DVERSION=<a.b.c.d> [-DWIN64] marevo.nsi
; STAGE holds the program folder as it is installed: the client, mvupdate,
; skin.sk and the folders language, config, openvpn and route.
; Silent: setup.exe /S [/D=<folder>], uninstall.exe /S.
!ifdef WIN64
  ; A 64-bit installer for the 64-bit program: it writes the 64-bit views of
  ; the file system and registry, and runs where only 64-bit programs run.
  Target amd64-unicode
!else
  Unicode true
!endif
SetCompressor /SOLID lzma
; The client runs elevated (its manifest asks for it): so does its set-up.
RequestExecutionLevel admin

!include "MUI2.nsh"

!ifndef STAGE
  !error "STAGE (the staged program folder) is not defined"
!endif
!ifndef OUTFILE
  !define OUTFILE "marevo-setup.exe"
!endif
!ifndef VERSION
  !define VERSION "0.0.0.0"
!endif

!define PRODUCT "marevo"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
!ifdef WIN64
  InstallDir "$PROGRAMFILES64\${PRODUCT}"
!else
  InstallDir "$PROGRAMFILES\${PRODUCT}"
!endif
VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "LegalCopyright" "marevo"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\marevo.exe"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The program's own three languages; the first is the default.
!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "TradChinese"
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  !ifdef WIN64
    SetRegView 64
  !endif
FunctionEnd

Function un.onInit
  !ifdef WIN64
    SetRegView 64
  !endif
FunctionEnd

Section "Install"
  SetOutPath "$INSTDIR"
  File "${STAGE}\marevo.exe"
  File "${STAGE}\mvupdate.exe"
  File "${STAGE}\skin.sk"
  SetOutPath "$INSTDIR\language"
  File /r "${STAGE}\language\*"
  SetOutPath "$INSTDIR\config"
  File /r "${STAGE}\config\*"
  SetOutPath "$INSTDIR\openvpn"
  File /r "${STAGE}\openvpn\*"
  SetOutPath "$INSTDIR\route"
  File /r "${STAGE}\route\*"

  ; The client starts in its program folder.
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; For every user: the program runs elevated for whoever starts it.
  SetShellVarContext all
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\marevo.exe" "" "$INSTDIR\marevo.exe" 0
  CreateShortCut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\marevo.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; The program's folders are its own (their names are fixed by it) and
  ; hold what it wrote there too: settings, saved log-in, logs, generated
  ; configurations. In the program folder itself only the files it is known
  ; to have are removed, so a folder chosen by hand loses nothing else.
  RMDir /r "$INSTDIR\language"
  RMDir /r "$INSTDIR\config"
  RMDir /r "$INSTDIR\openvpn"
  RMDir /r "$INSTDIR\route"
  Delete "$INSTDIR\marevo.exe"
  Delete "$INSTDIR\mvupdate.exe"
  Delete "$INSTDIR\skin.sk"
  Delete "$INSTDIR\err.log"
  Delete "$INSTDIR\mvupdate.log"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  SetShellVarContext all
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
