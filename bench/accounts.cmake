# A cached password check against a table of 1,000 accounts, beside one full Argon2id verification.
add_executable(accounts_bench ${CMAKE_CURRENT_SOURCE_DIR}/accounts_bench.cpp)
target_link_libraries(accounts_bench PRIVATE core benchmark::benchmark)
