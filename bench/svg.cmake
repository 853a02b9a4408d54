# SVG writing: a still of a full 200 x 60 screen with 10,000 scrollback rows,
# and an animated SVG of a 2,000-event recording, with output sizes.
scrivette_add_bench(svg_bench
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/svg_bench.cpp"
  LIBS scrivette_svg scrivette_terminal scrivette_theme scrivette_common)
