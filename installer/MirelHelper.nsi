; MirelHelperSetup.exe: the per-user setup program of Mirel Helper, and the uninstaller it writes.
;
; Built by installer/CMakeLists.txt, which passes:
;   VERSION      the helper's version, e.g. 0.8.0
;   HELPER_EXE   the built MirelHelper.exe
;   ICON         the helper's icon (.ico)
;   WIZARD_BITMAP  the picture beside the welcome and finish pages (assets/make_icon.py draws it)
;   OUTFILE      where the setup program goes
;   PUBLISHER    the publisher shown in the list of installed apps
;   TRAY_CLASS   the class name of the helper's tray window (tray/win_tray.h)
;   SITE_HOST    the site's host name, whose roster page the finish page offers to open
; and, in a signed build (scripts/sign-windows.sh):
;   SIGNER       the build's signing command, `SIGNER NAME FILE`: signs the uninstaller and the
;                setup as they are written (or attaches their detached signatures)
;   PLUGIN_DIR   signed copies of the NSIS plugins that setup and uninstaller unpack
;
; Everything lives under the signed-in user's profile and HKEY_CURRENT_USER; setup never asks
; for administrator rights.
;
; Command line of the setup program:  [/S] [/NOSTART] [/NOSIGNIN] [/D=folder]
;   /S        silent: no window, no question; errors go to the standard error stream, if there
;             is one, and to the exit status
;   /NOSTART  do not start the helper at the end
;   /NOSIGNIN do not start the helper at sign-in (the finish page's box starts unticked)
;   /D=folder install there instead of %LOCALAPPDATA%\Programs\Mirel Helper (must come last)
; Command line of the uninstaller:    [/S]
; Options are case-insensitive.
; Exit status of setup: 0 done, 1 cancelled by the user, 2 refused (unknown option, or a running
; helper that did not close); a refusal changes nothing. The uninstaller, as every NSIS
; uninstaller, hands over to a copy of itself in the temporary folder and ends at once; that
; copy refuses in the same cases, with a message box even when silent.
;
; Start at sign-in: the helper's own entry, the value "Mirel Helper" under HKCU's Run key
; holding the quoted path of the executable (winplat/sign_in.h), which the installed helper's
; menu shows as ticked. A first install turns it on; an upgrade keeps what the player chose, and
; an entry that names another copy of the helper (the bare MirelHelper-<version>.exe run from
; Downloads) counts as on and is taken over by the installed copy. /NOSIGNIN, or unticking the
; box, turns it off: an entry that names any copy of the helper goes.

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestSupportedOS all
ManifestDPIAware true
SetCompressor /SOLID lzma
; No file times in the setup, so that a build gives the same bytes whenever it is made.
SetDateSave off

!ifdef SIGNER
  ; The uninstaller is signed before it goes into the setup, and the setup once it is written.
  !uninstfinalize '"${SIGNER}" Uninstall.exe "%1"' = 0
  !finalize '"${SIGNER}" MirelHelperSetup.exe "%1"' = 0
!endif
!ifdef PLUGIN_DIR
  ; Before any plugin is used: a plugin found here is packed instead of NSIS's unsigned one.
  !addplugindir /amd64-unicode "${PLUGIN_DIR}"
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include WinMessages.nsh
!include MUI2.nsh

!define PRODUCT "Mirel Helper"
!define EXE_NAME "MirelHelper.exe"
!define UNINSTALLER "Uninstall.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_PARENT "Software\Microsoft\Windows\CurrentVersion\Uninstall"
!define UNINSTALL_KEY "${UNINSTALL_PARENT}\MirelHelper"
; What the helper itself writes: its sign-in entry and its link scheme.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Mirel Helper"
!define LINK_KEY "Software\Classes\mirelhelper"
!define LINK_COMMAND_KEY "${LINK_KEY}\shell\open\command"
; Its parent, which Windows always has but a fresh Wine prefix may lack.
!define CLASSES_KEY "Software\Classes"
; How long a running helper gets to take the request to close (WM_CLOSE); it normally needs
; well under a second. The request carries the moment when setup stops waiting (wParam
; CLOSE_MARK, lParam that GetTickCount() value), and the helper ignores it when it finds it
; later: one that hung meanwhile and wakes after setup gave up goes on running, since setup then
; tells the player that nothing was changed (tray/win_tray.h, kTimedCloseMark; earlier helpers
; do not know the mark and close whenever they get the request). CLOSE_GRACE_MS is the time it
; then has to end.
!define CLOSE_WAIT_MS 10000
!define CLOSE_GRACE_MS 5000
!define /math CLOSE_GIVE_UP_MS ${CLOSE_WAIT_MS} + ${CLOSE_GRACE_MS}
!define CLOSE_MARK 0x4D48
!define SYNCHRONIZE 0x00100000
!define WAIT_OBJECT_0 0
!define MOVEFILE_DELAY_UNTIL_REBOOT 4
; The flag with which setup starts the installed helper: it then shows a balloon that says where
; its icon is (app/startup.h, kInstalledFlag).
!define INSTALLED_FLAG "--installed"
!define ROSTER_URL "https://${SITE_HOST}/invokers/?sync=helper#roster"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the earlier version went.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails hide
ShowUninstDetails hide

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "© ${PUBLISHER}"
VIAddVersionKey /LANG=1033 "OriginalFilename" "MirelHelperSetup.exe"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${WIZARD_BITMAP}"
Var Intro        ; the welcome page's words on what this setup installs or replaces, .onInit
Var SignIn       ; 1: start the helper at sign-in (the finish page's first box)
Var OpenSite     ; 1: open the roster page at the end (the finish page's second box)
!define MUI_WELCOMEPAGE_TEXT "${PRODUCT} hands your Invokers: Titan Legacy roster from the game's files to the Vantoria roster page, which cannot read files on your PC itself.$\r$\n$\r$\n$Intro$\r$\n$\r$\n$_CLICK"
!define MUI_FINISHPAGE_TITLE "${PRODUCT} is installed"
; Four lines at most: the page keeps no more room above its two boxes.
!define MUI_FINISHPAGE_TEXT "${PRODUCT} runs by the clock, in the notification area. On Windows 11 its icon may sit under ^: drag it onto the taskbar to keep it in sight. To remove it, uninstall it in Settings, Apps."
!define MUI_FINISHPAGE_NOREBOOTSUPPORT
; Both boxes only record the choice (FinishPageLeave); .onInstSuccess acts on it, for a silent
; run too. MUI calls a box's function only when it is ticked, so those do nothing.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} when I sign in"
!define MUI_FINISHPAGE_RUN_FUNCTION FinishPageNothing
!define MUI_FINISHPAGE_SHOWREADME
!define MUI_FINISHPAGE_SHOWREADME_TEXT "Open Vantoria"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION FinishPageNothing
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
; These two belong to the page inserted next.
!define MUI_PAGE_CUSTOMFUNCTION_SHOW FinishPageShow
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE FinishPageLeave
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var NoStart      ; 1 when /NOSTART was given
Var NoSignIn     ; 1 when /NOSIGNIN was given
Var Silent       ; 1 when /S was given, in any case
Var BadOption    ; the first word of the command line that is not an option of ours

; ---- Shared by the setup program and the uninstaller ------------------------------------------

!macro SHARED_FUNCTIONS UN

; Reads the command line into $NoStart, $Silent and $BadOption. Options are blank-separated
; words, compared without regard to case; "/D=" and the uninstaller's internal "_?=" take the
; rest of the line. NSIS itself acts only on "/S", "/NCRC" and "/D=" in capitals (and takes
; "/D=..." off the line): for other spellings the caller sets the silent mode from $Silent, and
; setup takes the folder here. "/ncrc" is accepted, though the check it would skip has been made.
; A word that is no option (a typo such as "/silent") is reported instead of installing in a way
; the caller did not ask for.
Function ${UN}ReadOptions
  StrCpy $NoStart 0
  StrCpy $NoSignIn 0
  StrCpy $Silent 0
  StrCpy $BadOption ""
  ${GetParameters} $R0
  ${Do}
    ; Skip blanks.
    ${Do}
      StrCpy $R1 $R0 1
      ${If} $R1 != " "
      ${AndIf} $R1 != "$\t"
        ${ExitDo}
      ${EndIf}
      StrCpy $R0 $R0 "" 1
    ${Loop}
    ${If} $R0 == ""
      ${ExitDo}
    ${EndIf}
    StrCpy $R1 $R0 3
    ${If} $R1 == "/D="
    !if "${UN}" == ""
      StrCpy $INSTDIR $R0 "" 3
    !endif
      ${ExitDo}
    ${ElseIf} $R1 == "_?="
      ${ExitDo}
    ${EndIf}
    ; One word: up to the next blank or the end.
    StrCpy $R2 0
    ${Do}
      StrCpy $R1 $R0 1 $R2
      ${If} $R1 == ""
      ${OrIf} $R1 == " "
      ${OrIf} $R1 == "$\t"
        ${ExitDo}
      ${EndIf}
      IntOp $R2 $R2 + 1
    ${Loop}
    StrCpy $R3 $R0 $R2
    StrCpy $R0 $R0 "" $R2
    ${If} $R3 == "/S"
      StrCpy $Silent 1
    ${ElseIf} $R3 == "/NCRC"
    !if "${UN}" == ""
    ${ElseIf} $R3 == "/NOSTART"
      StrCpy $NoStart 1
    ${ElseIf} $R3 == "/NOSIGNIN"
      StrCpy $NoSignIn 1
    !endif
    ${Else}
      StrCpy $BadOption $R3
      ${ExitDo}
    ${EndIf}
  ${Loop}
FunctionEnd

; Shows the error text in $R9. Setup: a message box unless silent, and a line on the standard
; error stream when there is one (a silent run started from a console or a script), beside exit
; status 2. The uninstaller always shows the box, silent or not: it runs as a copy of itself in
; the temporary folder, which its caller neither waits for nor hears from, so the box is the
; only way the error can reach anyone.
Function ${UN}ReportError
  System::Call 'kernel32::GetStdHandle(i -12) p .r9'
  ${If} $9 P<> 0
  ${AndIf} $9 P<> -1
    FileWrite $9 "${PRODUCT}: $R9$\r$\n"
  ${EndIf}
  !if "${UN}" == ""
    MessageBox MB_OK|MB_ICONSTOP "$R9" /SD IDOK
  !else
    MessageBox MB_OK|MB_ICONSTOP "$R9"
  !endif
FunctionEnd

; Ends every running copy of the helper, the way its own window expects: WM_CLOSE to its tray
; window, after which the process ends with status 0. Waits up to CLOSE_WAIT_MS (and the grace
; to end) for each process to end, not merely for its window to go, so that its executable is
; no longer in use. Sets $R8 to "" when none is left running, otherwise to an error text.
Function ${UN}CloseRunningHelper
  StrCpy $R8 ""
  StrCpy $R7 0  ; copies handled; a handful at most, since only one copy can serve
  ${Do}
    FindWindow $0 "${TRAY_CLASS}" ""
    ${If} $0 = 0
      ${ExitDo}
    ${EndIf}
    ${If} $R7 >= 4
      StrCpy $R8 "${PRODUCT} is still running and did not close. Quit it from its icon's menu by the clock, or end MirelHelper.exe in Task Manager (Ctrl+Shift+Esc), then run this again."
      ${ExitDo}
    ${EndIf}
    IntOp $R7 $R7 + 1
    DetailPrint "Closing the running ${PRODUCT}"
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1) i'
    System::Call 'kernel32::OpenProcess(i ${SYNCHRONIZE}, i 0, i r1) p .r2'
    ; Posted, not sent: a helper whose window hangs must not hold setup beyond the one bound.
    ; lParam: when setup stops waiting; a helper that finds the request later ignores it.
    System::Call 'kernel32::GetTickCount() i .r5'
    IntOp $5 $5 + ${CLOSE_WAIT_MS}
    System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p ${CLOSE_MARK}, p r5) i'
    ${If} $2 P<> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i ${CLOSE_GIVE_UP_MS}) i .r3'
      System::Call 'kernel32::CloseHandle(p r2)'
      ${If} $3 <> ${WAIT_OBJECT_0}
        StrCpy $R8 "${PRODUCT} is still running and did not close. Quit it from its icon's menu by the clock, or end MirelHelper.exe in Task Manager (Ctrl+Shift+Esc), then run this again."
        ${ExitDo}
      ${EndIf}
    ${Else}
      ; The process cannot be opened: wait for its window to go instead.
      StrCpy $3 0
      ${Do}
        System::Call 'user32::IsWindow(p r0) i .r4'
        ${If} $4 = 0
          ${ExitDo}
        ${EndIf}
        ${If} $3 >= ${CLOSE_GIVE_UP_MS}
          StrCpy $R8 "${PRODUCT} is still running and did not close. Quit it from its icon's menu by the clock, or end MirelHelper.exe in Task Manager (Ctrl+Shift+Esc), then run this again."
          ${ExitDo}
        ${EndIf}
        Sleep 100
        IntOp $3 $3 + 100
      ${Loop}
      ${If} $R8 != ""
        ${ExitDo}
      ${EndIf}
    ${EndIf}
  ${Loop}
