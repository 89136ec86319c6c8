# Included by the cross builds of OpenCV (CMAKE_PROJECT_OpenCV_INCLUDE): the
# host's moc, rcc and uic, of the same Qt version as the sysroot's, stand in
# for the target's tools that Qt's CMake files name.
foreach(tool moc rcc uic)
  add_executable(Qt5::${tool} IMPORTED GLOBAL)
  set_target_properties(Qt5::${tool} PROPERTIES IMPORTED_LOCATION /usr/lib/qt5/bin/${tool})
endforeach()
