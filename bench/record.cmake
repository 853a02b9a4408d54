scrivette_add_bench(record_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/record_bench.cpp
  LIBS scrivette_record scrivette_platform)
