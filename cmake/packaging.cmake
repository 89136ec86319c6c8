# Debian packages: `cmake --build BUILD --target package` (or `cpack` in BUILD)
# writes refmatch-grabshot_VERSION_ARCH.deb, for amd64 from a native build and
# for armhf from a build with cmake/toolchains/arm-linux-gnueabihf.cmake.
# DEB, through CPack's generator: the board runs Debian, so dpkg/apt install
# the package together with the OpenCV libraries it needs; CPack builds it from
# the install() rules alone, the same way for the native and the cross build,
# without a debian/ source tree to keep in step with CMakeLists.txt.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "refmatch-grabshot maintainers <maintainers@users.noreply.c-seed-11682029.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "take camera stills and score a reference picture in a photo")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "grabshot previews camera 0 in a window and saves its 101st frame as
CAM<ID>.jpg. refmatch looks for reference.jpg in a smoothed photo by
normalized correlation, shows the annotated photo until a key is pressed,
prints the score (-100 to 100) and exits with it.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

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
  # scripts/armhf-sysroot.sh puts the symbols and shlibs files of its packages
  # in SYSROOT/DEBIAN/, where dpkg-shlibdeps reads them for a library that it
  # finds there.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}
    ${CMAKE_SYSROOT}/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

# Debian wants man pages and the changelog compressed, without a time stamp in
# the gzip header. gzip_file(TARGET SOURCE OUTPUT): OUTPUT (in the build tree)
# is SOURCE (in the source tree) compressed, made by TARGET in every build.
function(gzip_file target source output)
  get_filename_component(dir ${output} DIRECTORY)
  string(REGEX REPLACE "[.]gz$" "" copy ${output})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${source} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()

gzip_file(refmatch_man_page packaging/man/refmatch.1 ${CMAKE_BINARY_DIR}/man/refmatch.1.gz)
gzip_file(grabshot_man_page packaging/man/grabshot.1 ${CMAKE_BINARY_DIR}/man/grabshot.1.gz)
# The package's changelog, named as Debian names a native package's.
gzip_file(changelog packaging/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)

include(CPack)
