# Fails when a source includes a header of a folder it may not see. Each
# quoted #include is resolved by file name to the folder that holds the
# header; the arrow from the including folder to that folder must be listed
# below. Run as: cmake -DROOT=<source folder> -P CheckArrows.cmake
cmake_minimum_required(VERSION 3.20)
set(allowed
    "driver/core -> driver/filters" "driver/core -> driver/usb" "driver/core -> platform/kernel"
    "driver/core -> platform/portcls" "driver/core -> platform/dsp"
    "driver/dsp -> driver/core" "driver/dsp -> platform/dsp"
    "driver/dsp -> platform/kernel" "driver/dsp -> platform/portcls"
    # The S/PDIF encoder streams are links of the render chain.
    "driver/dsp -> driver/filters"
    # The microphone effect runs the engine's voice effect.
    "driver/dsp -> engine"
    "driver/filters -> driver/core" "driver/filters -> driver/dsp" "driver/filters -> driver/usb"
    "driver/filters -> engine" "driver/filters -> platform/kernel" "driver/filters -> platform/ks"
    "driver/filters -> platform/portcls"
    "driver/usb -> driver/core" "driver/usb -> platform/kernel" "driver/usb -> platform/ks"
    "driver/usb -> platform/portcls" "driver/usb -> platform/usb"
    # Family G's microphone monitor mute offers the microphone effect's shared mute.
    "driver/usb -> driver/dsp"
    "engine -> engine/output" "engine -> platform/dsp" "engine -> platform/kernel"
    # The published environment property sets and their records.
    "engine -> platform/ks"
    "engine/output -> engine" "engine/output -> platform/dsp" "engine/output -> platform/kernel"
    "host -> driver/core" "host -> driver/usb" "host -> platform/kernel" "host -> platform/ks"
    "host -> platform/pnp" "host -> platform/portcls" "host -> platform/usb" "host -> sim"
    "platform/ks -> platform/kernel" "platform/pnp -> platform/kernel" "platform/pnp -> platform/usb"
    "platform/portcls -> platform/kernel" "platform/portcls -> platform/ks" "platform/portcls -> platform/pnp"
    "platform/usb -> platform/kernel"
    "sim -> platform/kernel" "sim -> platform/usb")

# The folder a file belongs to: platform/<area>, sim, or its own folder.
function(kt_folder path out)
  get_filename_component(dir ${path} DIRECTORY)
  string(REGEX REPLACE "^(platform/[a-z]+)/.*" "\\1" dir "${dir}")
  string(REGEX REPLACE "^sim/.*" "sim" dir "${dir}")
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

set(areas platform driver engine sim host)
set(patterns "")
foreach(area ${areas})
  list(APPEND patterns ${ROOT}/${area}/*.h ${ROOT}/${area}/*.hpp ${ROOT}/${area}/*.cpp ${ROOT}/${area}/*.c)
endforeach()
file(GLOB_RECURSE files RELATIVE ${ROOT} ${patterns})
foreach(f ${files})
  if(f MATCHES "\\.h(pp)?$")
    get_filename_component(name ${f} NAME)
    kt_folder(${f} home)
    set(home_${name} ${home})
  endif()
endforeach()

set(found "")
foreach(f ${files})
  kt_folder(${f} from)
  file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" included "${line}")
    get_filename_component(name ${included} NAME)
    if(NOT DEFINED home_${name} OR home_${name} STREQUAL from)
      continue()
    endif()
    set(arrow "${from} -> ${home_${name}}")
    if(NOT arrow IN_LIST allowed)
      list(APPEND found "${f}: ${line} (${arrow})")
    endif()
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "includes against the layering:\n  ${text}")
endif()
message(STATUS "every include follows an allowed folder arrow")