FunctionEnd

!macroend

!insertmacro SHARED_FUNCTIONS ""
!insertmacro SHARED_FUNCTIONS "un."

; ---- Setup ------------------------------------------------------------------------------------

; Sets $R1 to 1 when the sign-in entry's data in $R0 names a copy of the helper: an executable,
; quoted or not, whose file name begins with "MirelHelper" (MirelHelper.exe as installed,
; MirelHelper-<version>.exe as downloaded, and the "(1)" a browser adds), otherwise to 0.
Function IsHelperEntry
  StrCpy $R1 0
  StrCpy $R2 $R0 1
  ${If} $R2 == '"'
    ; The path up to the closing quote.
    StrCpy $R2 $R0 "" 1
    StrCpy $R3 0
    ${Do}
      StrCpy $R4 $R2 1 $R3
      ${If} $R4 == ""
      ${OrIf} $R4 == '"'
        ${ExitDo}
      ${EndIf}
      IntOp $R3 $R3 + 1
    ${Loop}
    StrCpy $R2 $R2 $R3
  ${Else}
    StrCpy $R2 $R0
  ${EndIf}
  ${GetFileName} $R2 $R3
  StrCpy $R4 $R3 11
  StrCpy $R5 $R3 "" -4
  ${If} $R4 == "MirelHelper"   ; LogicLib's == ignores letter case, as Windows does in paths
  ${AndIf} $R5 == ".exe"
    StrCpy $R1 1
  ${EndIf}
