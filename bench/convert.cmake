# Conversion routes: one terminal screen to PNG, and a 100-frame animation to
# MP4, through the rasterizer library, rsvg-convert and ffmpeg.
scrivette_add_bench(convert_bench
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp"
  LIBS scrivette_convert scrivette_platform scrivette_common)
target_compile_definitions(convert_bench PRIVATE SCRIVETTE_BUILD_DIR="${PROJECT_BINARY_DIR}")
if(TARGET scrivette_rastrel)
  add_dependencies(convert_bench scrivette_rastrel)
endif()
