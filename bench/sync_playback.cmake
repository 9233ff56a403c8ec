# Several cameras on one wall clock played together: delivered/asked per camera, steps of all
# cameras, memory; four 1080p30 and nine 720p30 generated clips.
if(TARGET casemire_playback)
    casemire_add_bench(bench_sync_playback
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_sync_playback.cpp
        LIBS casemire::playback Qt6::Gui)
endif()
