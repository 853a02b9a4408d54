scrivette_add_bench(cli_bench SOURCES cli_bench.cpp LIBS scrivette_cli)
