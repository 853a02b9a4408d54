# The live server's per-frame work (three SVG layers of a flooded screen, the
# event framing) and the interactive recorder's per-read work.
scrivette_add_bench(live_bench
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/live_bench.cpp"
  LIBS scrivette_live scrivette_record)
