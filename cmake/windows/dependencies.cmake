# The Windows build's libraries: what scripts/build-windows-deps cross-built
# into its prefix (static OpenSSL, libssh, ICU's common library, GoogleTest)
# and the header-only libraries it copied there.
set(TAVRIN_WINDOWS_PREFIX "$ENV{TAVRIN_WINDOWS_PREFIX}" CACHE PATH
  "The folder scripts/build-windows-deps printed")
if(NOT EXISTS "${TAVRIN_WINDOWS_PREFIX}/.built-headers")
  message(FATAL_ERROR "No Windows libraries in '${TAVRIN_WINDOWS_PREFIX}': run scripts/build-windows-deps "
    "and pass the folder it prints as TAVRIN_WINDOWS_PREFIX")
endif()
set(prefix "${TAVRIN_WINDOWS_PREFIX}")
# A new prefix (new versions or recipe) in an existing build folder: what
# was found in the old one must be looked for again.
if(DEFINED CACHE{OPENSSL_INCLUDE_DIR} AND NOT OPENSSL_INCLUDE_DIR MATCHES "^${prefix}/")
  foreach(entry OPENSSL_INCLUDE_DIR LIB_EAY SSL_EAY OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
    unset(${entry} CACHE)
  endforeach()
endif()
# The toolchain searches only below its roots.
list(APPEND CMAKE_FIND_ROOT_PATH "${prefix}")

find_package(Threads REQUIRED)
set(OPENSSL_ROOT_DIR "${prefix}")
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
# What the static OpenSSL needs from the system.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 user32)
set(libssh_DIR "${prefix}/lib/cmake/libssh")
find_package(libssh CONFIG REQUIRED)
target_compile_definitions(ssh INTERFACE LIBSSH_STATIC)
# Its exported file names OpenSSL by the absolute path it was built against;
# the target found here is the same library wherever the prefix lies now.
set_property(TARGET ssh PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto Threads::Threads iphlpapi
  ws2_32)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE "${prefix}/include")
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 INTERFACE "${prefix}/include")
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE "${prefix}/include")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_include_directories(spdlog::spdlog INTERFACE "${prefix}/include")
# Wide file names: a narrow one would be read in the ANSI code page.
target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_FMT_EXTERNAL SPDLOG_WCHAR_FILENAMES)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)

add_library(ICU::data STATIC IMPORTED)
set_target_properties(ICU::data PROPERTIES IMPORTED_LOCATION "${prefix}/lib/libsicudt.a")
add_library(ICU::uc STATIC IMPORTED)
set_target_properties(ICU::uc PROPERTIES IMPORTED_LOCATION "${prefix}/lib/libsicuuc.a")
target_include_directories(ICU::uc INTERFACE "${prefix}/include")
target_compile_definitions(ICU::uc INTERFACE U_STATIC_IMPLEMENTATION)
target_link_libraries(ICU::uc INTERFACE ICU::data)
# Nothing of ICU's i18n library is used.
add_library(ICU::i18n INTERFACE IMPORTED)

if(TAVRIN_TESTS)
  set(GTest_DIR "${prefix}/lib/cmake/GTest")
  find_package(GTest CONFIG REQUIRED)
endif()
