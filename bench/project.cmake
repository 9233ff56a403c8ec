casemire_add_bench(bench_project SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_project.cpp LIBS casemire::core)
