# vornitel-accountd: the account service behind the app's sign-in gate, with its tests.
# Debian's cpp-httplib is a compiled library; its pkg-config flags must be used as they are,
# since they change the library's class layouts.
pkg_check_modules(VORNITEL_ACCOUNTD_DEPS REQUIRED IMPORTED_TARGET
  cpp-httplib libqrencode cairo fontconfig expat sqlite3 libpq)
find_package(OpenSSL REQUIRED)

add_library(vornitel_accountd_core STATIC
  src/accountd/crypto.cpp src/accountd/sqlite_store.cpp src/accountd/wechat.cpp
  src/accountd/qr_image.cpp src/accountd/service.cpp src/accountd/http_front.cpp
  src/accountd/http_edge.cpp src/accountd/log_text.cpp src/accountd/postgres_store.cpp)
target_include_directories(vornitel_accountd_core PUBLIC src)
target_link_libraries(vornitel_accountd_core PUBLIC PkgConfig::VORNITEL_ACCOUNTD_DEPS
  OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)
target_compile_options(vornitel_accountd_core PRIVATE ${VORNITEL_WARNINGS})

add_executable(vornitel-accountd src/accountd/main.cpp)
target_link_libraries(vornitel-accountd PRIVATE vornitel_accountd_core)
target_compile_options(vornitel-accountd PRIVATE ${VORNITEL_WARNINGS})

if(VORNITEL_BUILD_TESTS)
  file(GLOB VORNITEL_ACCOUNTD_TEST_SOURCES CONFIGURE_DEPENDS tests/accountd/*_test.cpp)
  add_executable(vornitel_accountd_tests ${VORNITEL_ACCOUNTD_TEST_SOURCES})
  target_link_libraries(vornitel_accountd_tests PRIVATE vornitel_accountd_core
    GTest::gtest GTest::gtest_main)
  target_compile_options(vornitel_accountd_tests PRIVATE ${VORNITEL_WARNINGS})
  gtest_discover_tests(vornitel_accountd_tests DISCOVERY_TIMEOUT 60)

  # The service as a process on 127.0.0.1: sign-in through signed pushes, the edge under abuse,
  # two processes on one database.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME accountd_loopback
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/accountd/test_loopback.py
      $<TARGET_FILE:vornitel-accountd>)
  set_tests_properties(accountd_loopback PROPERTIES TIMEOUT 300)
  # The same suite and store tests on PostgreSQL, in a throw-away cluster the wrapper starts and removes.
  add_test(NAME accountd_store_postgresql
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/accountd/pg_cluster.py
      $<TARGET_FILE:vornitel_accountd_tests> --gtest_filter=*postgresql*)
  set_tests_properties(accountd_store_postgresql PROPERTIES TIMEOUT 300)
  add_test(NAME accountd_loopback_postgresql
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/accountd/pg_cluster.py
      ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/accountd/test_loopback.py
      $<TARGET_FILE:vornitel-accountd> --postgresql)
  set_tests_properties(accountd_loopback_postgresql PROPERTIES TIMEOUT 300)
endif()