FunctionEnd

; Writes the sign-in entry for the installed copy when $SignIn is 1 (over one that names another
; copy); removes an entry that names any copy of the helper when it is 0. An entry of some other
; program under that name stays.
Function ApplySignIn
  ${If} $SignIn = 1
    WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${EXE_NAME}"'
  ${Else}
    ClearErrors
    ReadRegStr $R0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${IfNot} ${Errors}
      Call IsHelperEntry
      ${If} $R1 = 1
        DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

Function FinishPageShow
  ${NSD_SetState} $mui.FinishPage.Run $SignIn
FunctionEnd

Function FinishPageLeave
  ${NSD_GetState} $mui.FinishPage.Run $SignIn
  ${NSD_GetState} $mui.FinishPage.ShowReadme $OpenSite
FunctionEnd

Function FinishPageNothing
FunctionEnd

Function .onInit
  SetShellVarContext current
  Call ReadOptions
  ${If} $Silent = 1
    SetSilent silent
  ${EndIf}
  ${If} $BadOption != ""
    StrCpy $R9 "Unknown option: $BadOption$\r$\nUsage: MirelHelperSetup.exe [/S] [/NOSTART] [/NOSIGNIN] [/D=folder]$\r$\nNothing was installed."
    Call ReportError
    SetErrorLevel 2
    Quit
  ${EndIf}

  ; What is installed now, if anything: the entry of an earlier setup, with its executable still
  ; in place.
  ReadRegStr $R6 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $R7 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R6 != ""
  ${AndIfNot} ${FileExists} "$R7\${EXE_NAME}"
    StrCpy $R6 ""
  ${EndIf}
  ${If} $R6 == ""
    StrCpy $Intro "Setup will install ${PRODUCT} ${VERSION} for you alone, in$\r$\n$INSTDIR"
  ${ElseIf} $R6 == "${VERSION}"
    StrCpy $Intro "Setup will install ${PRODUCT} ${VERSION} again, over the copy installed in$\r$\n$R7"
  ${Else}
    StrCpy $Intro "Setup will replace ${PRODUCT} $R6, installed in$\r$\n$R7$\r$\nwith version ${VERSION}."
  ${EndIf}
  StrCpy $Intro "$Intro$\r$\n$\r$\nIf ${PRODUCT} is running, Setup closes it and starts the new version when it is done."

  ; Start at sign-in: on for a first install; as it was for an upgrade, an entry that names any
  ; copy of the helper counting as on.
  StrCpy $SignIn 1
  StrCpy $OpenSite 0
  ${If} $R6 != ""
    ClearErrors
    ReadRegStr $R0 HKCU "${RUN_KEY}" "${RUN_VALUE}"
    ${If} ${Errors}
      StrCpy $SignIn 0
    ${Else}
      Call IsHelperEntry
      StrCpy $SignIn $R1
    ${EndIf}
  ${EndIf}
  ${If} $NoSignIn = 1
    StrCpy $SignIn 0
  ${EndIf}
