# Every library comes from Debian's packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
# fmt's compiled part is built here from its headers (cmake/fmt_library.cpp
# says why); nothing links Debian's shared libfmt.
set(RIGKIT_FMT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/fmt_library.cpp)
add_library(rigkit_fmt STATIC ${RIGKIT_FMT_SOURCE})
target_include_directories(rigkit_fmt PUBLIC $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
set_target_properties(rigkit_fmt PROPERTIES POSITION_INDEPENDENT_CODE ON)
find_package(nlohmann_json REQUIRED)
# The programs open OpenSSL's crypto library and libcurl when first used
# (util/libcrypto, util/downloader), so only their headers are needed to
# build them; the test stand-ins link OpenSSL as usual.
find_package(OpenSSL REQUIRED)
find_package(CLI11 CONFIG QUIET)
if(NOT TARGET CLI11::CLI11)
  add_library(CLI11::CLI11 INTERFACE IMPORTED)
endif()
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive REQUIRED)
pkg_check_modules(INIREADER REQUIRED IMPORTED_TARGET INIReader inih)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
# libuuid is small: the programs carry it instead of loading it at every start.
add_library(rigkit_uuid INTERFACE)
if(RIGKIT_SANITIZE)
  target_link_libraries(rigkit_uuid INTERFACE PkgConfig::UUID)
else()
  find_library(UUID_STATIC_LIBRARY libuuid.a REQUIRED)
  target_include_directories(rigkit_uuid INTERFACE ${UUID_INCLUDE_DIRS})
  target_link_libraries(rigkit_uuid INTERFACE ${UUID_STATIC_LIBRARY})
endif()
# dravin-report runs on hosts that have none of the suite's libraries, so
# outside the sanitizer build it is linked with -static, from these archives
# (the program's RIGKIT_STATIC property, src/CMakeLists.txt). What else links
# the report's libraries (the tests, the fuzz targets, the benchmarks) takes
# the shared ones: an archive brings none of its own dependencies, and the
# members of libarchive that the static program never pulls in but the
# package readers and the tests reach (xz, zstd, bzip2, xar, digests) need
# libraries of which Debian ships no archive for some (zstd, lz4, acl).
add_library(rigkit_report_libs INTERFACE)
set(RIGKIT_REPORT_SHARED_LIBS PkgConfig::RE2 LibArchive::LibArchive OpenSSL::SSL OpenSSL::Crypto)
if(RIGKIT_SANITIZE)
  target_link_libraries(rigkit_report_libs INTERFACE ${RIGKIT_REPORT_SHARED_LIBS})
else()
  find_library(RE2_STATIC_LIBRARY libre2.a REQUIRED)
  find_library(ARCHIVE_STATIC_LIBRARY libarchive.a REQUIRED)
  find_library(Z_STATIC_LIBRARY libz.a REQUIRED)
  find_library(SSL_STATIC_LIBRARY libssl.a REQUIRED)
  find_library(CRYPTO_STATIC_LIBRARY libcrypto.a REQUIRED)
  target_include_directories(rigkit_report_libs INTERFACE ${RE2_INCLUDE_DIRS} ${LibArchive_INCLUDE_DIRS}
                             ${OPENSSL_INCLUDE_DIR})
  set(report_static_libs ${RE2_STATIC_LIBRARY} ${ARCHIVE_STATIC_LIBRARY} ${Z_STATIC_LIBRARY}
      ${SSL_STATIC_LIBRARY} ${CRYPTO_STATIC_LIBRARY} ${CMAKE_DL_LIBS} Threads::Threads)
  # Evaluated for the program being linked, not for the library between.
  # The shared libraries are link items only: their compile flags (re2's
  # -pthread) would change how the report library itself is compiled, and
  # so the static program.
  set(static_program "$<BOOL:$<TARGET_PROPERTY:RIGKIT_STATIC>>")
  target_link_libraries(rigkit_report_libs INTERFACE
                        "$<${static_program}:${report_static_libs}>"
                        "$<$<NOT:${static_program}>:$<LINK_ONLY:${RIGKIT_REPORT_SHARED_LIBS}>>")
endif()
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# pugixml is linked in, as libuuid is, so dravin-admin loads no more
# libraries at start than before the store clients.
add_library(rigkit_pugixml INTERFACE)
find_library(PUGIXML_STATIC_LIBRARY libpugixml.a REQUIRED)
target_include_directories(rigkit_pugixml INTERFACE ${PUGIXML_INCLUDE_DIRS})
target_link_libraries(rigkit_pugixml INTERFACE ${PUGIXML_STATIC_LIBRARY})
pkg_check_modules(HTTPLIB IMPORTED_TARGET cpp-httplib)
if(RIGKIT_TESTS)
  find_package(GTest REQUIRED)
endif()
if(RIGKIT_BENCH)
  find_package(benchmark REQUIRED)
endif()
