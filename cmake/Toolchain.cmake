# Compiler flags shared by every target of the tree.
if(KT_I386)
  add_compile_options(-m32 -msse2 -mfpmath=sse)
  add_link_options(-m32)
  # Some kernels of this machine kind cannot start 32-bit programs: run them
  # (tests, test discovery) through the user-mode emulator when it is there.
  find_program(KT_QEMU_I386 qemu-i386)
  if(KT_QEMU_I386)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KT_QEMU_I386})
  endif()
endif()

# -Wdangling-else fires inside the test framework's assertion macros under an if;
# GCC 12's -Wrestrict misfires inside std::string at -O2.
set(KT_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -Wno-dangling-else
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
if(KT_WERROR)
  list(APPEND KT_WARNINGS -Werror)
endif()
# A unity source includes the .cpp files, so GCC takes their file-local
# types for a header's and warns that a class uses them.
if(KT_UNITY)
  list(APPEND KT_WARNINGS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()
add_compile_options(${KT_WARNINGS})
# Driver objects rely on zero-filled pool blocks under their constructors, as
# kernel code does; GCC would otherwise drop the fill as a dead store.
add_compile_options($<$<CXX_COMPILER_ID:GNU>:-fno-lifetime-dse>)

set(KT_SANITIZE "" CACHE STRING "Sanitizers: asan (address+undefined) or tsan")
if(KT_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KT_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(Threads REQUIRED)

# Relative relocations packed as bitmaps: a program's start reads a few
# kilobytes of them instead of a third of a megabyte (the driver module and
# the program each hold thousands, most of them vtable entries).
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" KT_LINKER_PACKS_RELOCS)
if(KT_LINKER_PACKS_RELOCS)
  add_link_options(LINKER:-z,pack-relative-relocs)
endif()