FunctionEnd

; After the last page (or at the end of a silent run), so that the helper's menu, which reads
; the sign-in entry when the helper starts, shows the choice made on the finish page: the entry,
; then the installed helper, then the roster page, which the helper is about to serve.
Function .onInstSuccess
  Call ApplySignIn
  ; Started as the user who runs setup (setup is never elevated), so that the link registration
  ; it writes at its start names the installed executable.
  ${If} $NoStart = 0
    Exec '"$INSTDIR\${EXE_NAME}" ${INSTALLED_FLAG}'
  ${EndIf}
  ${If} $OpenSite = 1
    ExecShell "open" "${ROSTER_URL}"
  ${EndIf}
FunctionEnd

Section "Install"
  SetShellVarContext current

  ; A running copy holds the executable open: it must end before anything is written.
  Call CloseRunningHelper
  ${If} $R8 != ""
    StrCpy $R9 "$R8$\r$\nNothing was changed."
    Call ReportError
    SetErrorLevel 2
    Abort
  ${EndIf}

  ; Another process may still run the executable without a tray window (a second copy that
  ; shows its "already running" box, say): then it cannot be replaced, and setup stops here.
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    ClearErrors
    FileOpen $R1 "$INSTDIR\${EXE_NAME}" a
    ${If} ${Errors}
      StrCpy $R9 "$INSTDIR\${EXE_NAME} is in use by another program: close it, then run this again.$\r$\nNothing was changed."
      Call ReportError
      SetErrorLevel 2
      Abort
    ${EndIf}
    FileClose $R1
  ${EndIf}

  ; Note the parents that setup creates, so that the uninstaller removes exactly those again.
  ; On an upgrade they exist already, and the notes of the first install stay.
  ClearErrors
  EnumRegKey $R2 HKCU "${UNINSTALL_PARENT}" 0
  ${If} ${Errors}
    ; No such key (an empty one reads as no error): the first value written creates it.
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "CreatedUninstallKey" 1
  ${EndIf}
  ${GetParent} "$INSTDIR" $R1
  ${IfNot} ${FileExists} "$R1\*.*"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "CreatedParentFolder" "$R1"
  ${EndIf}
  ; The helper that setup starts registers its link under this key, creating it when missing.
  ClearErrors
  EnumRegKey $R2 HKCU "${CLASSES_KEY}" 0
  ${If} ${Errors}
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "CreatedClassesKey" 1
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  AllowSkipFiles off
  File "/oname=${EXE_NAME}" "${HELPER_EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0 \
    SW_SHOWNORMAL "" "Import your roster from the game into the site"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  ${GetSize} "$INSTDIR" "/S=0K /G=0" $R3 $R4 $R5
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $R3
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; ---- Uninstaller ------------------------------------------------------------------------------

