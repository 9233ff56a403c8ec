# An analysis run through the real main window on a generated 1080p30 clip with motion in every
# picture: the longest interface-thread stall during the run against one frame interval, and the
# run's frame rate against the Analyzer alone in the same process.
if(TARGET casemire_ui AND TARGET casemire_testsupport)
    casemire_add_bench(bench_analysis_window
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_analysis_window.cpp
        LIBS casemire::ui casemire::analysis)
    target_compile_definitions(bench_analysis_window PRIVATE
        VT_VTSTREAM_DIR="$<TARGET_FILE_DIR:vtstream>")
    add_dependencies(bench_analysis_window vtstream)
endif()
