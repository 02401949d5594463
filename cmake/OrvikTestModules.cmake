# Fake module types for tests and fuzz targets. An object library, so its
# registry hook replaces the library's default in every binary that links it.
# Included by every tree that needs the fakes (tests, benchmarks, fuzz
# targets); whichever comes first defines the library.
if(TARGET orvik_test_modules)
  return()
endif()
add_library(orvik_test_modules OBJECT ${PROJECT_SOURCE_DIR}/tests/support/FakeModules.cpp)
target_link_libraries(orvik_test_modules PUBLIC orvik_modules PRIVATE orvik_warnings)
target_include_directories(orvik_test_modules PUBLIC ${PROJECT_SOURCE_DIR})
