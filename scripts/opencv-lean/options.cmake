# The options of the OpenCV that the packages carry, read by
# scripts/opencv-lean.sh with `cmake -C`: one option a line, what it is for in
# its doc string. The recipe sets OPENCV_LEAN_ARCH (amd64, armhf, arm64) and
# OPENCV_LEAN_VERSION (OpenCV's version, e.g. 4.6.0) ahead of this file; what
# differs by either sits in a block of its own at the end, marked by the
# variable it depends on. Paths and compiler flags, which the recipe computes,
# stay on its command line.

# What these programs want.
set(CMAKE_BUILD_TYPE Release CACHE STRING "a release build, like Debian's")
set(CMAKE_INSTALL_LIBDIR lib CACHE STRING "the libraries in lib/ whatever the architecture")
set(BUILD_SHARED_LIBS OFF CACHE BOOL "static libraries, linked into the programs")
set(BUILD_LIST core,imgproc,imgcodecs,videoio,highgui CACHE STRING "the five modules the programs use")
set(WITH_QT 5 CACHE STRING "the windows through Qt 5, as in Debian's build")
set(HIGHGUI_ENABLE_PLUGINS OFF CACHE BOOL "the window code built in, not a plugin")
set(WITH_TBB ON CACHE BOOL "parallel loops (refmatch's smoothing) on TBB; grabshot's per-frame work keeps its own thread")
set(BUILD_TBB OFF CACHE BOOL "Debian's TBB, not OpenCV's copy")
set(WITH_JPEG ON CACHE BOOL "JPEG photos, on Debian's libjpeg")
set(WITH_PNG ON CACHE BOOL "PNG, on Debian's libpng")
set(WITH_TIFF ON CACHE BOOL "TIFF, on Debian's libtiff")
set(WITH_WEBP ON CACHE BOOL "WebP, on Debian's libwebp")
set(WITH_IMGCODEC_PXM ON CACHE BOOL "PPM/PGM/PBM, OpenCV's own code (like BMP, which has no option)")
set(BUILD_ZLIB OFF CACHE BOOL "Debian's zlib, not OpenCV's copy")
set(BUILD_JPEG OFF CACHE BOOL "Debian's libjpeg, not OpenCV's copy")
set(BUILD_PNG OFF CACHE BOOL "Debian's libpng, not OpenCV's copy")
set(BUILD_TIFF OFF CACHE BOOL "Debian's libtiff, not OpenCV's copy")
set(BUILD_WEBP OFF CACHE BOOL "Debian's libwebp, not OpenCV's copy")
set(OPENCV_FORCE_3RDPARTY_BUILD OFF CACHE BOOL "none of OpenCV's copies of other libraries")
set(WITH_V4L ON CACHE BOOL "USB cameras through V4L2")
set(VIDEOIO_ENABLE_PLUGINS OFF CACHE BOOL "the capture code built in, not a plugin")
set(BUILD_INFO_SKIP_TIMESTAMP ON CACHE BOOL "the same build every time: no time stamp")
set(OPENCV_DOWNLOAD_TRIES_LIST "" CACHE STRING "the same build every time: no downloads")
set(ENABLE_PRECOMPILED_HEADERS OFF CACHE BOOL "the same build every time: no precompiled headers")

