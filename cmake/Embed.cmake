# scrivette_embed_resources(<target> FUNCTION <name> BASE_DIR <dir> FILES <f>...)
# Compiles the files into <target> as a sorted name -> bytes table returned by
# `std::span<const scrivette::EmbeddedResource> scrivette::<name>()`.
# Names are paths relative to BASE_DIR with forward slashes; the table is
# sorted by lower-cased name so that FindResource can binary-search it.
set(SCRIVETTE_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/EmbedGenerate.cmake")

function(scrivette_embed_resources target)
  cmake_parse_arguments(EMB "" "FUNCTION;BASE_DIR" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${EMB_FUNCTION}.cpp")
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/embedded_${EMB_FUNCTION}.files")
  file(WRITE "${list_file}.tmp" "${EMB_FILES}")
  file(COPY_FILE "${list_file}.tmp" "${list_file}" ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DBASE_DIR=${EMB_BASE_DIR} -DLIST_FILE=${list_file}
            -DOUTPUT=${out} -DFUNCTION=${EMB_FUNCTION}
            -P "${SCRIVETTE_EMBED_SCRIPT}"
    DEPENDS ${EMB_FILES} "${list_file}" "${SCRIVETTE_EMBED_SCRIPT}"
    COMMENT "Embedding resources for ${EMB_FUNCTION}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
