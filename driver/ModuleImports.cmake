# Writes OUT, a response file of link options for the compiler (gcc and
# clang both read one) of a program that loads MODULE: it exports from the
# program exactly the symbols the module leaves undefined (a dynamic list,
# LIST) and keeps each of them in the program (--undefined), so that a part
# of an archive the program itself never calls is still there when the
# module binds to it. Every other symbol of the program stays out of its
# dynamic symbol table. Files are rewritten only when their text changes, so
# that a module rebuilt with the same imports relinks no program.
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(list "{\n")
set(rsp "-Wl,--dynamic-list=${LIST}\n")
foreach(line ${lines})
  # " U name@VERSION" or " w name": the version a module's reference carries
  # is not the program's business; weak references may stay unresolved.
  if(line MATCHES "^ *([Uw]) ([^ @]+)")
    string(APPEND list "  ${CMAKE_MATCH_2};\n")
    if(CMAKE_MATCH_1 STREQUAL "U")
      string(APPEND rsp "-Wl,--undefined=${CMAKE_MATCH_2}\n")
    endif()
  endif()
endforeach()
string(APPEND list "};\n")
file(CONFIGURE OUTPUT ${LIST} CONTENT "${list}" @ONLY)
file(CONFIGURE OUTPUT ${OUT} CONTENT "${rsp}" @ONLY)
