# A large case saved and loaded against the bare JSON work on the same document.
casemire_add_bench(bench_project SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_project.cpp LIBS casemire::core)

# The same case in the real main window: how long opening and saving it hold the interface.
if(TARGET casemire_ui AND TARGET casemire_testsupport)
    casemire_add_bench(bench_case_window
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_case_window.cpp
        LIBS casemire::ui)
endif()
