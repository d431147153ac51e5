// The block sizes every block-size table of the tests runs through: those
// the plug-ins testcipherN.dll are built for (one list, in CMakeLists.txt).
#ifndef TESTS_SUPPORT_BLOCKSIZES_H
#define TESTS_SUPPORT_BLOCKSIZES_H

inline constexpr int testblocksizes[] = {VAULT_TEST_BLOCKSIZES};

#endif  // TESTS_SUPPORT_BLOCKSIZES_H
