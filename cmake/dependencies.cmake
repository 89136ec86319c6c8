# What the programs and their parts are built against; included by the
# benchmark's build too.
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs highgui videoio)
# The programs name their windows' WM_CLASS through Qt, OpenCV's window
# toolkit. A static OpenCV (the one scripts/opencv-lean.sh builds for the
# packages) also names Qt's targets among its windows' link dependencies
# without looking for them; Debian's shared libraries bring their own.
if(OpenCV_SHARED)
  find_package(Qt5 REQUIRED COMPONENTS Core Gui Widgets)
else()
  find_package(Qt5 REQUIRED COMPONENTS Core Gui Widgets Test Concurrent)
endif()
find_package(X11 REQUIRED COMPONENTS xcb)
# grabshot decodes a camera's JPEG frames itself, to tell a damaged one.
find_package(JPEG REQUIRED)
# x_window waits for the display on a thread of its own.
find_package(Threads REQUIRED)
