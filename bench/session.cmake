# Managed sessions: one read on a worker's socket and through the client,
# alone and with 20 sessions read at once (the whole-command figures are
# bench/session.sh).
scrivette_add_bench(session_bench
  SOURCES "${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp"
  LIBS scrivette_session scrivette_platform scrivette_common nlohmann_json::nlohmann_json)
add_dependencies(session_bench scrivette)

# Whole-command timing for the shell benchmarks (bench/session.sh).
add_executable(whole_command "${CMAKE_CURRENT_LIST_DIR}/whole_command.cpp")
scrivette_warnings(whole_command)
