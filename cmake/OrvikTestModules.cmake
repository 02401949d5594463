# Fake module types for tests and fuzz targets. An object library, so its
# registry hook replaces the library's default in every binary that links it.
add_library(orvik_test_modules OBJECT ${PROJECT_SOURCE_DIR}/tests/support/FakeModules.cpp)
target_link_libraries(orvik_test_modules PUBLIC orvik_engine PRIVATE orvik_warnings)
target_include_directories(orvik_test_modules PUBLIC ${PROJECT_SOURCE_DIR})
