# The Debian packages' programs are built with the distribution's hardening,
# all of it, as dpkg-buildflags gives it to a package that asks for it: the
# stack protector, _FORTIFY_SOURCE, a PIE, RELRO with immediate binding. Its
# -O2 comes after the build type's own flags and so decides the optimisation
# (fortify needs one). The release preset, from which the packages are made,
# turns it on; tests/package/ holds every installed program to
# hardening-check and lintian.
find_program(VU_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
      ${VU_DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(vu_dpkg_${kind} UNIX_COMMAND "${flags}")
endforeach()
message(STATUS "dpkg-buildflags: ${vu_dpkg_CPPFLAGS} ${vu_dpkg_CXXFLAGS}; linking with ${vu_dpkg_LDFLAGS}")
add_compile_options(${vu_dpkg_CPPFLAGS} ${vu_dpkg_CXXFLAGS})
add_link_options(${vu_dpkg_LDFLAGS})
