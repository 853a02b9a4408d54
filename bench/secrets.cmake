# Secret scanner: a screen, a log line and an 8 MiB mixed text through all
# built-in rules.
scrivette_add_bench(secrets_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/secrets_bench.cpp
  LIBS scrivette_secrets)
