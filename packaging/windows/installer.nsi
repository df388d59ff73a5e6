; VarnikCRM-Setup.exe: installs Varnik CRM for the current user, without administrator rights,
; under %LOCALAPPDATA%\Programs\VarnikCRM. The data folder (%LOCALAPPDATA%\VarnikCRM) is never
; touched: installing again over an older version keeps it (the program brings its database up
; to date at its next start), and uninstalling leaves it where it is and says so.
;
; Built by CMake (the installer target) with:
;   makensis -DVERSION=1.0.0 -DBUILD_DIR=<build-windows> -DSOURCE_DIR=<clone>
;            -DICON=<varnik-crm.ico> -DCURL_DLL=<libcurl.dll> -DOUT=<VarnikCRM-Setup.exe>
;            installer.nsi

; A 64-bit installer for the 64-bit programs (and Wine without its 32-bit part runs it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define APP "Varnik CRM"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VarnikCRM"
!define UNINSTALLER "Avinstaller Varnik CRM.exe"

Name "${APP}"
OutFile "${OUT}"
InstallDir "$LOCALAPPDATA\Programs\VarnikCRM"
BrandingText "${APP} ${VERSION}"

!include "MUI2.nsh"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "Dette installerer ${APP} ${VERSION} for deg på denne maskinen. Du trenger ikke være administrator.$\r$\n$\r$\nEr ${APP} installert fra før, blir programmet oppdatert. Kundene, tilbudene og filene dine blir liggende som de er.$\r$\n$\r$\nLukk ${APP} før du går videre."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\varnik-crm.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP} nå"
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${APP} fjernes fra denne maskinen. Dataene dine (kundene, tilbudene, filene og sikkerhetskopiene) blir liggende i $LOCALAPPDATA\VarnikCRM, så du har dem om du installerer programmet igjen."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "${APP} er fjernet"
!define MUI_FINISHPAGE_TEXT "Programmet er fjernet. Dataene dine ligger fortsatt i$\r$\n$LOCALAPPDATA\VarnikCRM$\r$\n$\r$\nTrenger du dem ikke lenger, kan du slette mappen selv."
!insertmacro MUI_UNPAGE_FINISH

!insertmacro MUI_LANGUAGE "Norwegian"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_NORWEGIAN} "ProductName" "${APP}"
VIAddVersionKey /LANG=${LANG_NORWEGIAN} "FileDescription" "Installasjon av ${APP}"
VIAddVersionKey /LANG=${LANG_NORWEGIAN} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_NORWEGIAN} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_NORWEGIAN} "LegalCopyright" "Varnik"

Section "${APP}"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; An upgrade replaces the pages and static files whole, so none of an older version's stay.
  RMDir /r "$INSTDIR\templates"
  RMDir /r "$INSTDIR\static"
  File "${BUILD_DIR}/varnik-crm.exe"
  File "${BUILD_DIR}/varnik-crm-server.exe"
  File "${BUILD_DIR}/WebView2Loader.dll"
  File "${CURL_DLL}"
  File /oname=varnik-crm.ico "${ICON}"
  ; Each folder's contents by a wildcard: "File /r <folder>" would take every folder of that
  ; name anywhere below the source folder.
  SetOutPath "$INSTDIR\templates"
  File /r "${SOURCE_DIR}/templates/*"
  SetOutPath "$INSTDIR\static"
  File /r "${SOURCE_DIR}/static/*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\varnik-crm.exe" "" "$INSTDIR\varnik-crm.ico" 0
  CreateShortcut "$DESKTOP\${APP}.lnk" "$INSTDIR\varnik-crm.exe" "" "$INSTDIR\varnik-crm.ico" 0

  ; The entry in Windows' list of programs, for this user only.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Varnik"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\varnik-crm.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP}.lnk"
  Delete "$DESKTOP\${APP}.lnk"
  Delete "$INSTDIR\varnik-crm.exe"
  Delete "$INSTDIR\varnik-crm-server.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\libcurl.dll"
  Delete "$INSTDIR\varnik-crm.ico"
  RMDir /r "$INSTDIR\templates"
  RMDir /r "$INSTDIR\static"
  Delete "$INSTDIR\${UNINSTALLER}"
  ; Only an empty folder goes: anything the user put there stays.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DetailPrint "Dataene dine er beholdt i $LOCALAPPDATA\VarnikCRM."
SectionEnd
