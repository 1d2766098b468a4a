# Small Win32 programs that the wine scenario tests drive; included by the
# cross build (tools/cross), not by the native tree.
set(H ${KT_WINE_HELPERS})
add_executable(devnode ${H}/devnode.cpp)
target_link_libraries(devnode PRIVATE setupapi)

foreach(flavour closer ignorer windowless)
  add_executable(${flavour} WIN32 ${H}/testproc.cpp)
endforeach()
target_compile_definitions(closer PRIVATE KT_MODE=0)
target_compile_definitions(ignorer PRIVATE KT_MODE=1)
target_compile_definitions(windowless PRIVATE KT_MODE=2)

add_executable(termtest ${H}/termtest.cpp)
target_link_libraries(termtest PRIVATE uninst_engine user32)

add_library(testcomsrv SHARED ${H}/comserver.cpp ${H}/comserver.def)
set_target_properties(testcomsrv PROPERTIES PREFIX "")
target_include_directories(testcomsrv PRIVATE ${KT_TOOLS}/uninstaller)
target_link_libraries(testcomsrv PRIVATE uuid ole32)

add_executable(caller ${H}/caller.cpp)
target_link_libraries(caller PRIVATE user32)

add_executable(uidriver ${H}/uidriver.cpp)
target_link_libraries(uidriver PRIVATE user32 gdi32)

add_executable(restext ${H}/restext.cpp)

add_library(iconprobe SHARED ${H}/iconprobe.cpp)
set_target_properties(iconprobe PROPERTIES PREFIX "")
target_link_libraries(iconprobe PRIVATE user32)
