# scrivette_late_library(<target> <imported library target> <definition>)
# lets <target> open a library at run time instead of linking it: the
# library's headers (and only those) become include directories of
# <target>, and <definition> is defined to the run-time name (soname) of the
# library file the headers belong to, read from its dynamic section.
function(scrivette_late_library target imported definition)
  get_target_property(file ${imported} IMPORTED_LOCATION)
  if(NOT file)
    get_target_property(file ${imported} IMPORTED_LOCATION_RELEASE)
  endif()
  if(NOT file OR NOT EXISTS "${file}")
    message(FATAL_ERROR "No library file for ${imported}")
  endif()
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${file}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
  string(REGEX MATCH "SONAME +([^ \n]+)" soname_line "${headers}")
  if(NOT rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "The run-time name of ${file} cannot be read")
  endif()
  target_compile_definitions(${target} PRIVATE ${definition}="${CMAKE_MATCH_1}")
  get_target_property(includes ${imported} INTERFACE_INCLUDE_DIRECTORIES)
  if(includes)
    target_include_directories(${target} SYSTEM PUBLIC ${includes})
  endif()
endfunction()
