# Terminal emulation throughput: generated output streams through the parser
# and the screen buffer.
scrivette_add_bench(terminal_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/terminal_bench.cpp
  LIBS scrivette_terminal)
