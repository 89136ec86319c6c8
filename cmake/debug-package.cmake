# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): puts
# right what CPack writes into the debug-symbol companion (.ddeb). Its md5sums
# name the files by their paths in CPack's staging folder, which dpkg --verify
# and lintian take for missing files; and it has no doc folder, which Debian's
# companions link to their package's (copyright, changelog). The symbol files
# are not executable. Packed again with gzip: their sections are compressed
# already (-gz), and xz took 14 s more for 0.3 % less.
# Reads CPACK_PACKAGE_FILES, CPACK_PACKAGE_NAME and CPACK_TEMPORARY_DIRECTORY.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "[.]ddeb$")
    continue()
  endif()
  set(tree ${CPACK_TEMPORARY_DIRECTORY}/debug-package)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  set(sums)
  set(kib 0)
  foreach(path IN LISTS files)
    file(CHMOD ${tree}/${path} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 ${tree}/${path} sum)
    string(APPEND sums "${sum}  ${path}\n")
    file(SIZE ${tree}/${path} size)
    math(EXPR kib "${kib} + (${size} + 1023) / 1024")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
  file(READ ${tree}/DEBIAN/control control)
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kib}" control "${control}")
  file(WRITE ${tree}/DEBIAN/control "${control}")
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${CPACK_PACKAGE_NAME} ${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build ${tree} ${package}
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
