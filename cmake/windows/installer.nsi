; The installer of tavrin.exe, made by scripts/package-windows with
; makensis -DSTAGE=<installed tree> -DOUTFILE=<setup.exe> -DVERSION=<x.y.z>.
; A 64-bit installer, as the program it carries.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
Name "Tavrin ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Tavrin"
Icon "${STAGE}\share\tavrin\assets\tavrin.ico"
UninstallIcon "${STAGE}\share\tavrin\assets\tavrin.ico"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Tavrin"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File /r "${STAGE}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; Started without arguments, the program opens its window.
  CreateShortCut "$SMPROGRAMS\Tavrin.lnk" "$INSTDIR\bin\tavrin.exe" "" "$INSTDIR\share\tavrin\assets\tavrin.ico"
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrin" "DisplayName" "Tavrin"
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrin" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrin" "DisplayIcon" "$INSTDIR\share\tavrin\assets\tavrin.ico"
  WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrin" "UninstallString" '"$INSTDIR\uninstall.exe"'
SectionEnd

; The program's data (profiles, baselines, logs) lies in the user's own
; folder and stays; passwords stay in the Credential Manager.
Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Tavrin.lnk"
  RMDir /r "$INSTDIR\bin"
  RMDir /r "$INSTDIR\share"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavrin"
SectionEnd
