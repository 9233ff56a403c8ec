# The events pane and the hot-frames graph holding 50,000 events of one video (longest stall of
# the interface thread), and the clip exporter against a bare ffmpeg decode+encode of the same
# 60 s of 1080p.
if(TARGET casemire_ui AND TARGET casemire_testsupport)
    casemire_add_bench(bench_events_pane SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_events_pane.cpp
                       LIBS casemire::ui)
    # The case-wide list of 100 videos and 50,000 events: each change of a filter against one
    # frame interval.
    casemire_add_bench(bench_case_events SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_case_events.cpp
                       LIBS casemire::ui)
endif()
if(TARGET casemire_export AND TARGET casemire_testsupport)
    casemire_add_bench(bench_clip_export SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_clip_export.cpp
                       LIBS casemire::export casemire::playback)
endif()
