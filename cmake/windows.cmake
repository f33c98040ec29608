# The Windows build (cross-built with cmake/mingw-w64.cmake; scripts/test --windows): where the Linux
# build takes Debian's packages, this one takes the libraries that scripts/setup --windows cross-built
# from Debian's source packages, Windows' own system libraries, and the header-only libraries from a
# folder that holds nothing else.
#
# What the Windows platform layer has not ported yet stays out of this build, each with its reason
# (the tables at the end): a target left out takes every target that needs it along, and a test
# program left out is not registered with CTest. Nothing here stands in for a missing facility.
if(NOT ZUNT_WIN_DEPS OR NOT EXISTS "${ZUNT_WIN_DEPS}/done")
  message(FATAL_ERROR "The Windows build needs -DZUNT_WIN_DEPS=<the folder that scripts/setup --windows prints>")
endif()

# Windows 10 and later; no min and max macros from windows.h over std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)
# Asio's and GoogleTest's objects exceed the 32,768 sections of the plain COFF format.
add_compile_options(-Wa,-mbig-obj)
# The programs carry the C++ runtime, winpthreads and zlib inside: no DLL to ship or to find under Wine.
add_link_options(-static)

find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
# libcurl, static, with Schannel (crypt32, bcrypt) and zlib.
add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES IMPORTED_LOCATION ${ZUNT_WIN_DEPS}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${ZUNT_WIN_DEPS}/include INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;ws2_32;crypt32;bcrypt")

# OpenSSL, static: SHA-256 for the client, TLS for the test server.
foreach(part Crypto SSL)
  string(TOLOWER ${part} lib)
  add_library(OpenSSL::${part} STATIC IMPORTED)
  set_target_properties(OpenSSL::${part} PROPERTIES IMPORTED_LOCATION ${ZUNT_WIN_DEPS}/lib/lib${lib}.a
    INTERFACE_INCLUDE_DIRECTORIES ${ZUNT_WIN_DEPS}/include)
endforeach()
set_target_properties(OpenSSL::Crypto PROPERTIES INTERFACE_LINK_LIBRARIES "ws2_32;gdi32;crypt32")
set_target_properties(OpenSSL::SSL PROPERTIES INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

function(zunt_header_only target)
  cmake_parse_arguments(H "" "" "DEFINES;LIBS" ${ARGN})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${ZUNT_WIN_DEPS}/headers
    INTERFACE_COMPILE_DEFINITIONS "${H_DEFINES}" INTERFACE_LINK_LIBRARIES "${H_LIBS}")
endfunction()
zunt_header_only(Boost::headers LIBS ws2_32 mswsock)
zunt_header_only(fmt::fmt DEFINES FMT_HEADER_ONLY)
zunt_header_only(nlohmann_json::nlohmann_json)

# zunt_windows_pending(NAME REASON): the target, library or source file NAME (a source by its path
# from the top of the tree) is not built for Windows yet, for REASON.
function(zunt_windows_pending name reason)
  set_property(GLOBAL APPEND PROPERTY ZUNT_WINDOWS_PENDING_NAMES ${name})
  set_property(GLOBAL PROPERTY "ZUNT_WINDOWS_PENDING_${name}" "${reason}")
endfunction()

# Modules and sources on POSIX calls that the platform layer has not ported yet.
zunt_windows_pending(zunt-test-server
  "the test server as a program waits for its stop signals with signalfd (Windows runs use the Linux one)")

# zunt_windows_left_out(TARGET OUT): OUT is why TARGET is not built for Windows, or empty.
function(zunt_windows_left_out target out)
  get_property(known GLOBAL PROPERTY "ZUNT_WINDOWS_LEFT_OUT_${target}" SET)
  if(known)
    get_property(reason GLOBAL PROPERTY "ZUNT_WINDOWS_LEFT_OUT_${target}")
    set(${out} "${reason}" PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "ZUNT_WINDOWS_LEFT_OUT_${target}" "")  # ends cycles
  get_property(reason GLOBAL PROPERTY "ZUNT_WINDOWS_PENDING_${target}")
  if(NOT reason AND TARGET ${target})
    get_target_property(type ${target} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      list(APPEND deps ${direct})
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    list(APPEND deps ${interface})
    set(missing "")
    foreach(dep IN LISTS deps)
      if(dep AND TARGET ${dep})
        zunt_windows_left_out(${dep} dep_reason)
        if(dep_reason)
          list(APPEND missing ${dep})
        endif()
      endif()
    endforeach()
    if(missing)
      list(REMOVE_DUPLICATES missing)
      list(JOIN missing ", " missing)
      set(reason "needs ${missing}")
    endif()
  endif()
  set_property(GLOBAL PROPERTY "ZUNT_WINDOWS_LEFT_OUT_${target}" "${reason}")
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()

# Registers a test program's tests with CTest, unless the program is left out. Called deferred, at the
# end of the tests' folder, when every target and link is known.
function(zunt_windows_discover_tests target)
  zunt_windows_left_out(${target} reason)
  if(NOT reason)
    gtest_discover_tests(${target} ${ARGN})
  endif()
endfunction()

function(zunt_windows_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zunt_windows_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Applies the tables to the whole tree (called at the end of the top CMakeLists.txt): pending sources
# leave their targets, left-out targets leave the default build, and the summary goes to the configure
# output and to windows-left-out.txt in the build folder.
function(zunt_windows_finish)
  zunt_windows_targets(${CMAKE_SOURCE_DIR} targets)
  get_property(pending GLOBAL PROPERTY ZUNT_WINDOWS_PENDING_NAMES)
  set(lines "")
  foreach(target IN LISTS targets)
    zunt_windows_left_out(${target} reason)
    if(reason)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      list(APPEND lines "${target}: ${reason}")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(kept "")
    foreach(source IN LISTS sources)
      if(source MATCHES "^\\$<")
        list(APPEND kept ${source})
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE full)
      cmake_path(RELATIVE_PATH full BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rel)
      if(rel IN_LIST pending)
        get_property(why GLOBAL PROPERTY "ZUNT_WINDOWS_PENDING_${rel}")
        list(APPEND lines "${target}: without ${rel}: ${why}")
      else()
        list(APPEND kept ${source})
      endif()
    endforeach()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept})
  endforeach()
  list(SORT lines)
  list(JOIN lines "\n  " text)
  message(STATUS "Not built for Windows yet:\n  ${text}")
  list(JOIN lines "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/windows-left-out.txt "${text}\n")
endfunction()