# Switched off: what OpenCV would otherwise build or look for (Debian's build
# has much of it) and these programs do not use.
set(BUILD_TESTS OFF CACHE BOOL "OpenCV's tests")
set(BUILD_PERF_TESTS OFF CACHE BOOL "OpenCV's performance tests")
set(BUILD_EXAMPLES OFF CACHE BOOL "samples")
set(BUILD_DOCS OFF CACHE BOOL "documentation")
set(BUILD_opencv_apps OFF CACHE BOOL "the command-line tools")
set(BUILD_JAVA OFF CACHE BOOL "Java bindings")
set(BUILD_opencv_python2 OFF CACHE BOOL "Python 2 bindings")
set(BUILD_opencv_python3 OFF CACHE BOOL "Python 3 bindings")
set(OPENCV_GENERATE_PKGCONFIG OFF CACHE BOOL "the pkg-config file")
set(WITH_GTK OFF CACHE BOOL "GTK windows")
set(WITH_OPENGL OFF CACHE BOOL "OpenGL in the windows")
set(WITH_OPENMP OFF CACHE BOOL "OpenMP (TBB runs the loops)")
set(WITH_IMGCODEC_HDR OFF CACHE BOOL "Radiance HDR pictures")
set(WITH_IMGCODEC_SUNRASTER OFF CACHE BOOL "Sun raster pictures")
set(WITH_IMGCODEC_PFM OFF CACHE BOOL "PFM pictures")
set(WITH_OPENJPEG OFF CACHE BOOL "JPEG 2000 through OpenJPEG")
set(WITH_JASPER OFF CACHE BOOL "JPEG 2000 through JasPer")
set(WITH_OPENEXR OFF CACHE BOOL "OpenEXR pictures")
set(WITH_GDAL OFF CACHE BOOL "GDAL's rasters")
set(WITH_GDCM OFF CACHE BOOL "DICOM through GDCM")
set(WITH_SPNG OFF CACHE BOOL "PNG through libspng")
set(BUILD_OPENJPEG OFF CACHE BOOL "OpenCV's copy of OpenJPEG")
set(BUILD_JASPER OFF CACHE BOOL "OpenCV's copy of JasPer")
set(BUILD_OPENEXR OFF CACHE BOOL "OpenCV's copy of OpenEXR")
set(WITH_FFMPEG OFF CACHE BOOL "capture through FFmpeg")
set(WITH_GSTREAMER OFF CACHE BOOL "capture through GStreamer")
set(WITH_1394 OFF CACHE BOOL "FireWire cameras")
set(WITH_GPHOTO2 OFF CACHE BOOL "cameras through gPhoto2")
set(WITH_PVAPI OFF CACHE BOOL "cameras through PvAPI")
set(WITH_ARAVIS OFF CACHE BOOL "cameras through Aravis")
set(WITH_XIMEA OFF CACHE BOOL "XIMEA cameras")
set(WITH_XINE OFF CACHE BOOL "video through xine")
set(WITH_UNICAP OFF CACHE BOOL "cameras through Unicap")
set(WITH_OPENNI OFF CACHE BOOL "depth cameras through OpenNI")
set(WITH_OPENNI2 OFF CACHE BOOL "depth cameras through OpenNI 2")
set(WITH_LIBREALSENSE OFF CACHE BOOL "RealSense cameras")
set(WITH_MFX OFF CACHE BOOL "Intel Media SDK")
set(WITH_VA OFF CACHE BOOL "VA-API")
set(WITH_VA_INTEL OFF CACHE BOOL "Intel's VA-API interop")
set(WITH_OPENCL OFF CACHE BOOL "OpenCL")
set(WITH_IPP OFF CACHE BOOL "Intel IPP")
set(WITH_ITT OFF CACHE BOOL "Intel ITT")
set(BUILD_ITT OFF CACHE BOOL "OpenCV's copy of ITT")
set(WITH_EIGEN OFF CACHE BOOL "Eigen")
set(WITH_LAPACK OFF CACHE BOOL "LAPACK")
set(WITH_CAROTENE OFF CACHE BOOL "Carotene")
set(WITH_ADE OFF CACHE BOOL "ADE (G-API)")
set(WITH_PROTOBUF OFF CACHE BOOL "protobuf (dnn)")
set(WITH_QUIRC OFF CACHE BOOL "quirc (QR codes)")
set(WITH_VTK OFF CACHE BOOL "VTK")
set(WITH_CUDA OFF CACHE BOOL "CUDA")
set(WITH_OPENVX OFF CACHE BOOL "OpenVX")
set(WITH_HALIDE OFF CACHE BOOL "Halide")
set(WITH_ONNX OFF CACHE BOOL "ONNX Runtime")
set(WITH_CLP OFF CACHE BOOL "Clp")

# By architecture.
if(OPENCV_LEAN_ARCH STREQUAL "amd64")
  set(CPU_BASELINE SSE2 CACHE STRING "only SSE2, Debian's amd64 baseline")
  set(CPU_BASELINE_DISABLE SSE3 CACHE STRING "nothing above Debian's amd64 baseline")
elseif(OPENCV_LEAN_ARCH STREQUAL "armhf")
  # No NEON in the baseline, as in Debian's armhf build: the code runs on every
  # armhf board Debian supports.
  set(CPU_BASELINE_DISABLE VFPV3,NEON CACHE STRING "no VFPv3 or NEON in the baseline")
  set(CPU_DISPATCH VFPV3,NEON CACHE STRING "VFPv3 and NEON chosen at run time")
  set(CMAKE_PROJECT_OpenCV_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/host-qt-tools.cmake CACHE FILEPATH
    "the host's Qt tools in place of the sysroot's armhf ones")
elseif(OPENCV_LEAN_ARCH STREQUAL "arm64")
  # OpenCV's own baseline, NEON, which every arm64 chip has, as in Debian's build.
  set(CMAKE_PROJECT_OpenCV_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/host-qt-tools.cmake CACHE FILEPATH
    "the host's Qt tools in place of the sysroot's arm64 ones")
else()
  message(FATAL_ERROR "options.cmake: no options for the architecture '${OPENCV_LEAN_ARCH}'")
endif()

# By OpenCV's version: options that only some versions know go in blocks like
# if(OPENCV_LEAN_VERSION VERSION_GREATER_EQUAL 4.10) ... endif().
if(NOT OPENCV_LEAN_VERSION)
  message(FATAL_ERROR "options.cmake: OPENCV_LEAN_VERSION is not set")
endif()
if(OPENCV_LEAN_VERSION VERSION_GREATER_EQUAL 4.10)  # Debian 13; Debian 12 has 4.6
  set(WITH_FLATBUFFERS OFF CACHE BOOL "dnn's FlatBuffers, whose licence file Debian's tarball lacks (the install fails)")
  set(WITH_OBSENSOR OFF CACHE BOOL "Orbbec depth cameras, whose backend complains on every run without one")
endif()

# The recipe's own variables are no options of OpenCV's.
unset(OPENCV_LEAN_ARCH CACHE)
unset(OPENCV_LEAN_VERSION CACHE)