; NSIS runs the uninstaller from a copy, %TEMP%\~nsu<N>.tmp\Un.exe, which cannot delete itself,
; and asks Windows to delete that folder and the copy at the next start, in that order; where the
; request is granted (under Wine, or for an administrator) the folder, not yet empty, stays.
; Asked again in the order that works: the copy, then its folder. Nothing when this runs in place
; (_?=), where $EXEDIR is the installation folder.
Function un.DeleteCopyAtRestart
  ${GetParent} "$EXEDIR" $R6
  ${GetFileName} "$EXEDIR" $R7
  StrCpy $R7 $R7 4
  ${If} $R6 == $TEMP
  ${AndIf} $R7 == "~nsu"
    System::Call 'kernel32::MoveFileExW(w "$EXEPATH", p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT}) i'
    System::Call 'kernel32::MoveFileExW(w "$EXEDIR", p 0, i ${MOVEFILE_DELAY_UNTIL_REBOOT}) i'
  ${EndIf}
FunctionEnd

; Deletes the key $R5 under HKEY_CURRENT_USER when it has neither subkeys nor values.
; (DeleteRegKey /ifempty looks at subkeys only.)
Function un.DeleteKeyIfEmpty
  ClearErrors
  EnumRegKey $R6 HKCU "$R5" 0
  ${If} ${Errors}     ; no such key
  ${OrIf} $R6 != ""   ; a subkey
    Return
  ${EndIf}
  ClearErrors
  EnumRegValue $R6 HKCU "$R5" 0
  ${IfNot} ${Errors}  ; a value, the default one included
    Return
  ${EndIf}
  DeleteRegKey /ifempty HKCU "$R5"
