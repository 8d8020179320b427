cos_add_test(crypto_symmetric_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SymmetricTest.cpp ${CMAKE_CURRENT_LIST_DIR}/DigestTest.cpp
  MODULES cos_crypto)
cos_add_test(crypto_publickey_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/PublicKeyTest.cpp
  MODULES cos_crypto)
