// The source of planarkit_test_pch, which exists only to build the tests' precompiled header.
