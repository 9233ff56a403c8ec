# Per-frame cost of the detectors; the object detector against a bare dnn forward pass.
if(TARGET vtstream AND TARGET vtstream_test_scenes)
    casemire_add_bench(bench_vtstream
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/vtstream/bench_vtstream.cpp
        LIBS vtstream::vtstream vtstream_test_scenes opencv_dnn opencv_imgproc opencv_videoio)
    target_compile_definitions(bench_vtstream PRIVATE
        VT_MODEL_DIR="${PROJECT_SOURCE_DIR}/resources/models/detector"
        VT_REFERENCE_MODEL_DIR="${PROJECT_SOURCE_DIR}/../shared/models/detector"
        VT_MEDIA_DIR="${PROJECT_SOURCE_DIR}/../shared/media")
endif()
