# The user programs of usr/tests, run by the test image's /init (the runner),
# each in its own child; every one must pass.
file(GLOB ZAVIK_USR_TEST_SOURCES CONFIGURE_DEPENDS ${ZAVIK_SRC}/usr/tests/*.cpp)
set(ZAVIK_USR_TESTS)
foreach(src ${ZAVIK_USR_TEST_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  list(APPEND ZAVIK_USR_TESTS ${name})
endforeach()
add_test(NAME boot.usr.runner
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/usr_boot.py $<TARGET_FILE:zavik-emu> ${ZAVIK_TEST_ELF}
          ${ZAVIK_USR_TESTS})
