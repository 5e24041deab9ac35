# What the window's module needs at run time, all in bin beside the program
# as Qt's windeployqt lays it out: Qt looks for plugins in the program's
# folder and, since its DLLs lie there too, for translations in
# bin/translations, without a qt.conf.
set(qt "${TAVRIN_WINDOWS_QT_PREFIX}")
install(FILES "${qt}/bin/Qt6Core.dll" "${qt}/bin/Qt6Gui.dll" "${qt}/bin/Qt6Widgets.dll"
  DESTINATION bin)
install(FILES "${qt}/plugins/platforms/qwindows.dll" DESTINATION bin/platforms)
install(FILES "${qt}/plugins/styles/qwindowsvistastyle.dll" DESTINATION bin/styles)
install(FILES "${qt}/plugins/imageformats/qico.dll" DESTINATION bin/imageformats)
install(FILES "${qt}/translations/qtbase_de.qm" DESTINATION bin/translations)

# The compiler's C++ runtime, which Qt and the module share.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "The compiler does not know where ${dll} lies")
  endif()
  install(FILES "${found}" DESTINATION bin)
endforeach()
