# The player's cost of presenting one frame (conversion, overlays, fit or zoom, hand-over to the
# label) against the bare conversion and scaling any picture widget has to do.
if(TARGET casemire_ui)
    casemire_add_bench(bench_player
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_player.cpp
        LIBS casemire::ui opencv_imgproc)
endif()
