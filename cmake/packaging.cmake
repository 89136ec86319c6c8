# Debian packages: `cmake --build BUILD --target package` (or `cpack` in BUILD)
# writes refmatch-grabshot_VERSION_ARCH.deb, for amd64 from a native build and
# for armhf from a build with cmake/toolchains/arm-linux-gnueabihf.cmake.
# DEB, through CPack's generator: the board runs Debian, so dpkg/apt install
# the package together with the OpenCV libraries it needs; CPack builds it from
# the install() rules alone, the same way for the native and the cross build,
# without a debian/ source tree to keep in step with CMakeLists.txt.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
# The version names the Debian release the package is built for, read from
# the target system's os-release (the sysroot's in a cross build): 1.0.1~deb12
# for Debian 12, 1.0.1~deb13 for 13, which sorts above it, so apt moves a board
# that is upgraded from 12 to 13 onto the package built for 13 where a source
# offers it (scripts/repository.sh: a suite per release).
set(os_release)
if(EXISTS ${CMAKE_SYSROOT}/etc/os-release)
  file(STRINGS ${CMAKE_SYSROOT}/etc/os-release os_release REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
else()
  message(STATUS "No ${CMAKE_SYSROOT}/etc/os-release: the package's version names no release")
endif()
set(target_release)
set(target_codename)
if(os_release MATCHES "ID=\"?debian\"?(;|$)" AND os_release MATCHES "VERSION_ID=\"?([0-9]+)\"?")
  set(target_release ${CMAKE_MATCH_1})
  string(REGEX MATCH "VERSION_CODENAME=([a-z]+)" codename "${os_release}")
  set(target_codename ${CMAKE_MATCH_1})
  # The releases packaged for, from packaging/releases.tsv (name, number, ...).
  file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/releases.tsv releases REGEX "^[a-z]+\t[0-9]+\t")
  list(FILTER releases INCLUDE REGEX "^${target_codename}\t${target_release}\t")
  if(NOT releases)
    message(WARNING "Debian ${target_release} (${target_codename}) is no release of packaging/releases.tsv: "
                    "the package is made for a release the tests and scripts do not know")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/releases.tsv)
endif()
if(target_release)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION}~deb${target_release})
else()
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
endif()
set(CPACK_PACKAGE_CONTACT "refmatch-grabshot maintainers <maintainers@users.noreply.c-seed-11682029.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "take camera stills and score a reference picture in a photo")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "grabshot previews camera 0 in a window and saves its 101st frame as
CAM<ID>.jpg. refmatch looks for reference.jpg in a smoothed photo by
normalized correlation, shows the annotated photo until a key is pressed,
prints the score (-100 to 100) and exits with it.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The programs' debug symbols go into a companion package,
# refmatch-grabshot-dbgsym (a .ddeb beside the .deb), under
# /usr/lib/debug/.build-id/, where gdb looks them up by the programs' build
# IDs; the programs themselves are stripped. The tools that split them are
# the target's (a cross build's objcopy and readelf).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_STRIP_FILES OFF)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debug-package.cmake)

# Depends is computed by dpkg-shlibdeps from the libraries the programs load
# (the OpenCV modules they link, or with OpenCV built in the libraries it
# uses: Qt 5, TBB, the decoders; libxcb, libstdc++, libc), never listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH -t ${CMAKE_LIBRARY_ARCHITECTURE}
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "dpkg-architecture knows no Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE}")
  endif()
  # The target's libraries are in the sysroot, not on this machine.
  # scripts/sysroot.sh puts the symbols and shlibs files of its packages
  # in SYSROOT/DEBIAN/, where dpkg-shlibdeps reads them for a library that it
  # finds there.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
    ${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

# Debian wants man pages and the changelog compressed, without a time stamp in
# the gzip header. gzip_file(TARGET SOURCE OUTPUT): OUTPUT (in the build tree)
# is SOURCE (in the source tree, or an absolute path) compressed, made by
# TARGET in every build.
function(gzip_file target source output)
  if(NOT IS_ABSOLUTE ${source})
    set(source ${CMAKE_SOURCE_DIR}/${source})
  endif()
  get_filename_component(dir ${output} DIRECTORY)
  string(REGEX REPLACE "[.]gz$" "" copy ${output})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

gzip_file(refmatch_man_page packaging/man/refmatch.1 ${CMAKE_BINARY_DIR}/man/refmatch.1.gz)
gzip_file(grabshot_man_page packaging/man/grabshot.1 ${CMAKE_BINARY_DIR}/man/grabshot.1.gz)
# The package's changelog, named as Debian names a native package's; its
# latest entry carries the package's version and release.
file(READ ${CMAKE_SOURCE_DIR}/packaging/changelog changelog)
if(target_release)
  string(REGEX REPLACE "^([^ ]+) \\(${PROJECT_VERSION}\\) [a-z]+;" "\\1 (${CPACK_PACKAGE_VERSION}) ${target_codename};"
    changelog "${changelog}")
endif()
set(written)
if(EXISTS ${CMAKE_BINARY_DIR}/doc/changelog.in)
  file(READ ${CMAKE_BINARY_DIR}/doc/changelog.in written)
endif()
if(NOT written STREQUAL changelog)  # written again only when it changed
  file(WRITE ${CMAKE_BINARY_DIR}/doc/changelog.in "${changelog}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
gzip_file(changelog ${CMAKE_BINARY_DIR}/doc/changelog.in ${CMAKE_BINARY_DIR}/doc/changelog.gz)

include(CPack)
