# QUIRN_STATIC_DEPS: link the packaged libraries from their static archives.
#
# Every command is a new process, and loading some thirty shared objects
# (libgit2's TLS and SSH stack, source-highlight's Boost and ICU) with their
# symbol lookups cost more than most commands' own work. The targets keep the
# names the packages use (PkgConfig::LIBGIT2, OpenSSL::Crypto, ...), so the
# package folders link them unchanged; pkg_check_modules leaves a target that
# already exists alone. fmt and toml++ have no archive on Debian but can be
# used from their headers alone; GSSAPI is loaded on first use. With no C++
# shared library left, the program links the C++ runtime statically too (see
# cmd/CMakeLists.txt).
#
# Included from the top-level list after the shared lookups, before any
# package folder.

set(_quirn_lib_dir "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")

# The archive of each name, failing the configure step when one is missing.
function(_quirn_archives out)
  set(paths)
  foreach(name IN LISTS ARGN)
    find_file(_quirn_archive_${name} NAMES "lib${name}.a" PATHS "${_quirn_lib_dir}" NO_DEFAULT_PATH)
    if(NOT _quirn_archive_${name})
      message(FATAL_ERROR "QUIRN_STATIC_DEPS: lib${name}.a not found; install its -dev package or configure with -DQUIRN_STATIC_DEPS=OFF")
    endif()
    list(APPEND paths "${_quirn_archive_${name}}")
  endforeach()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# Points an existing imported target at archives (in link order) and extra
# libraries.
function(_quirn_link_static target)
  cmake_parse_arguments(ARG "" "" "ARCHIVES;THEN" ${ARGN})
  _quirn_archives(paths ${ARG_ARCHIVES})
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${paths} ${ARG_THEN})
endfunction()

# Library targets that the package folders look up themselves are made here
# first, so theirs become no-ops.
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(SOURCE_HIGHLIGHT REQUIRED IMPORTED_TARGET source-highlight)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(QUIRN_RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)

# Header-only fmt and toml++: their shared objects would bring the shared C++
# runtime back. The fmt library file stays on the link line, unused; the
# program drops it with --as-needed.
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
set_target_properties(PkgConfig::TOMLPLUSPLUS PROPERTIES INTERFACE_COMPILE_OPTIONS ""
                      INTERFACE_LINK_LIBRARIES "" INTERFACE_LINK_OPTIONS "")

# OpenSSL first: libssh2 needs its symbols after it.
_quirn_archives(_quirn_crypto crypto)
_quirn_archives(_quirn_ssl ssl)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION "${_quirn_crypto}"
                      INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};Threads::Threads")
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION "${_quirn_ssl}")
_quirn_archives(_quirn_sqlite sqlite3)
set_target_properties(SQLite::SQLite3 PROPERTIES IMPORTED_LOCATION "${_quirn_sqlite}"
                      INTERFACE_LINK_LIBRARIES "m;${CMAKE_DL_LIBS};Threads::Threads")

_quirn_link_static(PkgConfig::UUID ARCHIVES uuid)
_quirn_link_static(PkgConfig::ZSTD ARCHIVES zstd THEN Threads::Threads)
_quirn_link_static(PkgConfig::UTF8PROC ARCHIVES utf8proc)
_quirn_link_static(PkgConfig::RE2 ARCHIVES re2 THEN Threads::Threads)
_quirn_link_static(PkgConfig::QUIRN_RE2 ARCHIVES re2 THEN Threads::Threads)
# GSSAPI has no archive; libgit2 needs it. They get forwarding
# definitions that load the library on first use (internal/lazygss), so its
# Kerberos stack is not loaded at every start.
set(_quirn_gssapi quirn_lazygss)
_quirn_link_static(PkgConfig::LIBGIT2
                   ARCHIVES git2 mbedtls mbedx509 mbedcrypto http_parser ssh2 pcre2-8 z
                   THEN "${_quirn_gssapi}" "${_quirn_crypto}" OpenSSL::Crypto rt Threads::Threads)
_quirn_link_static(PkgConfig::SOURCE_HIGHLIGHT
                   ARCHIVES source-highlight boost_regex icui18n icuuc icudata
                   THEN ${CMAKE_DL_LIBS} Threads::Threads)
