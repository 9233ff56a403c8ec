# Per-frame cost of the detectors; the object detector against a bare dnn forward pass.
if(TARGET vtstream AND TARGET casemire_testsupport)
    casemire_add_bench(bench_vtstream
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/vtstream/bench_vtstream.cpp
        LIBS vtstream::vtstream opencv_dnn opencv_imgproc opencv_videoio)
endif()
