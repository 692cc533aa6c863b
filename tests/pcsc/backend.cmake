# The driver's PC/SC backend through a real pcscd and zelta_vreader, for both kinds of reader
# (label pcsc; scripts/test-pcsc.sh runs them inside its network namespace). Included from
# tests/pcsc/CMakeLists.txt after zelta_vreader is defined.
ulc_test(pcsc_backend_test SOURCES pcsc_backend_test.cpp ${PROJECT_SOURCE_DIR}/tests/auth/split_example.c
         LIBS zelta_mifulc_ex zelta_mifulc_ex_context zeltacore_ex zeltacore_emu PkgConfig::ZELTA_PCSCLITE LABELS pcsc)
target_compile_definitions(pcsc_backend_test PRIVATE ZELTA_VREADER_DEFAULT="$<TARGET_FILE:zelta_vreader>")
target_include_directories(pcsc_backend_test PRIVATE ${PROJECT_SOURCE_DIR}/tests/auth)
add_dependencies(pcsc_backend_test zelta_vreader)

# The APDU framing of both kinds against a scripted reader: no pcscd, runs in every build.
ulc_test(pcsc_frames_test SOURCES pcsc_frames_test.cpp ${PROJECT_SOURCE_DIR}/driver/pcsc_frames.cpp
         LIBS zeltacore_emu LABELS driver)
target_include_directories(pcsc_frames_test PRIVATE ${PROJECT_SOURCE_DIR}/src/link ${PROJECT_SOURCE_DIR}/include)