FunctionEnd

Function un.onInit
  SetShellVarContext current
  Call un.ReadOptions
  ${If} $Silent = 1
    SetSilent silent
  ${EndIf}
  ${If} $BadOption != ""
    StrCpy $R9 "Unknown option: $BadOption$\r$\nUsage: ${UNINSTALLER} [/S]$\r$\nNothing was removed."
    Call un.ReportError
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

; Removes what setup and the installed helper wrote, and nothing else: entries that name
; another copy of the helper, files the player put into the folder, and the game's own files
; stay.
Section "Uninstall"
  SetShellVarContext current

  Call un.CloseRunningHelper
  ${If} $R8 != ""
    StrCpy $R9 "$R8$\r$\nNothing was removed."
    Call un.ReportError
    SetErrorLevel 2
    Abort
  ${EndIf}

  StrCpy $R0 '"$INSTDIR\${EXE_NAME}"'  ; how the helper quotes its own path
  StrLen $R1 $R0

  ; The sign-in entry holds exactly the quoted path (compared without regard to case, as
  ; Windows compares paths).
  ReadRegStr $R2 HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${If} $R2 == $R0
    DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ${EndIf}

  ; The link command is the quoted path followed by its arguments.
  ReadRegStr $R2 HKCU "${LINK_COMMAND_KEY}" ""
  StrCpy $R3 $R2 $R1
  StrCpy $R4 $R2 1 $R1
  ${If} $R3 == $R0
  ${AndIf} $R4 == " "
  ${OrIf} $R2 == $R0
    DeleteRegKey HKCU "${LINK_KEY}"
  ${EndIf}

  Delete "${SHORTCUT}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"  ; only when empty: what the player put there stays
  ${If} ${FileExists} "$INSTDIR\${EXE_NAME}"
    StrCpy $R9 "$INSTDIR\${EXE_NAME} could not be removed; the uninstall entry stays so that you can try again."
    Call un.ReportError
    SetErrorLevel 2
    Abort
  ${EndIf}

  ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "CreatedParentFolder"
  ${If} $R2 != ""
    RMDir "$R2"  ; only when empty
  ${EndIf}
  ReadRegDWORD $R3 HKCU "${UNINSTALL_KEY}" "CreatedClassesKey"
  ${If} $R3 = 1
    StrCpy $R5 "${CLASSES_KEY}"
    Call un.DeleteKeyIfEmpty
  ${EndIf}
  Call un.DeleteCopyAtRestart
  ; The entry goes last: a script that waits for the uninstaller's end waits for it to go.
  ReadRegDWORD $R3 HKCU "${UNINSTALL_KEY}" "CreatedUninstallKey"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${If} $R3 = 1
    DeleteRegKey /ifempty HKCU "${UNINSTALL_PARENT}"
  ${EndIf}
SectionEnd
