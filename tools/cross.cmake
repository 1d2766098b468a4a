# Cross-builds of the Win32 programs with mingw-w64, as separate CMake builds
# beside the native tree: x86_64 (with the wine test helpers; it runs the
# scenario tests) and i686 (compiled and linked only: this machine runs no
# 32-bit code). Skipped, with a note, when mingw-w64 is missing. The ASan
# build has them too (it runs the whole suite, wine scenarios included); the
# ThreadSanitizer and -m32 builds run only the platform's or the ABI tests.
set(KT_WIN64_DIR "" CACHE INTERNAL "")
set(KT_WIN32_I686_DIR "" CACHE INTERNAL "")
find_program(KT_MINGW64_CXX x86_64-w64-mingw32-g++)
find_program(KT_MINGW32_CXX i686-w64-mingw32-g++)
if(KT_SANITIZE STREQUAL "tsan" OR KT_I386)
  return()
endif()
if(NOT KT_MINGW64_CXX OR NOT KT_MINGW32_CXX)
  message(STATUS "mingw-w64 not found: ZynRemoveDriver.exe and kt540rm.dll are not built; wine tests will skip")
  return()
endif()

include(ExternalProject)
set(launcher "")
if(CCACHE_PROGRAM)
  set(launcher -DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM} -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM})
endif()
foreach(arch x86_64 i686)
  set(helpers "")
  if(arch STREQUAL "x86_64")
    set(helpers -DKT_WINE_HELPERS=${PROJECT_SOURCE_DIR}/tests/tools/wine/helpers)
  endif()
  ExternalProject_Add(win32_${arch}
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/cross
    BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/win32-${arch}
    CMAKE_ARGS -G Ninja -DCMAKE_BUILD_TYPE=Release
               -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_SOURCE_DIR}/cross/mingw-${arch}.cmake ${helpers} ${launcher}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD OFF)
endforeach()
set(KT_WIN64_DIR ${CMAKE_CURRENT_BINARY_DIR}/win32-x86_64 CACHE INTERNAL "")
set(KT_WIN32_I686_DIR ${CMAKE_CURRENT_BINARY_DIR}/win32-i686 CACHE INTERNAL "")
