# PNGs per second for a terminal-screen SVG: the rasterizer library, loaded
# as the program loads it, against rsvg-convert run as a process; and the
# encoder alone (from the static copy of the library's sources).
scrivette_add_bench(rastrel_bench
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/rastrel_bench.cpp"
          "${PROJECT_SOURCE_DIR}/tests/rastrel/render_test_support.cpp"
          "${PROJECT_SOURCE_DIR}/tests/rastrel/png_reader.cpp"
  LIBS scrivette_rastrel_static PkgConfig::PNG Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(rastrel_bench PRIVATE
  "${PROJECT_SOURCE_DIR}/native" "${PROJECT_SOURCE_DIR}/tests")
target_compile_definitions(rastrel_bench PRIVATE
  RASTREL_LIBRARY_PATH="$<TARGET_FILE:scrivette_rastrel>")
add_dependencies(rastrel_bench scrivette_rastrel)
