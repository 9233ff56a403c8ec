# Playback delivered to a receiver on the user-interface thread, against the rate asked for, at
# every speed and direction on a generated 1080p30 clip; GUI stalls and reverse memory.
if(TARGET casemire_playback)
    casemire_add_bench(bench_playback
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_playback.cpp
        LIBS casemire::playback Qt6::Gui opencv_imgproc)
endif()
