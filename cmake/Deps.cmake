# Test and benchmark frameworks. The i386 build compiles GoogleTest from the
# distribution's source tree, since no 32-bit binary package is installed.
include(GoogleTest)
if(KT_I386)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Newer GoogleTest trees define these aliases themselves.
  foreach(lib gtest gtest_main gmock)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  set(KT_BENCH OFF)
else()
  find_package(GTest REQUIRED)
endif()

if(KT_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    set(KT_BENCH OFF)
  endif()
endif()

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND AND NOT KT_I386)
  pkg_check_modules(SNDFILE QUIET IMPORTED_TARGET sndfile)
  pkg_check_modules(FFTW3F QUIET IMPORTED_TARGET fftw3f)
endif()

# What `make run` builds (the host program and the signal generator) needs
# libsndfile and CLI11; without them the targets would silently vanish, so
# the configuration stops and names the packages instead. The i386 build
# compiles only the ABI tests, which need neither.
if(NOT KT_I386)
  find_package(CLI11 CONFIG QUIET)
  set(_kt_missing "")
  if(NOT SNDFILE_FOUND)
    list(APPEND _kt_missing libsndfile1-dev)
  endif()
  if(NOT CLI11_FOUND)
    list(APPEND _kt_missing libcli11-dev)
  endif()
  if(_kt_missing)
    list(JOIN _kt_missing " " _kt_missing)
    message(FATAL_ERROR "missing packages: ${_kt_missing}; install them with: sudo apt-get install ${_kt_missing} "
                        "(or run `make run` as root, which installs what .ci/packages lists)")
  endif()
endif()
