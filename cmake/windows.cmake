# The Windows builds (cross-compiled with mingw-w64; see the toolchain files
# beside this one). The 64-bit build runs its programs and tests under
# wine64, in a Wine prefix of its own inside the build folder that the build
# creates once, so no test pays for Wine's first start.

enable_language(RC)

# The optimised builds keep only the code the program reaches: each function
# and datum in its own section, and the linker drops the sections nothing
# refers to (update.exe is downloaded; see its size check in tests/windows/).
add_compile_options($<$<CONFIG:MinSizeRel,Release>:-ffunction-sections>
  $<$<CONFIG:MinSizeRel,Release>:-fdata-sections>)
add_link_options($<$<CONFIG:MinSizeRel,Release>:-Wl,--gc-sections>)

# The oldest Windows the programs run on, written into their header (the
# version of the system and of the subsystem) so that an older one refuses
# them at once. Vista, 6.0: the threads runtime linked into every program
# (winpthreads, behind std::thread and std::mutex) imports GetTickCount64,
# which Vista brought; every other import is older. A new import that needs
# a later Windows fails the check in tests/windows/ until this is raised.
add_link_options(-Wl,--major-os-version,6,--minor-os-version,0
  -Wl,--major-subsystem-version,6,--minor-subsystem-version,0)

# Every program is loaded at an address of the system's choosing (ASLR: the
# linker keeps the base relocations for that), with data never executable
# (DEP), and in a 64-bit build anywhere in the address space (high-entropy
# ASLR). tests/windows/ reads these bits back from the header.
add_link_options(-Wl,--dynamicbase -Wl,--nxcompat)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  add_link_options(-Wl,--high-entropy-va)
endif()

# Host programs that the Windows builds run at build time (the resource-script
# generator) and at test time (the resource check) are built with the host's
# compiler.
set(VU_HOST_CXX "c++" CACHE STRING "Host C++ compiler for build-time tools")

set(VU_WINE "/usr/lib/wine/wine64" CACHE FILEPATH "The wine64 loader")
set(VU_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(VU_WINE_ENV WINEPREFIX=${VU_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(VU_WINE_RUNS ON)
  # Every Wine process of a test run shares one wineserver and so one desktop:
  # all of them see the same X display (an Xvfb the tests start), on a number
  # of this build folder's own so that builds side by side do not meet.
  string(MD5 folder_hash "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${folder_hash}" 0 3 folder_hash)
  math(EXPR VU_DISPLAY_NUMBER "0x${folder_hash} % 400 + 100")
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env ${VU_WINE_ENV} DISPLAY=:${VU_DISPLAY_NUMBER}
    ${VU_WINE})
  set(VU_WINEPREFIX_STAMP "${VU_WINEPREFIX}/.vu-ready")
  add_custom_command(
    OUTPUT ${VU_WINEPREFIX_STAMP}
    COMMAND ${CMAKE_COMMAND} -E env ${VU_WINE_ENV}
            ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh ${VU_WINE} ${VU_WINEPREFIX}
    COMMAND ${CMAKE_COMMAND} -E touch ${VU_WINEPREFIX_STAMP}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh
    COMMENT "Creating the Wine prefix"
    VERBATIM)
  # A second prefix whose display is at 192 DPI (200 %), for the dialog's
  # screenshots at that scale; the programs are run in it with VU_HIDPI_ENV.
  set(VU_HIDPI_PREFIX "${CMAKE_BINARY_DIR}/wineprefix-192dpi")
  set(VU_HIDPI_ENV WINEPREFIX=${VU_HIDPI_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
  add_custom_command(
    OUTPUT ${VU_HIDPI_PREFIX}/.vu-ready
    COMMAND ${CMAKE_COMMAND} -E env ${VU_HIDPI_ENV}
            ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh ${VU_WINE} ${VU_HIDPI_PREFIX} 192
    COMMAND ${CMAKE_COMMAND} -E touch ${VU_HIDPI_PREFIX}/.vu-ready
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/wine-prefix.sh
    COMMENT "Creating the Wine prefix at 192 DPI"
    VERBATIM)
  add_custom_target(vu_wineprefix ALL DEPENDS ${VU_WINEPREFIX_STAMP} ${VU_HIDPI_PREFIX}/.vu-ready)
else()
  set(VU_WINE_RUNS OFF)
endif()

# GoogleTest from the sources Debian installs, built by the cross compiler.
function(vu_add_googletest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest's own build names its targets GTest::gtest, GTest::gtest_main
  # and GTest::gmock already, as find_package does on Linux.
endfunction()
