# A batch of videos analysed at once, a `vtcasemire-analyze` process per video, against the same
# videos one after the other in one process, in the same run.
if(TARGET casemire_analysis AND TARGET vtcasemire-analyze AND TARGET casemire_testsupport)
    casemire_add_bench(bench_batch SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_batch.cpp
                       LIBS casemire::analysis casemire::playback)
    target_compile_definitions(bench_batch PRIVATE
        VT_VTSTREAM_DIR="$<TARGET_FILE_DIR:vtstream>"
        VT_ANALYZE_CLI="$<TARGET_FILE:vtcasemire-analyze>")
    add_dependencies(bench_batch vtstream vtcasemire-analyze)
endif()
