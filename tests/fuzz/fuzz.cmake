# The fuzz flavour: tests/fuzz/<name>.cpp is one libFuzzer target fuzz_<name>.
# scripts/build fuzz configures it with clang; scripts/fuzz and scripts/test run it.
file(GLOB TAVLINOR_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
foreach(src ${TAVLINOR_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE tavlinor_whole)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endforeach()
